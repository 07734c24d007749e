// Library management: the list of saved pages (filtered by words in title or address, newest or
// oldest first or by title, with bulk delete and retag), the edit form, and the delete confirmation.
#include <algorithm>
#include <charconv>
#include <optional>
#include <variant>

#include "storage/db.h"
#include "storage/page_queries.h"
#include "storage/pages.h"
#include "storage/tags.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "web/handlers.h"
#include "web/links.h"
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
  if (auto msg = query.find("msg"); msg != query.end() && !msg->second.empty()) {
    list.message = Notice::ok(msg->second.front());
  }
  // The filter: words, each of which the title or the address must hold; bounded before use.
  const std::string typed = to_valid_utf8(text::unicode_trim(first_value(query, "q")));
  list.filter = std::string(text::first_chars(typed, views::kFilterMaxChars));
  std::vector<std::string> words = text::unicode_split(list.filter);
  if (words.size() > views::kFilterMaxWords) words.resize(views::kFilterMaxWords);
  if (list.filter.size() < typed.size() || words.size() < text::unicode_split(list.filter).size()) {
    list.message = Notice::ok("Only the first " + std::to_string(views::kFilterMaxWords) + " words and " +
                              std::to_string(views::kFilterMaxChars) + " characters of the filter are used.");
  }
  list.filtered = !words.empty();
  // Any order but these two is the default, newest first.
  list.sort = first_value(query, "sort");
  storage::PageOrder order = storage::PageOrder::kNewest;
  if (list.sort == "oldest") {
    order = storage::PageOrder::kOldest;
  } else if (list.sort == "title") {
    order = storage::PageOrder::kTitle;
  } else {
    list.sort = "newest";
  }
  // The screens' links keep the filter and the order.
  list.address = "/pages";
  std::string fields;
  if (list.filtered) fields += "q=" + percent_encode(list.filter);
  if (order != storage::PageOrder::kNewest) fields += (fields.empty() ? "" : "&") + ("sort=" + list.sort);
  if (!fields.empty()) list.address += "?" + fields;
  {
    auto db = storage::get_db();
    list.all = storage::count_pages(*db);
    list.total = list.filtered ? storage::count_pages(*db, words) : list.all;
    list.pages = storage::list_pages(*db, words, order, BROWSE_PER_PAGE, (list.screen - 1) * BROWSE_PER_PAGE);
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
