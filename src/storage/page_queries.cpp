#include "storage/page_queries.h"

#include "storage/tags.h"

namespace wrenlet::storage {

namespace {

std::int64_t count(Connection& db, std::string_view sql, std::initializer_list<Value> params = {}) {
  return db.query_one(sql, params)->integer("n");
}

std::vector<ListedPage> listed(Connection& db, const std::vector<Row>& rows) {
  std::vector<ListedPage> pages;
  pages.reserve(rows.size());
  for (const auto& row : rows) {
    ListedPage page{row.integer("id"), row.text("url"), row.text("title"), row.text("note"), {}};
    page.tags = _get_page_tags(page.id, db);
    pages.push_back(std::move(page));
  }
  return pages;
}

}  // namespace

std::int64_t count_pages(Connection& db) { return count(db, "SELECT COUNT(*) AS n FROM pages"); }

std::int64_t count_pages_with_vectors(Connection& db) {
  return count(db, "SELECT COUNT(DISTINCT page_id) AS n FROM chunks WHERE page_id IS NOT NULL");
}

std::optional<StoredPage> find_page(Connection& db, std::int64_t id) {
  auto row = db.query_one("SELECT id, url, title, note, summary FROM pages WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return StoredPage{row->integer("id"), row->text("url"), row->text("title"), row->text("note"),
                    row->text("summary")};
}

std::vector<ListedPage> list_pages(Connection& db, std::int64_t limit, std::int64_t offset) {
  return listed(db, db.query("SELECT id, url, title, note FROM pages ORDER BY id DESC LIMIT ? OFFSET ?",
                             {limit, offset}));
}

std::int64_t count_pages_with_tag(Connection& db, std::string_view tag) {
  return count(db, "SELECT COUNT(*) AS n FROM page_tags pt JOIN tags t ON t.id = pt.tag_id WHERE t.name = ?", {tag});
}

std::vector<ListedPage> list_pages_with_tag(Connection& db, std::string_view tag, std::int64_t limit,
                                            std::int64_t offset) {
  return listed(db, db.query("SELECT p.id AS id, p.url AS url, p.title AS title, p.note AS note FROM pages p "
                             "JOIN page_tags pt ON pt.page_id = p.id JOIN tags t ON t.id = pt.tag_id "
                             "WHERE t.name = ? ORDER BY p.id DESC LIMIT ? OFFSET ?",
                             {tag, limit, offset}));
}

void for_each_page(Connection& db, const std::function<void(const ExportRow&)>& each) {
  Statement rows(db, "SELECT url, title, note FROM pages ORDER BY id");
  while (rows.step()) {
    Row row = rows.row();
    each(ExportRow{row[0].text(), row[1].text(), row[2].text(), {}, {}});
  }
}

void for_each_page_with_tags(Connection& db, const std::function<void(const ExportRow&)>& each) {
  Statement rows(db,
                 "SELECT url, title, note, last_modified, "
                 "(SELECT group_concat(name, ',') FROM (SELECT t.name AS name FROM tags t JOIN page_tags pt "
                 "ON pt.tag_id = t.id WHERE pt.page_id = p.id ORDER BY t.name)) AS tags "
                 "FROM pages p ORDER BY p.id");
  while (rows.step()) {
    Row row = rows.row();
    each(ExportRow{row[0].text(), row[1].text(), row[2].text(), row[3].text(), row[4].text()});
  }
}

}  // namespace wrenlet::storage
