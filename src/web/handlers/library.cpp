// Library management: the list of saved pages (newest first, with bulk delete and retag), the
// edit form, and the delete confirmation.
#include <algorithm>
#include <charconv>
#include <optional>
#include <variant>

#include "storage/db.h"
#include "storage/page_queries.h"
#include "storage/tags.h"
#include "text/unicode.h"
#include "web/handlers.h"
#include "web/views/library.h"

namespace wrenlet::web {

namespace {

std::string field(const FormFields& fields, std::string_view name) {
  return text::unicode_trim(first_value(fields, name));
}

// The three deletions that remove one page; its chunks and full-text entry follow by cascade
// and trigger.
void delete_page(storage::Connection& db, long long id) {
  db.execute("DELETE FROM page_tags WHERE page_id = ?", {id});
  db.execute("DELETE FROM links WHERE page_id = ?", {id});
  db.execute("DELETE FROM pages WHERE id = ?", {id});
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

std::string add_mode_tags(storage::Connection& db, long long id, std::string_view bulk_tags) {
  std::vector<std::string> names = storage::_get_page_tags(id, db);
  for (auto& name : storage::parse_tag_string(bulk_tags)) names.push_back(std::move(name));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

}  // namespace

ResponseData handle_pages(const FormFields& query) {
  views::PageList list;
  list.screen = _paginate(query);
  if (auto msg = query.find("msg"); msg != query.end() && !msg->second.empty()) list.message = msg->second.front();
  {
    auto db = storage::get_db();
    list.total = storage::count_pages(*db);
    list.pages = storage::list_pages(*db, BROWSE_PER_PAGE, (list.screen - 1) * BROWSE_PER_PAGE);
  }
  return _respond(views::page_list(list));
}

ResponseData handle_bulk_action(const FormFields& body) {
  auto sent = body.find("ids");
  if (sent == body.end() || sent->second.empty()) return _redirect("/pages");
  // Every id is read before anything is touched: one bad id changes nothing at all.
  std::vector<long long> ids;
  for (const auto& raw : sent->second) {
    auto id = parse_id(raw);
    if (!id) return _error(400);
    if (auto* value = std::get_if<long long>(&*id)) ids.push_back(*value);
  }
  const std::string action = first_value(body, "action");

  auto db = storage::get_db();
  if (action == "delete") {
    for (long long id : ids) delete_page(*db, id);
    storage::_cleanup_orphaned_tags(*db);
    db->commit();
  } else if (action == "retag") {
    const std::string bulk_tags = field(body, "bulk_tags");
    const std::string tag_mode = first_value(body, "tag_mode", "add");
    if (bulk_tags.empty()) return _redirect("/pages");
    // A retag that names a page no longer there (deleted in another tab) touches none of them.
    if (ids.size() != sent->second.size() ||
        !std::all_of(ids.begin(), ids.end(), [&](long long id) { return storage::page_exists(*db, id); })) {
      return _redirect("/pages");
    }
    for (long long id : ids) {
      storage::_set_page_tags(id, tag_mode == "add" ? add_mode_tags(*db, id, bulk_tags) : bulk_tags, *db);
    }
    storage::_cleanup_orphaned_tags(*db);
    db->commit();
  }
  return _redirect("/pages");
}

ResponseData handle_edit_form(long long id) {
  std::optional<storage::PageRecord> page;
  std::string tags;
  {
    auto db = storage::get_db();
    page = storage::find_page(*db, id);
    if (!page) return _error(404);
    for (const auto& name : storage::_get_page_tags(id, *db)) tags += (tags.empty() ? "" : ", ") + name;
  }
  return _respond(views::edit_page(*page, tags));
}

ResponseData handle_edit_submit(long long id, const FormFields& body) {
  auto db = storage::get_db();
  // An edit of a page removed meanwhile stores nothing, not even new tags.
  if (!storage::page_exists(*db, id)) return _redirect("/pages");
  db->execute("UPDATE pages SET title = ?, summary = ?, note = ? WHERE id = ?",
              {field(body, "title"), field(body, "summary"), field(body, "note"), id});
  storage::_set_page_tags(id, field(body, "tags"), *db);
  storage::_cleanup_orphaned_tags(*db);
  db->commit();
  return _redirect("/pages");
}

ResponseData handle_delete_confirm(long long id) {
  std::optional<storage::PageRecord> page;
  {
    auto db = storage::get_db();
    page = storage::find_page(*db, id);
  }
  if (!page) return _error(404);
  return _respond(views::delete_confirm_page(*page));
}

ResponseData handle_delete(long long id) {
  auto db = storage::get_db();
  delete_page(*db, id);
  storage::_cleanup_orphaned_tags(*db);
  db->commit();
  return _redirect("/pages");
}

}  // namespace wrenlet::web
