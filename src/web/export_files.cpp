#include "web/export_files.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <optional>
#include <sstream>

#include "storage/page_queries.h"
#include "web/request.h"
#include "web/response.h"

namespace wrenlet::web {

namespace {

// The code point of the valid UTF-8 sequence at s[i] (advancing i past it), or nothing when the
// bytes there are not one (overlong forms, surrogates and values past U+10FFFF included).
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) {
    ++i;
    return b;
  }
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (len == 0 || b > 0xF4 || i + len > s.size()) return std::nullopt;
  char32_t c = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  i += len;
  return c;
}

void append_u_escape(std::string& out, char32_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

// One string exactly as to_json_text writes it (pure ASCII, the short escapes for the usual
// control characters, lower-case \u escapes, surrogate pairs past U+FFFF). Invalid UTF-8 is left
// to the JSON library itself, so that its replacement stays the one reference.
void append_json_string(std::string& out, std::string_view text) {
  const std::size_t mark = out.size();
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    auto c = next_code_point(text, i);
    if (!c) {
      out.resize(mark);
      out += nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
      return;
    }
    switch (*c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (*c >= 0x20 && *c < 0x7F) {
          out.push_back(static_cast<char>(*c));
        } else if (*c <= 0xFFFF) {
          append_u_escape(out, *c);
        } else {
          append_u_escape(out, 0xD7C0 + (*c >> 10));
          append_u_escape(out, 0xDC00 + (*c & 0x3FF));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

void write_export_json(storage::Connection& db, bool with_text, std::ostream& out) {
  std::string entry;
  bool first = true;
  storage::for_each_page_for_backup(db, with_text, [&](const storage::BackupRow& row) {
    entry = first ? "[\n  {\n    \"url\": " : ",\n  {\n    \"url\": ";
    first = false;
    append_json_string(entry, row.url);
    entry += ",\n    \"title\": ";
    append_json_string(entry, row.title);
    entry += ",\n    \"note\": ";
    append_json_string(entry, row.note);
    entry += ",\n    \"summary\": ";
    append_json_string(entry, row.summary);
    entry += ",\n    \"tags\": ";
    if (row.tags.empty()) {
      entry += "[]";
    } else {
      for (std::size_t i = 0; i < row.tags.size(); ++i) {
        entry += i == 0 ? "[\n      " : ",\n      ";
        append_json_string(entry, row.tags[i]);
      }
      entry += "\n    ]";
    }
    entry += ",\n    \"last_modified\": ";
    append_json_string(entry, row.last_modified);
    if (with_text) {
      entry += ",\n    \"text\": ";
      append_json_string(entry, row.text);
    }
    entry += "\n  }";
    out << entry;
  });
  out << (first ? "[]" : "\n]");
}

std::string export_json(storage::Connection& db, bool with_text) {
  std::ostringstream out;
  write_export_json(db, with_text, out);
  return std::move(out).str();
}

long long timestamp_to_unix(std::string_view timestamp) {
  std::tm tm{};
  std::string text(timestamp);
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') return -1;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  return t == static_cast<std::time_t>(-1) ? -1 : static_cast<long long>(t);
}

std::string export_bookmarks(storage::Connection& db) {
  // The preamble browsers write and expect: Chromium and Firefox both check the DOCTYPE line,
  // and the meta line makes them read the file as UTF-8.
  std::string out =
      "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
      "<!-- This is an automatically generated file.\n"
      "     It will be read and overwritten.\n"
      "     DO NOT EDIT! -->\n"
      "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
      "<TITLE>Bookmarks</TITLE>\n"
      "<H1>Bookmarks</H1>\n"
      "<DL><p>\n";
  storage::for_each_page_with_tags(db, [&](const storage::ExportRow& row) {
    const std::string url = to_valid_utf8(row.url);
    out += "    <DT><A HREF=\"" + esc(url) + "\"";
    if (long long seconds = timestamp_to_unix(row.last_modified); seconds >= 0) {
      out += " LAST_MODIFIED=\"" + std::to_string(seconds) + "\"";
    }
    if (!row.tags.empty()) out += " TAGS=\"" + esc(to_valid_utf8(row.tags)) + "\"";
    std::string title = to_valid_utf8(row.title);
    out += ">" + esc(title.empty() ? url : title) + "</A>\n";
    if (std::string note = to_valid_utf8(row.note); !note.empty()) out += "    <DD>" + esc(note) + "\n";
  });
  out += "</DL><p>\n";
  return out;
}

}  // namespace wrenlet::web
