/*
 * Reads and writes the msgpack used by link requests and responses without building a tree of
 * values. One recursive walker finds where a value ends; the array and map readers use it to cut
 * their input into views, and the request and response decoders copy or move fields out of those
 * views. The views point into the caller's buffer and are valid only as long as it is. Malformed
 * input is reported by throwing std::invalid_argument. The decoders bound nesting depth only, so
 * limits on total size and element count apply only where msgpack_check() is called.
 */
#include "rns/request.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace rns {

namespace {

// Bounds the recursion of skip(), and with it the stack that nested input can use. msgpack_check()
// can lower this limit but not raise it.
constexpr int kMaxDepth = 64;

// Big-endian read of n bytes, at most 8 to fit the result: 01 2c gives 300.
std::uint64_t read_be(BytesView d, std::size_t pos, std::size_t n) {
  if (pos + n > d.size()) throw std::invalid_argument("msgpack: truncated");
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | d[pos + i];
  return v;
}

// Walks one value. budget, when given, is the number of values still allowed; every value takes
// one, and a container's declared count is taken from it before its elements are walked.
std::size_t skip(BytesView d, std::size_t pos, int depth, int max_depth, std::size_t* budget) {
  if (depth > max_depth) throw std::invalid_argument("msgpack: nested too deeply");
  if (pos >= d.size()) throw std::invalid_argument("msgpack: truncated");
  if (budget) {
    if (*budget == 0) throw std::invalid_argument("msgpack: too many elements");
    --*budget;
  }
  std::uint8_t t = d[pos++];
  // Returns the position after n payload bytes. Comparing n with what remains, instead of adding
  // it to pos first, keeps a huge declared length from wrapping. pos is captured by reference, so
  // the length bytes the cases below step over are already accounted for.
  auto need = [&](std::uint64_t n) {
    if (n > d.size() - pos) throw std::invalid_argument("msgpack: truncated");
    return pos + static_cast<std::size_t>(n);
  };
  auto items = [&](std::uint64_t count) {
    // Only compares; each element takes its own unit when walked. With a budget of 10, an array of
    // three integers takes one for itself, passes with 3 against 9, and leaves 6.
    if (budget && count > *budget) throw std::invalid_argument("msgpack: too many elements");
    // Every element takes at least one byte: a count beyond what is left is a lie.
    if (count > d.size() - pos) throw std::invalid_argument("msgpack: truncated");
    for (std::uint64_t i = 0; i < count; ++i) pos = skip(d, pos, depth + 1, max_depth, budget);
    return pos;
  };
  if (t <= 0x7f || t >= 0xe0) return pos;                  // fixint
  // A map entry is two values, so counts are doubled: 0x82 walks four. The 64-bit count keeps the
  // doubling of a 32-bit length from overflowing.
  if ((t & 0xf0) == 0x80) return items(2ull * (t & 0x0f));  // fixmap
  if ((t & 0xf0) == 0x90) return items(t & 0x0f);           // fixarray
  if ((t & 0xe0) == 0xa0) return need(t & 0x1f);            // fixstr
  switch (t) {
    case 0xc0: case 0xc2: case 0xc3: return pos;
    case 0xc4: case 0xd9: { auto n = read_be(d, pos, 1); pos += 1; return need(n); }
    case 0xc5: case 0xda: { auto n = read_be(d, pos, 2); pos += 2; return need(n); }
    case 0xc6: case 0xdb: { auto n = read_be(d, pos, 4); pos += 4; return need(n); }
    // Extension values carry a type byte between length and payload, hence n + 1. The fixed forms
    // from 0xd4 to 0xd8 include it as well: 2 is one type byte and one data byte.
    case 0xc7: { auto n = read_be(d, pos, 1); pos += 1; return need(n + 1); }
    case 0xc8: { auto n = read_be(d, pos, 2); pos += 2; return need(n + 1); }
    case 0xc9: { auto n = read_be(d, pos, 4); pos += 4; return need(n + 1); }
    case 0xca: return need(4);
    case 0xcb: return need(8);
    case 0xcc: case 0xd0: return need(1);
    case 0xcd: case 0xd1: return need(2);
    case 0xce: case 0xd2: return need(4);
    case 0xcf: case 0xd3: return need(8);
    case 0xd4: return need(2);
    case 0xd5: return need(3);
    case 0xd6: return need(5);
    case 0xd7: return need(9);
    case 0xd8: return need(17);
    case 0xdc: { auto n = read_be(d, pos, 2); pos += 2; return items(n); }
    case 0xdd: { auto n = read_be(d, pos, 4); pos += 4; return items(n); }
    case 0xde: { auto n = read_be(d, pos, 2); pos += 2; return items(2 * n); }
    case 0xdf: { auto n = read_be(d, pos, 4); pos += 4; return items(2 * n); }
    default: throw std::invalid_argument("msgpack: reserved type byte");
  }
}

}  // namespace

