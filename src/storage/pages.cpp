// Saved pages: the one place that writes page rows, their links and their tags.
#include "storage/pages.h"

#include <algorithm>
#include <ctime>

#include "storage/page_checks.h"
#include "storage/tags.h"

namespace wrenlet::storage {

namespace {

// Every saving path inserts the same columns; what a page already saved under the address takes
// from the record differs.
constexpr std::string_view kInsertPage =
    "INSERT INTO pages (id, url, title, body, note, last_modified, summary, reticulum_dest) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(url) DO UPDATE SET ";
constexpr std::string_view kReplaceFetched =
    "title = excluded.title, body = excluded.body, note = excluded.note, "
    "last_modified = excluded.last_modified, summary = excluded.summary";

std::string save_statement(OnSaved on_saved, bool with_dest) {
  std::string sql(kInsertPage);
  if (on_saved == OnSaved::kNoteOnly) return sql + "note = excluded.note";
  sql += kReplaceFetched;
  if (with_dest) sql += ", reticulum_dest = excluded.reticulum_dest";
  return sql;
}

bool page_exists(Connection& db, std::int64_t page_id) {
  return db.query_one("SELECT 1 FROM pages WHERE id = ?", {page_id}).has_value();
}

}  // namespace

std::int64_t save_page(Connection& db, const PageRecord& page, OnSaved on_saved) {
  const bool is_new = !find_page_id(db, page.url).has_value();
  Value new_id;  // NULL: the next id
  if (page.new_id && !page_exists(db, *page.new_id)) new_id = *page.new_id;
  db.execute(save_statement(on_saved, page.reticulum_dest.has_value()),
             {new_id, page.url, page.title, page.body, page.note, page.last_modified, page.summary,
              page.reticulum_dest.value_or("")});
  // An upsert that updated leaves no insert rowid: the address finds the page either way.
  const std::int64_t id = *find_page_id(db, page.url);
  // A new page saved from what was known of it, without a fetch, gets its text in the background.
  if (is_new && on_saved == OnSaved::kNoteOnly) mark_for_fetch(db, id, std::time(nullptr), background_waits().retry[0]);
  return id;
}

void replace_page_links(Connection& db, std::int64_t page_id, const std::vector<LinkRow>& links) {
  db.execute("DELETE FROM links WHERE page_id = ?", {page_id});
  Statement insert(db, "INSERT INTO links (page_id, url, label) VALUES (?, ?, ?)");
  for (const auto& link : links) {
    insert.bind({page_id, link.url, link.label});
    while (insert.step()) {
    }
  }
}

std::optional<std::int64_t> find_page_id(Connection& db, std::string_view url) {
  if (auto row = db.query_one("SELECT id FROM pages WHERE url = ?", {url})) return row->integer("id");
  return std::nullopt;
}

std::optional<std::string> find_page_note(Connection& db, std::string_view url) {
  if (auto row = db.query_one("SELECT note FROM pages WHERE url = ?", {url})) return row->text("note");
  return std::nullopt;
}

void set_page_saved_time(Connection& db, std::int64_t page_id, std::string_view last_modified) {
  db.execute("UPDATE pages SET last_modified = ? WHERE id = ?", {last_modified, page_id});
}

bool edit_page(Connection& db, std::int64_t page_id, const PageEdit& edit) {
  if (!page_exists(db, page_id)) return false;
  db.execute("UPDATE pages SET title = ?, summary = ?, note = ? WHERE id = ?",
             {edit.title, edit.summary, edit.note, page_id});
  _set_page_tags(page_id, edit.tags, db);
  _cleanup_orphaned_tags(db);
  return true;
}

void add_page_tags(Connection& db, std::int64_t page_id, const std::vector<std::string>& names) {
  if (names.empty()) return;
  std::string joined;
  for (const auto& name : _get_page_tags(page_id, db)) joined += name + ",";
  for (const auto& name : names) joined += name + ",";
  _set_page_tags(page_id, joined, db);
}

bool retag_pages(Connection& db, const std::vector<std::int64_t>& page_ids, std::string_view tag_string,
                 RetagMode mode) {
  // A retag that names a page no longer there (deleted in another tab) touches none of them.
  if (!std::all_of(page_ids.begin(), page_ids.end(), [&](std::int64_t id) { return page_exists(db, id); })) {
    return false;
  }
  // Names new to the store are made in byte order, whatever order they were typed in.
  std::vector<std::string> added = parse_tag_string(tag_string);
  std::sort(added.begin(), added.end());
  for (std::int64_t id : page_ids) {
    if (mode == RetagMode::kAdd) {
      add_page_tags(db, id, added);
    } else {
      _set_page_tags(id, tag_string, db);
    }
  }
  _cleanup_orphaned_tags(db);
  return true;
}

void delete_pages(Connection& db, const std::vector<std::int64_t>& page_ids) {
  for (std::int64_t id : page_ids) {
    db.execute("DELETE FROM page_tags WHERE page_id = ?", {id});
    db.execute("DELETE FROM links WHERE page_id = ?", {id});
    db.execute("DELETE FROM pages WHERE id = ?", {id});
  }
  _cleanup_orphaned_tags(db);
}

}  // namespace wrenlet::storage
