// Library management: the list of saved pages (newest first, with bulk delete and retag), the
// edit form, and the delete confirmation.
#include <algorithm>
#include <charconv>
#include <optional>
#include <variant>

#include "storage/db.h"
#include "storage/page_queries.h"
#include "storage/pages.h"
#include "storage/tags.h"
#include "text/unicode.h"
#include "web/handlers.h"
#include "web/views/library.h"

namespace wrenlet::web {

namespace {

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
  return _respond(views::page_list(list), "library");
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
  std::optional<storage::StoredPage> page;
  std::string tags;
  {
    auto db = storage::get_db();
    page = storage::find_page(*db, id);
    if (!page) return _error(404);
    for (const auto& name : storage::_get_page_tags(id, *db)) tags += (tags.empty() ? "" : ", ") + name;
  }
  return _respond(views::edit_page(*page, tags), "edit " + page->title);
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
  std::optional<storage::StoredPage> page;
  {
    auto db = storage::get_db();
    page = storage::find_page(*db, id);
  }
  if (!page) return _error(404);
  return _respond(views::delete_confirm_page(*page), "delete " + page->title);
}

ResponseData handle_delete(long long id) {
  auto db = storage::get_db();
  storage::delete_pages(*db, {id});
  db->commit();
  return _redirect("/pages");
}

}  // namespace wrenlet::web
