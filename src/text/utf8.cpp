/*
 * Works on UTF-8 as raw bytes: repair_utf8 turns arbitrary bytes into valid text, and the
 * functions after it trim, count and cut text that is already valid. strip_space and first_chars
 * step through it with next_code_point, which goes by the lead byte and checks nothing, so bytes
 * of unknown origin go through repair_utf8 first. Both return views into the caller's text, which
 * must outlive them.
 */
#include "text/utf8.h"

#include <algorithm>

namespace wrenlet::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes the code point at text[pos] of valid UTF-8 and advances pos past it.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  auto b = static_cast<unsigned char>(text[pos]);
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A sequence cut off by the end counts as one byte, so no read passes the end and pos still
  // moves.
  if (pos + len > text.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  pos += len;
  return c;
}

// Start of the code point that ends at text[end - 1].
std::size_t previous_start(std::string_view text, std::size_t end) {
  // end must be at least 1. The walk back over 10xxxxxx bytes takes three steps at most, as a code
  // point has no more after its lead byte: for C3 A9 with end 2, p goes from 1 to 0.
  std::size_t p = end - 1;
  while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80 && end - p < 4) --p;
  return p;
}

}  // namespace

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      // Copy a run of ASCII in one step: most pages are mostly ASCII.
      std::size_t j = i + 1;
      while (j < n && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
      out.append(bytes.data() + i, j - i);
      i = j;
      continue;
    }
    int len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // The narrower ranges shut out overlong forms (E0, F0), surrogates (ED) and values past
      // U+10FFFF (F4): ED A0 80 fails at its second byte.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    int k = 1;
    for (; k < len && i + k < n; ++k) {
      auto c = static_cast<unsigned char>(bytes[i + k]);
      bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
    }
    if (k == len) {
      out.append(bytes.data() + i, len);
    } else {
      out += kReplacement;
    }
    // The byte that broke the sequence is not counted in k and is read again: E2 82 41 gives one
    // U+FFFD for two bytes, then "A".
    i += k;
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view strip_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = previous_start(text, end);
    std::size_t probe = start;
    if (!is_unicode_space(next_code_point(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  // Continuation bytes are the ones of the form 10xxxxxx, so counting the others counts lead
  // bytes: C3 A9 adds 1.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < max_chars && pos < text.size(); ++count) {
    next_code_point(text, pos);
  }
  return text.substr(0, std::min(pos, text.size()));
}

}  // namespace wrenlet::text
