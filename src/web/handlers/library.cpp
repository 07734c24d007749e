// Library management: the list of saved pages (newest first, with bulk delete and retag), the
// edit form, and the delete confirmation.
#include <algorithm>
#include <charconv>
#include <optional>
#include <variant>

#include "storage/db.h"
#include "storage/pages.h"
#include "storage/tags.h"
#include "text/unicode.h"
#include "web/dispatch.h"
#include "web/handlers.h"
#include "web/links.h"

namespace wrenlet::web {

namespace {

// Confirms a bulk delete by the number of boxes ticked; with none ticked it sends nothing.
constexpr std::string_view kBulkScript = R"js(<script>
(function () {
  var all = document.getElementById('select-all');
  var boxes = function () { return document.querySelectorAll('input[name="ids"]'); };
  all.addEventListener('change', function () {
    boxes().forEach(function (b) { b.checked = all.checked; });
  });
  document.getElementById('bulk-delete').addEventListener('click', function (event) {
    var n = document.querySelectorAll('input[name="ids"]:checked').length;
    if (n === 0) { event.preventDefault(); return; }
    if (!window.confirm('Delete ' + n + ' selected page' + (n === 1 ? '' : 's') + '?')) event.preventDefault();
  });
})();
</script>)js";

std::string field(const FormFields& fields, std::string_view name) {
  return text::unicode_trim(first_value(fields, name));
}

// A form id as the owner's browser sent it: decimal digits with an optional sign and white space
// around. An id too large for any row is still an id; it names no page.
struct TooLarge {};
using ParsedId = std::variant<long long, TooLarge>;

std::optional<ParsedId> parse_id(std::string_view raw) {
  std::string trimmed = text::unicode_trim(raw);
  std::string_view s = trimmed;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) return ParsedId{TooLarge{}};
  return ParsedId{negative ? -value : value};
}

std::string list_item(storage::Connection& db, const storage::Row& row) {
  const long long id = row.integer("id");
  const std::string url = row.text("url");
  const std::string note = row.text("note");
  std::string html = "<li><label><input type=\"checkbox\" name=\"ids\" value=\"" + esc(id) + "\"> " +
                     esc(row.text("title")) + "</label>";
  if (!note.empty()) html += " \xE2\x80\x94 <em>" + esc(note) + "</em>";
  auto tags = storage::_get_page_tags(id, db);
  if (!tags.empty()) {
    html += " ";
    for (std::size_t i = 0; i < tags.size(); ++i) html += (i ? " " : "") + tag_link(tags[i]);
  }
  html += " <small>(" + link_or_text(url, esc(url)) + ")</small>";
  html += " <a href=\"/edit/" + esc(id) + "\">edit</a>";
  html += " <a href=\"/delete/" + esc(id) + "\">remove</a></li>";
  return html;
}

}  // namespace

ResponseData handle_pages(const FormFields& query) {
  const long long screen = _paginate(query);
  const long long offset = (screen - 1) * BROWSE_PER_PAGE;
  auto db = storage::get_db();
  const long long total = db->query_one("SELECT COUNT(*) AS n FROM pages")->integer("n");
  std::string items;
  for (const auto& row : db->query("SELECT id, url, title, note FROM pages ORDER BY id DESC LIMIT ? OFFSET ?",
                                   {BROWSE_PER_PAGE, offset})) {
    items += list_item(*db, row);
  }
  db.release();

  std::string html = "<h1>indexed pages (" + esc(total) + ")</h1>";
  if (auto msg = query.find("msg"); msg != query.end() && !msg->second.empty()) {
    html += "<p class=\"success\">" + esc(msg->second.front()) + "</p>";
  }
  html += "<form method=\"post\" action=\"/pages/bulk\">" + _csrf_field() +
          "<p><label><input type=\"checkbox\" id=\"select-all\"> select all</label></p>"
          "<ul>" + items + "</ul>" +
          _page_nav(screen, total, "/pages", BROWSE_PER_PAGE) +
          "<details><summary>bulk actions</summary>"
          "<p><button type=\"submit\" name=\"action\" value=\"delete\" id=\"bulk-delete\">delete selected</button></p>"
          "<p><input type=\"text\" name=\"bulk_tags\" placeholder=\"tags (comma-separated)\" size=\"40\"> "
          "<select name=\"tag_mode\"><option value=\"add\">add tags</option>"
          "<option value=\"replace\">replace tags</option></select> "
          "<button type=\"submit\" name=\"action\" value=\"retag\">retag selected</button></p>"
          "</details></form>";
  html += kBulkScript;
  html += "<p><a href=\"/export\">export</a> | <a href=\"/export/bookmarks\">export bookmarks</a>"
          " | <a href=\"/import\">import</a></p>"
          "<a href=\"/\">back</a>";
  return _respond(html);
}

