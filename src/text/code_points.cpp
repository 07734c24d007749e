/*
 * Converts between UTF-8 bytes and code points. Decoding reads a lead byte, gathers its
 * continuation bytes and then checks the resulting value; encoding passes each code point through
 * append_code_point, which picks the length from the value's range.
 */
#include "text/code_points.h"

#include <algorithm>

namespace wrenlet::text {

void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // For example, U+00E9 becomes C3 A9: the top bits give 3, the low six 0x29.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}


std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  // Each step consumes at least one byte per code point, so this capacity suffices.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t c;
    std::size_t len;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      len = 4;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // Checked first, so a sequence cut off by the end of the text is not read past it.
    bool ok = i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      else c = (c << 6) | (cb & 0x3F);
    }
    // The smallest value that needs each length, indexed by len: C0 80 decodes to 0, below 0x80,
    // and is refused as overlong.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out.push_back(0xFFFD);
      // Only one byte is skipped, so a character after a broken lead survives: E2 41 gives U+FFFD,
      // then "A".
      ++i;
      continue;
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, const std::u32string& s, std::size_t from, std::size_t to) {
  // Lets the npos default mean the end of s.
  to = std::min(to, s.size());
  for (std::size_t i = from; i < to; ++i) append_code_point(out, s[i]);
}

std::string encode_utf8(const std::u32string& s, std::size_t from, std::size_t to) {
  std::string out;
  out.reserve(std::min(to, s.size()) - std::min(from, s.size()));
  append_utf8(out, s, from, to);
  return out;
}

}  // namespace wrenlet::text
