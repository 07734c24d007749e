#include "web/multipart.h"

#include <algorithm>
#include <cctype>
#include <fstream>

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

namespace {

// Bytes [offset, offset + size) of in; shorter at the end of the file.
std::string read_range(std::ifstream& in, std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(out.data(), static_cast<std::streamsize>(size));
  out.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return out;
}

// The offsets of every occurrence of needle in in, read a piece at a time; nothing when there are
// more than limit.
std::optional<std::vector<std::uint64_t>> find_all(std::ifstream& in, std::string_view needle, std::size_t limit) {
  constexpr std::size_t kPiece = 1 << 20;
  std::vector<std::uint64_t> found;
  std::string window;  // the last needle.size() - 1 bytes of the previous piece, then this piece
  std::uint64_t window_start = 0;
  std::string piece(kPiece, '\0');
  in.clear();
  in.seekg(0);
  while (in) {
    in.read(piece.data(), kPiece);
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    window.append(piece, 0, got);
    for (std::size_t at = window.find(needle); at != std::string::npos; at = window.find(needle, at + 1)) {
      if (found.size() >= limit) return std::nullopt;
      found.push_back(window_start + at);
    }
    const std::size_t keep = std::min(window.size(), needle.size() - 1);
    window_start += window.size() - keep;
    window.erase(0, window.size() - keep);
  }
  return found;
}

}  // namespace

std::optional<std::pair<FormFields, std::vector<Upload>>> parse_multipart_file(const std::filesystem::path& file,
                                                                               std::string_view boundary,
                                                                               std::size_t inline_limit) {
  if (boundary.empty()) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string delimiter = "--" + std::string(boundary);
  const std::string inner = "\r\n" + delimiter;
  auto ends = find_all(in, inner, kMaxMultipartParts + 1);
  if (!ends || read_range(in, 0, delimiter.size()) != delimiter) return std::nullopt;
  // The body again with the content of each part that would take it past inline_limit left out:
  // parse_multipart reads that copy (a part without content gives no field), and the parts left
  // out are listed where they lie.
  std::string kept = delimiter;
  std::vector<Upload> uploads;
  std::uint64_t start = delimiter.size();
  const std::size_t head_room = kMaxPartHeaderBytes + 256;  // padding, line breaks and the headers
  for (std::uint64_t end : *ends) {
    if (end < start) return std::nullopt;  // a delimiter overlapping the previous one
    const std::uint64_t length = end - start;
    if (kept.size() + length <= inline_limit) {
      kept += read_range(in, start, static_cast<std::size_t>(length));
    } else {
      const std::string head = read_range(in, start, head_room);
      std::size_t blank = head.find("\r\n\r\n");
      if (blank == std::string::npos) return std::nullopt;
      const std::string headers = head.substr(0, blank + 4);
      // The part's name, as parse_multipart reads it from the same headers.
      auto named = parse_multipart(delimiter + headers + "x" + inner + "--", boundary);
      if (!named) return std::nullopt;
      if (!named->empty()) uploads.push_back({named->begin()->first, file, start + headers.size(), length - headers.size()});
      kept += headers;
    }
    kept += inner;
    start = end + inner.size();
  }
  kept += read_range(in, start, 2);  // "--" after the closing delimiter
  auto fields = parse_multipart(kept, boundary);
  if (!fields) return std::nullopt;
  return std::make_pair(std::move(*fields), std::move(uploads));
}

}  // namespace wrenlet::web
