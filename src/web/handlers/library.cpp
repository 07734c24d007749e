// Library management: the list of saved pages (filtered by words in title or address and by broken
// links, newest or oldest first or by title, with bulk delete, retag and fetch again), the edit
// form with fetch again, the saved copy, and the delete confirmation.
#include <algorithm>
#include <charconv>
#include <ctime>
#include <optional>
#include <variant>

#include "acquisition/background_checks.h"
#include "acquisition/index_pipeline.h"
#include "storage/db.h"
#include "storage/page_checks.h"
#include "storage/page_queries.h"
#include "storage/pages.h"
#include "storage/tags.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "web/handlers.h"
#include "web/links.h"
#include "web/views/library.h"
#include "web/views/saved_copy.h"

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
  list.broken_only = first_value(query, "broken") == "1";
  list.filtered = !words.empty() || list.broken_only;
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
  if (list.broken_only) fields += (fields.empty() ? "" : "&") + std::string("broken=1");
  if (!fields.empty()) list.address += "?" + fields;
  {
    auto db = storage::get_db();
    list.all = storage::count_pages(*db);
    list.total = list.filtered ? storage::count_pages(*db, words, list.broken_only) : list.all;
    list.pages = storage::list_pages(*db, words, order, BROWSE_PER_PAGE, (list.screen - 1) * BROWSE_PER_PAGE,
                                     list.broken_only);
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
  } else if (action == "refetch") {
    // Fetched by the background work, which keeps to one request per site at a time: a long
    // selection never holds the browser, and no site is asked for many pages at once.
    const std::int64_t marked = storage::mark_for_fetch(*db, ids, std::time(nullptr), std::chrono::seconds(0));
    db->commit();
    acquisition::wake_background_checks();
    return _redirect("/pages?msg=" +
                     percent_encode(std::to_string(marked) + (marked == 1 ? " page is" : " pages are") +
                                    " being fetched again in the background."));
  }
  return _redirect("/pages");
}

ResponseData handle_edit_form(long long id, const Notice& message) {
  std::optional<storage::StoredPage> page;
  std::optional<storage::PageCheck> check;
  std::string tags;
  {
    auto db = storage::get_db();
    page = storage::find_page(*db, id);
    if (!page) return _error(404);
    for (const auto& name : storage::_get_page_tags(id, *db)) tags += (tags.empty() ? "" : ", ") + name;
    check = storage::find_page_check(*db, id);
  }
  return _respond(views::edit_page(*page, tags, message, check), "edit " + page->title);
}

ResponseData handle_fetch_again(long long id) {
  Notice said;
  try {
    auto title = acquisition::fetch_again(id);
    if (!title) return _error(404);
    said = Notice::ok("Fetched again: " + *title);
  } catch (const std::exception& e) {
    // The site's answer decides what follows: a page it says is gone is marked broken (its copy
    // stays); any other failure is tried again in the background.
    const auto gone = acquisition::gone_answer(e);
    {
      auto db = storage::get_db();
      if (gone) {
        storage::record_fetch_failure(*db, id, std::time(nullptr), true, *gone);
      } else {
        storage::mark_for_fetch(*db, id, std::time(nullptr), storage::background_waits().retry[0]);
      }
      db->commit();
    }
    said = Notice::error(std::string("Could not fetch the page again: ") + e.what() +
                         (gone ? " The page is marked broken; its saved copy stays."
                               : " Wrenlet tries again in the background."));
  }
  return handle_edit_form(id, said);
}

ResponseData handle_saved_copy(long long id) {
  std::optional<storage::PageCopy> page;
  std::optional<storage::PageCheck> check;
  {
    auto db = storage::get_db();
    page = storage::find_page_copy(*db, id);
    if (!page) return _error(404);
    check = storage::find_page_check(*db, id);
  }
  return _respond(views::saved_copy_page(*page, check), "saved copy of " + page->title);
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
