#include "web/multipart.h"

#include <algorithm>
#include <cctype>

namespace wrenlet::web {

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of parameter key in a header value like `form-data; name="x"; filename="y.html"`.
std::optional<std::string> parameter(std::string_view header_value, std::string_view key) {
  std::size_t i = header_value.find(';');
  while (i != std::string_view::npos && i < header_value.size()) {
    ++i;
    while (i < header_value.size() && (header_value[i] == ' ' || header_value[i] == '\t')) ++i;
    std::size_t eq = header_value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = lowered(trim(header_value.substr(i, eq - i)));
    std::size_t j = eq + 1;
    std::string value;
    if (j < header_value.size() && header_value[j] == '"') {
      ++j;
      while (j < header_value.size() && header_value[j] != '"') {
        if (header_value[j] == '\\' && j + 1 < header_value.size()) ++j;
        value.push_back(header_value[j++]);
      }
      if (j < header_value.size()) ++j;
      i = header_value.find(';', j);
    } else {
      std::size_t end = header_value.find(';', j);
      value = std::string(trim(header_value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      i = end;
    }
    if (name == key) return value;
  }
  return std::nullopt;
}

}  // namespace

std::string multipart_boundary(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  if (lowered(trim(content_type.substr(0, semi))) != "multipart/form-data") return {};
  auto boundary = parameter(content_type, "boundary");
  // RFC 2046: 1 to 70 characters.
  if (!boundary || boundary->empty() || boundary->size() > 70) return {};
  return *boundary;
}

std::optional<FormFields> parse_multipart(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) return std::nullopt;
  const std::string delimiter = "--" + std::string(boundary);
  const std::string inner = "\r\n" + delimiter;
  if (body.substr(0, delimiter.size()) != delimiter) return std::nullopt;
  std::size_t pos = delimiter.size();
  FormFields fields;
  std::size_t parts = 0;
  while (true) {
    if (body.substr(pos, 2) == "--") return fields;  // the closing delimiter
    // Transport padding may follow a delimiter before its line break.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    if (++parts > kMaxMultipartParts) return std::nullopt;

    std::size_t content_start = pos + 2;
    std::string_view headers;
    if (body.substr(pos, 2) != "\r\n") {
      // Only the first kMaxPartHeaderBytes are searched for the blank line ending the headers.
      std::size_t blank = body.substr(pos, kMaxPartHeaderBytes + 4).find("\r\n\r\n");
      if (blank == std::string_view::npos) return std::nullopt;
      headers = body.substr(pos, blank + 2);
      content_start = pos + blank + 4;
    }
    std::optional<std::string> name;
    while (!headers.empty()) {
      std::size_t eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      headers.remove_prefix(eol == std::string_view::npos ? headers.size() : eol + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (lowered(trim(line.substr(0, colon))) == "content-disposition") name = parameter(line.substr(colon + 1), "name");
    }
    std::size_t content_end = body.find(inner, content_start);
    if (content_end == std::string_view::npos) return std::nullopt;
    std::string_view content = body.substr(content_start, content_end - content_start);
    if (name && !name->empty() && !content.empty()) fields[*name].push_back(to_valid_utf8(content));
    pos = content_end + inner.size();
  }
}

}  // namespace wrenlet::web