std::size_t msgpack_skip(BytesView data, std::size_t pos) { return skip(data, pos, 0, kMaxDepth, nullptr); }

// Accepts exactly one value filling all of data. Containers count as elements themselves, so [1,
// 2] needs max_elements of at least 3.
void msgpack_check(BytesView data, const MsgpackLimits& limits) {
  if (data.size() > limits.max_bytes) throw std::invalid_argument("msgpack: value too large");
  std::size_t budget = limits.max_elements;
  // The top-level value sits at depth 0, so max_depth levels of nesting reach depth max_depth.
  if (skip(data, 0, 0, std::min(limits.max_depth, kMaxDepth), &budget) != data.size())
    throw std::invalid_argument("msgpack: trailing bytes");
}

namespace {

// The element count of the array or map whose header opens d (tags: the fixed form's high nibble,
// then the 16- and 32-bit forms), and where its first element starts.
std::pair<std::uint64_t, std::size_t> container_header(BytesView d, std::uint8_t fixed, std::uint8_t tag16,
                                                       std::uint8_t tag32, const char* kind) {
  if (d.empty()) throw std::invalid_argument("msgpack: empty");
  const std::uint8_t t = d[0];
  // The fixed form holds its count in the low nibble. The longer forms put it after the tag: dc 00
  // 10 means 16 elements, the first at offset 3.
  if ((t & 0xf0) == fixed) return {t & 0x0f, 1};
  if (t == tag16) return {read_be(d, 1, 2), 3};
  if (t == tag32) return {read_be(d, 1, 4), 5};
  throw std::invalid_argument(std::string("msgpack: not ") + kind);
}

}  // namespace

// Nothing is reserved from the declared count, which comes from the input: a large count over
// short data throws at the first missing element instead of allocating for it.
std::vector<BytesView> msgpack_array_elements(BytesView d) {
  auto [count, pos] = container_header(d, 0x90, 0xdc, 0xdd, "an array");
  std::vector<BytesView> out;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::size_t end = msgpack_skip(d, pos);
    out.push_back(d.subspan(pos, end - pos));
    pos = end;
  }
  if (pos != d.size()) throw std::invalid_argument("msgpack: trailing bytes");
  return out;
}

// Entries keep their wire order, and keys may be of any type. Duplicate keys are all returned, so
// choosing between them is left to the caller.
std::vector<std::pair<BytesView, BytesView>> msgpack_map_entries(BytesView d) {
  auto [count, pos] = container_header(d, 0x80, 0xde, 0xdf, "a map");
  std::vector<std::pair<BytesView, BytesView>> out;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::size_t key_end = msgpack_skip(d, pos);
    std::size_t value_end = msgpack_skip(d, key_end);
    out.emplace_back(d.subspan(pos, key_end - pos), d.subspan(key_end, value_end - key_end));
    pos = value_end;
  }
  if (pos != d.size()) throw std::invalid_argument("msgpack: trailing bytes");
  return out;
}

// Widens every integer and float form to double, so integers beyond 2^53 may be rounded. Only the
// leading value is read; bytes after it are not examined.
double msgpack_number(BytesView v) {
  if (v.empty()) throw std::invalid_argument("msgpack: empty");
  std::uint8_t t = v[0];
  if (t <= 0x7f) return t;
  if (t >= 0xe0) return static_cast<std::int8_t>(t);
  switch (t) {
    case 0xca: { auto bits = static_cast<std::uint32_t>(read_be(v, 1, 4)); return std::bit_cast<float>(bits); }
    case 0xcb: return std::bit_cast<double>(read_be(v, 1, 8));
    case 0xcc: return static_cast<double>(read_be(v, 1, 1));
    case 0xcd: return static_cast<double>(read_be(v, 1, 2));
    case 0xce: return static_cast<double>(read_be(v, 1, 4));
    case 0xcf: return static_cast<double>(read_be(v, 1, 8));
    // The signed forms must be narrowed to their wire width before widening, or the sign is lost:
    // d1 ff 38 reads as 65336, which as int16 is -200.
    case 0xd0: return static_cast<std::int8_t>(read_be(v, 1, 1));
    case 0xd1: return static_cast<std::int16_t>(read_be(v, 1, 2));
    case 0xd2: return static_cast<std::int32_t>(read_be(v, 1, 4));
    case 0xd3: return static_cast<double>(static_cast<std::int64_t>(read_be(v, 1, 8)));
    default: throw std::invalid_argument("msgpack: not a number");
  }
}