ResponseData handle_bulk_action(const FormFields& body) {
  auto sent = body.find("ids");
  if (sent == body.end() || sent->second.empty()) return _redirect("/pages");
  // Every id is read before anything is touched: one bad id changes nothing at all.
  std::vector<std::int64_t> ids;
  for (const auto& raw : sent->second) {
    auto id = parse_id(raw);
    if (!id) return _error(400);
    if (auto* value = std::get_if<long long>(&*id)) ids.push_back(*value);
  }
  const std::string action = first_value(body, "action");

  auto db = storage::get_db();
  if (action == "delete") {
    storage::delete_pages(*db, ids);
    db->commit();
  } else if (action == "retag") {
    const std::string bulk_tags = field(body, "bulk_tags");
    const auto mode = first_value(body, "tag_mode", "add") == "add" ? storage::RetagMode::kAdd
                                                                     : storage::RetagMode::kReplace;
    if (bulk_tags.empty()) return _redirect("/pages");
    // An id too large for any row names no page: the retag touches none of them.
    if (ids.size() != sent->second.size()) return _redirect("/pages");
    if (storage::retag_pages(*db, ids, bulk_tags, mode)) db->commit();
  }
  return _redirect("/pages");
}

ResponseData handle_edit_form(long long id) {
  auto db = storage::get_db();
  auto page = db->query_one("SELECT id, url, title, note, summary FROM pages WHERE id = ?", {id});
  if (!page) return _error(404);
  std::string tags;
  for (const auto& name : storage::_get_page_tags(id, *db)) tags += (tags.empty() ? "" : ", ") + name;
  db.release();

  const std::string url = page->text("url");
  return _respond(
      "<h1>edit page</h1>"
      "<p><b>" + esc(page->text("title")) + "</b><br><small>" + esc(url) + "</small></p>"
      "<form method=\"post\" action=\"/edit/" + esc(id) + "\">" + _csrf_field() +
      "<label>Title:</label><br><input type=\"text\" name=\"title\" value=\"" + esc(page->text("title")) +
      "\" size=\"60\"><br><br>"
      "<label>Summary (shown in search results):</label><br><textarea name=\"summary\" rows=\"3\" cols=\"60\">" +
      esc(page->text("summary")) + "</textarea><br><br>"
      "<label>Note (why you saved this):</label><br><input type=\"text\" name=\"note\" value=\"" +
      esc(page->text("note")) + "\" size=\"50\"><br><br>"
      "<label>Tags (comma-separated):</label><br><input type=\"text\" name=\"tags\" value=\"" + esc(tags) +
      "\" size=\"50\"><br><br>"
      "<button type=\"submit\">save</button></form>"
      "<a href=\"/pages\">back</a>");
}

ResponseData handle_edit_submit(long long id, const FormFields& body) {
  const std::string title = field(body, "title"), summary = field(body, "summary"), note = field(body, "note"),
                    tags = field(body, "tags");
  auto db = storage::get_db();
  // An edit of a page removed meanwhile stores nothing, not even new tags.
  if (storage::edit_page(*db, id, {title, summary, note, tags})) db->commit();
  return _redirect("/pages");
}

ResponseData handle_delete_confirm(long long id) {
  auto db = storage::get_db();
  auto page = db->query_one("SELECT id, url, title FROM pages WHERE id = ?", {id});
  db.release();
  if (!page) return _error(404);
  return _respond(
      "<h1>confirm delete</h1>"
      "<p>Remove <b>" + esc(page->text("title")) + "</b><br><small>" + esc(page->text("url")) + "</small></p>"
      "<form method=\"post\" action=\"/delete/" + esc(id) + "\">" + _csrf_field() +
      "<button type=\"submit\">yes, delete</button></form> <a href=\"/pages\">cancel</a>");
}

ResponseData handle_delete(long long id) {
  auto db = storage::get_db();
  storage::delete_pages(*db, {id});
  db->commit();
  return _redirect("/pages");
}

}  // namespace wrenlet::web
