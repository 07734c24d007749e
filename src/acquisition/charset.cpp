#include "acquisition/charset.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "text/utf8.h"

namespace wrenlet::acquisition {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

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
    out.append(buffer, dst - buffer);
    if (rc != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // EILSEQ: a byte the charset does not map; EINVAL: a truncated sequence at the end.
    out += kReplacement;
    if (errno == EINVAL) break;
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return true;
}

}  // namespace

std::string charset_of_content_type(std::string_view content_type) {
  std::string lower = ascii_lower(content_type);
  std::size_t semi = lower.find(';');
  while (semi != std::string::npos) {
    std::size_t pos = semi + 1;
    while (pos < lower.size() && (lower[pos] == ' ' || lower[pos] == '\t')) ++pos;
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
    std::string_view tag = std::string_view(head).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    std::size_t at = tag.find("charset=");
    if (at != std::string_view::npos) {
      std::string value = charset_value_at(tag, at + 8);
      if (!value.empty()) return value;
    }
    pos += 5;
  }
  return {};
}

std::string decode_page_text(std::string_view bytes, std::string_view content_type) {
  // A byte order mark overrides every declaration, as in browsers.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return text::repair_utf8(bytes.substr(3));
  std::string charset;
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
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return text::repair_utf8(bytes);
  // Browsers read these labels as windows-1252, and so do the pages that carry them.
  if (charset == "iso-8859-1" || charset == "iso8859-1" || charset == "latin1" ||
      charset == "l1" || charset == "ascii" || charset == "us-ascii" || charset == "cp1252") {
    charset = "windows-1252";
  }
  std::string out;
  if (!convert_with_iconv(bytes, charset, out)) return text::repair_utf8(bytes);
  return text::repair_utf8(out);
}

}  // namespace wrenlet::acquisition
