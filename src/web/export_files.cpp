#include "web/export_files.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>

#include "web/response.h"

namespace wrenlet::web {

namespace {

// One string as the JSON writer of to_json_text writes it, invalid UTF-8 replaced.
void append_json_string(std::string& out, const std::string& text) {
  out += nlohmann::json(text).dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string export_json(storage::Connection& db) {
  std::string out = "[";
  bool first = true;
  storage::Statement rows(db, "SELECT url, title, note FROM pages ORDER BY id");
  while (rows.step()) {
    storage::Row row = rows.row();
    out += first ? "\n  {\n    \"url\": " : ",\n  {\n    \"url\": ";
    first = false;
    append_json_string(out, row[0].text());
    out += ",\n    \"title\": ";
    append_json_string(out, row[1].text());
    out += ",\n    \"note\": ";
    append_json_string(out, row[2].text());
    out += "\n  }";
  }
  out += first ? "]" : "\n]";
  return out;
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
  storage::Statement rows(
      db,
      "SELECT url, title, note, last_modified, "
      "(SELECT group_concat(name, ',') FROM (SELECT t.name AS name FROM tags t JOIN page_tags pt "
      "ON pt.tag_id = t.id WHERE pt.page_id = p.id ORDER BY t.name)) AS tags "
      "FROM pages p ORDER BY p.id");
  while (rows.step()) {
    storage::Row row = rows.row();
    const std::string url = to_valid_utf8(row[0].text());
    out += "    <DT><A HREF=\"" + esc(url) + "\"";
    if (long long seconds = timestamp_to_unix(row[3].text()); seconds >= 0) {
      out += " LAST_MODIFIED=\"" + std::to_string(seconds) + "\"";
    }
    if (std::string tags = row[4].text(); !tags.empty()) out += " TAGS=\"" + esc(to_valid_utf8(tags)) + "\"";
    std::string title = to_valid_utf8(row[1].text());
    out += ">" + esc(title.empty() ? url : title) + "</A>\n";
    if (std::string note = to_valid_utf8(row[2].text()); !note.empty()) out += "    <DD>" + esc(note) + "\n";
  }
  out += "</DL><p>\n";
  return out;
}

}  // namespace wrenlet::web
