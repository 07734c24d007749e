/*
 * Turns comma-separated tag text into rows of tags and page_tags, and reads them back. A page's
 * tags are written through parse_tag_string, so their names reach the table trimmed and
 * lower-cased. The reading queries go through page_tags, so a tag without links stays out of their
 * results until _cleanup_orphaned_tags deletes it.
 */
#include "storage/tags.h"

#include "text/unicode.h"

#include <algorithm>

namespace wrenlet::storage {

std::vector<std::string> parse_tag_string(std::string_view tag_string) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= tag_string.size()) {
    auto comma = tag_string.find(',', start);
    auto piece = tag_string.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Without a further comma, start moves past the end and the loop stops. A trailing comma
    // leaves start equal to the size, which yields one last empty piece, dropped below.
    start = comma == std::string_view::npos ? tag_string.size() + 1 : comma + 1;
    std::string name = text::unicode_trim(piece);
    if (name.empty()) continue;
    name = text::unicode_lower(name);
    // Compared after trimming and lower-casing, so "News, news,,Art" gives news and art.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

std::string single_tag_piece(std::string_view name) {
  std::string piece(name);
  std::replace(piece.begin(), piece.end(), ',', ' ');
  return piece;
}

std::vector<std::string> _get_page_tags(long long page_id, Connection& db) {
  std::vector<std::string> names;
  for (const auto& row : db.query(
           "SELECT t.name FROM tags t JOIN page_tags pt ON pt.tag_id = t.id WHERE pt.page_id = ? ORDER BY t.name",
           {page_id})) {
    names.push_back(row.text("name"));
  }
  return names;
}

void _set_page_tags(long long page_id, std::string_view tag_string, Connection& db) {
  db.execute("DELETE FROM page_tags WHERE page_id = ?", {page_id});
  for (const auto& name : parse_tag_string(tag_string)) {
    // The name may already have a row, so the id is read back by name instead of being taken from
    // the insert.
    db.execute("INSERT OR IGNORE INTO tags (name) VALUES (?)", {name});
    auto tag = db.query_one("SELECT id FROM tags WHERE name = ?", {name});
    // OR IGNORE does not cover foreign keys in SQLite, so an unknown page_id still throws here.
    db.execute("INSERT OR IGNORE INTO page_tags (page_id, tag_id) VALUES (?, ?)", {page_id, tag->integer("id")});
  }
}

void _cleanup_orphaned_tags(Connection& db) {
  db.execute("DELETE FROM tags WHERE id NOT IN (SELECT tag_id FROM page_tags)");
}

std::vector<TagCount> tags_in_use(Connection& db) {
  std::vector<TagCount> tags;
  // The join leaves out tags no page carries; names compare by bytes (SQLite's BINARY).
  for (const auto& row : db.query("SELECT t.name AS name, COUNT(pt.page_id) AS n FROM tags t "
                                  "JOIN page_tags pt ON pt.tag_id = t.id GROUP BY t.id ORDER BY t.name")) {
    tags.push_back({row.text("name"), row.integer("n")});
  }
  return tags;
}

std::int64_t count_tags_in_use(Connection& db) {
  // An aggregate without GROUP BY yields one row even for an empty table, so there is a row to
  // read.
  return db.query_one("SELECT COUNT(DISTINCT tag_id) AS n FROM page_tags")->integer("n");
}

}  // namespace wrenlet::storage
