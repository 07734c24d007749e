/*
 * Turns raw request text (form data and cookie headers) into maps from a name to its values. The
 * form parser cuts at the separators first and then percent-decodes each piece, while the cookie
 * parser only cuts and trims. Malformed input raises no error: a bad escape stays as literal text
 * and a piece without "=" is skipped.
 */
#include "web/request.h"

#include "text/utf8.h"

namespace wrenlet::web {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string first_value(const FormFields& fields, std::string_view name, std::string_view def) {
  auto it = fields.find(std::string(name));
  if (it == fields.end() || it->second.empty()) return std::string(def);
  return it->second.front();
}

std::string to_valid_utf8(std::string_view s) { return text::repair_utf8(s); }

// Collects raw bytes first and repairs UTF-8 only at the end, because one character may span
// several escapes: "%C3%A9" is two bytes but one letter. A "%" without two hex digits after it is
// copied as it stands, so "100%" survives.
std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_as_space) {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return to_valid_utf8(bytes);
}

FormFields parse_form(std::string_view text) {
  FormFields fields;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto amp = text.find('&', start);
    std::string_view piece = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // One past the end stops the loop; a start equal to the size still gets a last, empty round.
    start = amp == std::string_view::npos ? text.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = piece.substr(eq + 1);
    if (value.empty()) continue;
    // Decoding after the split keeps escaped separators inside the value: "q=a%26b&q=c" gives q
    // the values "a&b" and "c".
    fields[percent_decode(piece.substr(0, eq), true)].push_back(percent_decode(value, true));
  }
  return fields;
}

FormFields parse_cookies(std::string_view header) {
  FormFields cookies;
  std::size_t start = 0;
  while (start <= header.size()) {
    auto semi = header.find(';', start);
    std::string_view part =
        trim(header.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    start = semi == std::string_view::npos ? header.size() + 1 : semi + 1;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    // An empty value is kept here, unlike in parse_form.
    cookies[std::string(trim(part.substr(0, eq)))].emplace_back(trim(part.substr(eq + 1)));
  }
  return cookies;
}

}  // namespace wrenlet::web
