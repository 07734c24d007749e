// Tag pages: every tag in use with its page count, and the pages that carry one tag.
#include "storage/db.h"
#include "storage/tags.h"
#include "web/handlers.h"
#include "web/links.h"

namespace wrenlet::web {

ResponseData handle_tags() {
  auto db = storage::get_db();
  // The join leaves out tags no page carries; names compare by bytes (SQLite's BINARY).
  auto rows = db->query(
      "SELECT t.name AS name, COUNT(pt.page_id) AS n FROM tags t JOIN page_tags pt ON pt.tag_id = t.id "
      "GROUP BY t.id ORDER BY t.name");
  db.release();
  if (rows.empty()) {
    return _respond("<p>No tags yet. Add tags when saving or editing pages.</p><a href=\"/\">back</a>");
  }
  std::string html = "<h1>tags</h1><ul>";
  for (const auto& row : rows) {
    const std::string name = row.text("name");
    html += "<li><a href=\"/tags/" + percent_encode(name) + "\">" + esc(name) + "</a> (" + esc(row.integer("n")) +
            ")</li>";
  }
  return _respond(html + "</ul>");
}

ResponseData handle_tag_browse(const std::string& tag, const FormFields& query) {
  const long long screen = _paginate(query);
  const long long offset = (screen - 1) * BROWSE_PER_PAGE;
  auto db = storage::get_db();
  const long long total =
      db->query_one("SELECT COUNT(*) AS n FROM page_tags pt JOIN tags t ON t.id = pt.tag_id WHERE t.name = ?", {tag})
          ->integer("n");
  std::string items;
  for (const auto& row : db->query(
           "SELECT p.id AS id, p.url AS url, p.title AS title, p.note AS note FROM pages p "
           "JOIN page_tags pt ON pt.page_id = p.id JOIN tags t ON t.id = pt.tag_id WHERE t.name = ? "
           "ORDER BY p.id DESC LIMIT ? OFFSET ?",
           {tag, BROWSE_PER_PAGE, offset})) {
    const std::string url = row.text("url");
    const std::string note = row.text("note");
    items += "<li>" + esc(row.text("title"));
    if (!note.empty()) items += " \xE2\x80\x94 <em>" + esc(note) + "</em>";
    auto tags = storage::_get_page_tags(row.integer("id"), *db);
    if (!tags.empty()) {
      items += " ";
      for (std::size_t i = 0; i < tags.size(); ++i) items += (i ? " " : "") + tag_link(tags[i]);
    }
    items += " <small>(" + link_or_text(url, esc(url)) + ")</small></li>";
  }
  db.release();

  return _respond("<h1>tag: " + esc(tag) + "</h1><p>" + esc(total) + " page(s)</p><ul>" + items + "</ul>" +
                  _page_nav(screen, total, "/tags/" + percent_encode(tag), BROWSE_PER_PAGE) +
                  "<a href=\"/tags\">all tags</a> | <a href=\"/\">back</a>");
}

}  // namespace wrenlet::web
