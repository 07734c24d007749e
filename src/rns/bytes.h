// Byte strings as the mesh stack passes them around: owned buffers, read-only views, and the
// hexadecimal forms used in logs and on the console.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rns {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

// Lower-case hexadecimal digits of b.
std::string to_hex(BytesView b);
// Bytes of hex text; throws std::invalid_argument on an odd length or a non-hex digit.
Bytes from_hex(std::string_view hex);
// The console form of a hash: "<" hex ">".
std::string pretty_hex(BytesView b);

// Bytes of a text, unchanged.
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string to_string(BytesView b) { return std::string(b.begin(), b.end()); }

// a followed by b.
inline void append(Bytes& a, BytesView b) { a.insert(a.end(), b.begin(), b.end()); }
inline Bytes concat(BytesView a, BytesView b) {
  Bytes r(a.begin(), a.end());
  append(r, b);
  return r;
}
inline Bytes slice(BytesView b, std::size_t from, std::size_t to) {
  if (from > b.size()) from = b.size();
  if (to > b.size()) to = b.size();
  if (to < from) to = from;
  return Bytes(b.begin() + from, b.begin() + to);
}

}  // namespace rns
