/*
 * Turns questions about saved pages into SELECT statements and maps the rows to plain structs. The
 * library's count and its listing build their WHERE clause with the same helper, so a total and
 * the screens under it agree on which pages match. Both listings pass their rows through another
 * helper that adds tags and the broken mark. The walks over the whole library step a statement and
 * hand each row to a callback, so the pages are not gathered in memory here.
 */
#include "storage/page_queries.h"

#include <set>

#include "storage/page_checks.h"
#include "storage/tags.h"

namespace wrenlet::storage {

namespace {

// The SQL must be an aggregate without GROUP BY whose column is named n: it yields one row even
// when nothing matches, so the result can be dereferenced unchecked.
std::int64_t count(Connection& db, std::string_view sql, std::initializer_list<Value> params = {}) {
  return db.query_one(sql, params)->integer("n");
}

// Keeps the order of rows, which must carry id, url, title, note and last_modified under those
// names. Tags take one look-up per page.
std::vector<ListedPage> listed(Connection& db, const std::vector<Row>& rows) {
  std::vector<ListedPage> pages;
  pages.reserve(rows.size());
  for (const auto& row : rows) {
    ListedPage page{row.integer("id"), row.text("url"), row.text("title"), row.text("note"),
                    row.text("last_modified"), {}};
    page.tags = _get_page_tags(page.id, db);
    pages.push_back(std::move(page));
  }
  // The broken marks are looked up once for the whole listing, after its ids are known, instead of
  // once per page.
  std::vector<std::int64_t> ids;
  for (const auto& page : pages) ids.push_back(page.id);
  const std::set<std::int64_t> broken = broken_among(db, ids);
  for (auto& page : pages) page.broken = broken.count(page.id) > 0;
  return pages;
}

// A LIKE pattern matching text that holds word anywhere; the word's own % _ and \ match only
// themselves (the queries name \ as the escape character).
std::string holding(std::string_view word) {
  std::string pattern = "%";
  for (char c : word) {
    // For example, 50%_a becomes %50\%\_a%.
    if (c == '%' || c == '_' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  return pattern;
}

// The WHERE clause for words, made only of fixed text (one condition per word), and its
// parameters appended to params.
std::string word_filter(const std::vector<std::string>& words, bool broken_only, std::vector<Value>& params) {
  std::string where;
  // This condition comes first, so the first word then joins with AND instead of opening a second
  // WHERE.
  if (broken_only) where = " WHERE id IN (SELECT page_id FROM page_checks WHERE broken = 1)";
  for (const auto& word : words) {
    where += where.empty() ? " WHERE " : " AND ";
    where += "(title LIKE ? ESCAPE '\\' OR url LIKE ? ESCAPE '\\')";
    // Pushed twice because each condition has two placeholders, title then url: the words a and b
    // give %a%, %a%, %b%, %b%.
    params.emplace_back(holding(word));
    params.emplace_back(holding(word));
  }
  return where;
}

}  // namespace

std::int64_t count_pages(Connection& db, const std::vector<std::string>& words, bool broken_only) {
  std::vector<Value> params;
  const std::string sql = "SELECT COUNT(*) AS n FROM pages" + word_filter(words, broken_only, params);
  return db.query(sql, params).at(0).integer("n");
}

std::vector<ListedPage> list_pages(Connection& db, const std::vector<std::string>& words, PageOrder order,
                                   std::int64_t limit, std::int64_t offset, bool broken_only) {
  std::vector<Value> params;
  std::string sql =
      "SELECT id, url, title, note, last_modified FROM pages" + word_filter(words, broken_only, params);
  // In each order id runs the same way as the main column, so the (last_modified, id) and (title,
  // id) indexes of the schema can serve it, read backwards for newest first.
  switch (order) {
    case PageOrder::kNewest: sql += " ORDER BY last_modified DESC, id DESC"; break;
    case PageOrder::kOldest: sql += " ORDER BY last_modified ASC, id ASC"; break;
    case PageOrder::kTitle: sql += " ORDER BY title COLLATE NOCASE ASC, id ASC"; break;
  }
  // These placeholders follow those of the words, so their values must be appended last: with two
  // words, limit is the fifth parameter and offset the sixth.
  sql += " LIMIT ? OFFSET ?";
  params.emplace_back(limit);
  params.emplace_back(offset);
  return listed(db, db.query(sql, params));
}

std::int64_t count_pages(Connection& db) { return count(db, "SELECT COUNT(*) AS n FROM pages"); }

std::int64_t count_pages_with_vectors(Connection& db) {
  // A page may have many chunks, hence DISTINCT; chunks stored for remote pages may have no
  // page_id.
  return count(db, "SELECT COUNT(DISTINCT page_id) AS n FROM chunks WHERE page_id IS NOT NULL");
}

std::optional<StoredPage> find_page(Connection& db, std::int64_t id) {
  auto row = db.query_one("SELECT id, url, title, note, summary FROM pages WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return StoredPage{row->integer("id"), row->text("url"), row->text("title"), row->text("note"),
                    row->text("summary")};
}

std::optional<PageCopy> find_page_copy(Connection& db, std::int64_t id) {
  auto row = db.query_one("SELECT id, url, title, note, last_modified, body FROM pages WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return PageCopy{row->integer("id"),          row->text("url"),  row->text("title"), row->text("note"),
                  row->text("last_modified"), row->text("body"), _get_page_tags(id, db)};
}

std::int64_t count_pages_with_tag(Connection& db, std::string_view tag) {
  // Tag names are unique and a page holds a tag at most once, so the join gives one row per page.
  return count(db, "SELECT COUNT(*) AS n FROM page_tags pt JOIN tags t ON t.id = pt.tag_id WHERE t.name = ?", {tag});
}

std::vector<ListedPage> list_pages_with_tag(Connection& db, std::string_view tag, std::int64_t limit,
                                            std::int64_t offset) {
  // Newest means highest id here, not latest last_modified: saving a page again keeps its id and
  // so its place. The aliases give the columns the names listed() reads.
  return listed(db, db.query("SELECT p.id AS id, p.url AS url, p.title AS title, p.note AS note, p.last_modified AS last_modified FROM pages p "
                             "JOIN page_tags pt ON pt.page_id = p.id JOIN tags t ON t.id = pt.tag_id "
                             "WHERE t.name = ? ORDER BY p.id DESC LIMIT ? OFFSET ?",
                             {tag, limit, offset}));
}

void for_each_page(Connection& db, const std::function<void(const ExportRow&)>& each) {
  Statement rows(db, "SELECT url, title, note FROM pages ORDER BY id");
  while (rows.step()) {
    Row row = rows.row();
    // The row is a temporary that ends with the call, so a callback that keeps any of it must
    // copy.
    each(ExportRow{row[0].text(), row[1].text(), row[2].text(), {}, {}});
  }
}

void for_each_page_with_tags(Connection& db, const std::function<void(const ExportRow&)>& each) {
  // The tags come from a subquery, not a join, so a page without tags still gets its row. The
  // inner SELECT sorts the names before they are joined: b and a give a,b.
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

void for_each_page_for_backup(Connection& db, bool with_text, const std::function<void(const BackupRow&)>& each) {
  // The text is left out of the query itself unless asked for: a page's text is most of its row.
  Statement rows(db, with_text ? "SELECT id, url, title, note, summary, last_modified, body FROM pages ORDER BY id"
                               : "SELECT id, url, title, note, summary, last_modified, '' FROM pages ORDER BY id");
  // Prepared once and bound anew for each page.
  Statement tags(db,
                 "SELECT t.name FROM tags t JOIN page_tags pt ON pt.tag_id = t.id WHERE pt.page_id = ? "
                 "ORDER BY t.name");
  BackupRow out;
  while (rows.step()) {
    Row row = rows.row();
    out.url = row[1].text();
    out.title = row[2].text();
    out.note = row[3].text();
    out.summary = row[4].text();
    out.last_modified = row[5].text();
    out.text = row[6].text();
    // The same BackupRow serves every page, so without this a page would also carry the tags of
    // those before it.
    out.tags.clear();
    tags.bind({row[0].integer()});
    while (tags.step()) out.tags.push_back(tags.row()[0].text());
    each(out);
  }
}

}  // namespace wrenlet::storage
