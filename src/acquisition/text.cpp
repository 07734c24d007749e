/*
 * Turns page bytes of uncertain encoding into valid UTF-8 and offers small operations on such
 * text. decode_page_text chooses a charset from a byte order mark, the Content-Type value or the
 * markup, converts with iconv where needed and ends each path in repair_utf8, so its result is
 * valid whatever came in. Trimming, counting and cutting rely on that validity: they step by lead
 * and continuation bytes without checking them in full.
 */
#include "acquisition/text.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <memory>

namespace wrenlet::acquisition {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes the code point at text[pos] of valid UTF-8 and advances pos past it.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  auto b = static_cast<unsigned char>(text[pos]);
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of text is taken as a single byte, so the reads below stay
  // inside text.
  if (pos + len > text.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // Each continuation byte adds six bits: E2 80 83 starts as 2, becomes 0x80 and ends as U+2003.
  for (int i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  pos += len;
  return c;
}

// Start of the code point that ends at text[end - 1].
std::size_t previous_start(std::string_view text, std::size_t end) {
  // Requires end > 0. Steps back over at most three continuation bytes, the most a code point can
  // have.
  std::size_t p = end - 1;
  while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80 && end - p < 4) --p;
  return p;
}

// Changes ASCII letters only, whatever the locale, and keeps the length, so offsets found in the
// copy also hold for the original.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The value after "charset=" at text[pos], without quotes, lower-cased and trimmed.
std::string charset_value_at(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  char quote = 0;
  if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) quote = text[pos++];
  std::size_t end = pos;
  while (end < text.size()) {
    char c = text[end];
    // A quoted value runs to the same quote. An unquoted one also stops at a quote, which matters
    // for content="text/html; charset=utf-8", where the closing quote belongs to the attribute.
    if (quote ? c == quote : (c == ';' || c == ' ' || c == '\t' || c == '"' || c == '\'' ||
                              c == '>' || c == '/' || c == '\r' || c == '\n' || c == ',')) {
      break;
    }
    ++end;
  }
  return ascii_lower(text.substr(pos, end - pos));
}

struct IconvCloser {
  void operator()(iconv_t cd) const { iconv_close(cd); }
};

// bytes converted from charset to UTF-8 by iconv; false when iconv does not know the charset.
bool convert_with_iconv(std::string_view bytes, const std::string& charset, std::string& out) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  // iconv_open reports failure as -1, not null, so this test must come before owner takes the
  // descriptor and would close it.
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser> owner(cd);
  out.clear();
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buffer[16384];
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    // Appended before the result is examined, because iconv may have converted part of the input
    // before it stopped.
    out.append(buffer, dst - buffer);
    if (rc != static_cast<std::size_t>(-1)) break;
    // Only the output buffer was full; in and in_left have advanced, so the next pass continues
    // where this one stopped.
    if (errno == E2BIG) continue;
    // EILSEQ: a byte the charset does not map; EINVAL: a truncated sequence at the end.
    out += kReplacement;
    if (errno == EINVAL) break;
    ++in;
    --in_left;
    // Returns the converter to its initial state, so that a shift state left by the bad input does
    // not affect what follows.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return true;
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
      // These four narrowed ranges shut out overlong forms (after E0 and F0), surrogates (after
      // ED) and values above U+10FFFF (after F4).
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // Bytes 80 to C1 and F5 to FF cannot start a sequence.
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
    // Only the bytes that fitted are consumed, and the one that broke the sequence is read again
    // as a possible start: E2 80 41 gives one U+FFFD followed by "A".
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
      // The range stops short of U+200B, the zero-width space, which is therefore not trimmed.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Returns a view into text, so the caller must keep the underlying storage alive. Text that is all
// white space leaves begin at the end and gives an empty view.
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
    // next_code_point advances its argument, while start is still needed as the new end.
    std::size_t probe = start;
    if (!is_unicode_space(next_code_point(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  // Counts the bytes that are not continuation bytes, one for each code point.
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

std::string charset_of_content_type(std::string_view content_type) {
  std::string lower = ascii_lower(content_type);
  std::size_t semi = lower.find(';');
  while (semi != std::string::npos) {
    std::size_t pos = semi + 1;
    while (pos < lower.size() && (lower[pos] == ' ' || lower[pos] == '\t')) ++pos;
    // The name must directly follow ";" and blanks, so "x-charset=" does not match. "text/html;
    // Charset=UTF-8" gives "utf-8".
    if (lower.compare(pos, 8, "charset=") == 0) return charset_value_at(lower, pos + 8);
    semi = lower.find(';', pos);
  }
  return {};
}

std::string sniff_meta_charset(std::string_view bytes) {
  std::string head = ascii_lower(bytes.substr(0, 1024));
  std::size_t pos = 0;
  while ((pos = head.find("<meta", pos)) != std::string::npos) {
    std::size_t end = head.find('>', pos);
    // A tag that the 1024-byte limit cuts off is searched up to the cut.
    std::string_view tag = std::string_view(head).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    std::size_t at = tag.find("charset=");
    if (at != std::string_view::npos) {
      std::string value = charset_value_at(tag, at + 8);
      // A meta element without a usable value does not end the search; later ones are still tried.
      if (!value.empty()) return value;
    }
    pos += 5;
  }
  return {};
}

std::string decode_page_text(std::string_view bytes, std::string_view content_type) {
  // A byte order mark overrides every declaration, as in browsers.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return repair_utf8(bytes.substr(3));
  std::string charset;
  // The mark is removed, so the charset name has to state the byte order itself.
  if (bytes.substr(0, 2) == "\xFE\xFF") {
    charset = "utf-16be";
    bytes.remove_prefix(2);
  } else if (bytes.substr(0, 2) == "\xFF\xFE") {
    charset = "utf-16le";
    bytes.remove_prefix(2);
  } else {
    charset = charset_of_content_type(content_type);
    if (charset.empty()) {
      charset = sniff_meta_charset(bytes);
      // A page that names UTF-16 in its own markup cannot be, since its markup read as ASCII.
      if (charset.rfind("utf-16", 0) == 0) charset.clear();
    }
  }
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return repair_utf8(bytes);
  // Browsers read these labels as windows-1252, and so do the pages that carry them.
  if (charset == "iso-8859-1" || charset == "iso8859-1" || charset == "latin1" ||
      charset == "l1" || charset == "ascii" || charset == "us-ascii" || charset == "cp1252") {
    charset = "windows-1252";
  }
  std::string out;
  // An unknown label leaves the original bytes to be read as UTF-8.
  if (!convert_with_iconv(bytes, charset, out)) return repair_utf8(bytes);
  return repair_utf8(out);
}

}  // namespace wrenlet::acquisition