Bytes msgpack_bytes(BytesView v) {
  BytesView bytes = msgpack_bytes_view(v);
  return Bytes(bytes.begin(), bytes.end());
}

// Accepts bin and str alike and returns the payload without its header, still pointing into v.
BytesView msgpack_bytes_view(BytesView v) {
  if (v.empty()) throw std::invalid_argument("msgpack: empty");
  std::uint8_t t = v[0];
  std::size_t len, pos;
  if ((t & 0xe0) == 0xa0) { len = t & 0x1f; pos = 1; }
  else if (t == 0xc4 || t == 0xd9) { len = read_be(v, 1, 1); pos = 2; }
  else if (t == 0xc5 || t == 0xda) { len = read_be(v, 1, 2); pos = 3; }
  else if (t == 0xc6 || t == 0xdb) { len = read_be(v, 1, 4); pos = 5; }
  else throw std::invalid_argument("msgpack: not bin or str");
  // The subtraction cannot wrap: read_be() has already thrown if the length bytes were not all
  // there, so pos is at most v.size().
  if (len > v.size() - pos) throw std::invalid_argument("msgpack: truncated");
  return v.subspan(pos, len);
}

Bytes pack_float64(double v) {
  Bytes out{0xcb};
  auto bits = std::bit_cast<std::uint64_t>(v);
  // Most significant byte first, as msgpack requires: 1.0 becomes cb 3f f0 followed by six zero
  // bytes.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return out;
}

// Picks the shortest header that holds the length: an empty input gives c4 00, and 300 bytes start
// with c5 01 2c.
Bytes pack_bin(BytesView b) {
  Bytes out;
  std::size_t n = b.size();
  if (n <= 0xff) { out = {0xc4, static_cast<std::uint8_t>(n)}; }
  else if (n <= 0xffff) { out = {0xc5, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}; }
  else {
    out = {0xc6, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  }
  append(out, b);
  return out;
}

Bytes encode_request(double requested_at, BytesView path_hash, BytesView packed_data) {
  Bytes out{0x93};
  append(out, pack_float64(requested_at));
  append(out, pack_bin(path_hash));
  // packed_data is appended as it is, so it must be exactly one packed value for the array to
  // decode again. Empty data becomes nil because the header has already promised three elements.
  append(out, packed_data.empty() ? BytesView(kPackedNil) : packed_data);
  return out;
}

WireRequest decode_request(BytesView packed) {
  auto el = msgpack_array_elements(packed);
  if (el.size() != 3) throw std::invalid_argument("request: not a 3-element array");
  WireRequest r;
  r.requested_at = msgpack_number(el[0]);
  r.path_hash = msgpack_bytes(el[1]);
  if (r.path_hash.size() != 16) throw std::invalid_argument("request: path hash size");
  // Kept in packed form; the walk has checked its structure, but its meaning is left to whoever
  // handles the request.
  r.data.assign(el[2].begin(), el[2].end());
  return r;
}

Bytes encode_response(BytesView request_id, BytesView packed_response) {
  Bytes out{0x92};
  append(out, pack_bin(request_id));
  append(out, packed_response.empty() ? BytesView(kPackedNil) : packed_response);
  return out;
}

// Copies the response out and leaves the input untouched; the overload below reuses the input's
// buffer for large answers.
WireResponse decode_response(BytesView packed) {
  auto el = msgpack_array_elements(packed);
  if (el.size() != 2) throw std::invalid_argument("response: not a 2-element array");
  WireResponse r;
  r.request_id = msgpack_bytes(el[0]);
  r.response.assign(el[1].begin(), el[1].end());
  return r;
}

WireResponse decode_response(Bytes&& packed) {
  auto el = msgpack_array_elements(packed);
  if (el.size() != 2) throw std::invalid_argument("response: not a 2-element array");
  WireResponse r;
  // Must be copied out before the erase below, which shifts the buffer that the views in el point
  // into. With a 16-byte id packed in the short bin form, the response starts at offset 1 + 2 + 16
  // = 19.
  r.request_id = msgpack_bytes(el[0]);
  // The response is the array's last element: dropping what precedes it leaves exactly its bytes.
  const auto offset = static_cast<std::ptrdiff_t>(el[1].data() - packed.data());
  packed.erase(packed.begin(), packed.begin() + offset);
  r.response = std::move(packed);
  return r;
}

}  // namespace rns
