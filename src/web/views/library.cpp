/*
 * Renders the library: the filtered list with its bulk form, the edit form and the delete
 * confirmation. The caller has already filtered, sorted and cut the list to one screen; page_list
 * lays out what PageList holds and repeats the filter and order in the filter form. Pages are
 * changed through POST forms that carry the _csrf_field, while the filter is a GET form, so its
 * state lives in the address. saved_date and page_details are public fragments that list_item
 * combines into each row.
 */
#include "web/views/library.h"

#include <algorithm>
#include <string_view>

#include "web/dispatch.h"
#include "web/links.h"
#include "web/response.h"
#include "web/scripts.h"
#include "web/views/saved_copy.h"

namespace wrenlet::web::views {

namespace {

// Each row sits inside the bulk form of page_list, where every ticked box sends its own ids value.
// HTML forms cannot nest, so edit and remove are links to other pages instead of forms of their
// own.
Html list_item(const storage::ListedPage& page) {
  Html h;
  h << "<li><label><input type=\"checkbox\" name=\"ids\" value=\""_html << page.id << "\"> "_html << page.title
    << "</label>"_html << (page.broken ? " "_html + broken_badge() : Html()) << page_details(page)
    << saved_date(page.saved) << " <a href=\""_html << saved_copy_address(page.id) << "\">saved copy</a>"_html
    << " <a href=\"/edit/"_html << page.id << "\">edit</a>"_html
    << " <a href=\"/delete/"_html << page.id << "\">remove</a></li>"_html;
  return h;
}

// Accepts ASCII digits only, and refuses an empty piece, which all_of alone would accept.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The filter box, the order and the button that shows the list so.
Html filter_form(const PageList& list) {
  struct Order {
    const char* value;
    const char* label;
  };
  // The values are the strings that list.sort holds, and a new order must use the same string in
  // both places. If sort matches none, no option is marked and the browser shows the first,
  // "newest first".
  static constexpr Order kOrders[] = {{"newest", "newest first"}, {"oldest", "oldest first"}, {"title", "by title"}};
  Html h;
  // maxlength only limits typing in the browser; an address written by hand can still carry a
  // longer filter. The broken box sends its value only when ticked.
  h << "<form method=\"get\" action=\"/pages\" class=\"list-filter\" role=\"search\">"
       "<label for=\"filter-q\">words in title or address</label> "
       "<input type=\"search\" name=\"q\" id=\"filter-q\" value=\""_html
    << list.filter << "\" maxlength=\""_html << kFilterMaxChars
    << "\" size=\"30\"> <label for=\"filter-sort\">order</label> <select name=\"sort\" id=\"filter-sort\">"_html;
  for (const auto& order : kOrders) {
    h << "<option value=\""_html << order.value << "\""_html << (list.sort == order.value ? " selected"_html : Html())
      << ">"_html << order.label << "</option>"_html;
  }
  h << "</select> <label><input type=\"checkbox\" name=\"broken\" value=\"1\""_html
    << (list.broken_only ? " checked"_html : Html())
    << "> broken links only</label> <button type=\"submit\">show</button></form>"_html;
  return h;
}

}  // namespace

Html saved_date(const std::string& last_modified) {
  // The length is tested first, because the indexing and substr calls after it rely on at least 10
  // characters being there.
  const std::string_view s = last_modified;
  // "YYYY-MM-DD", then perhaps "THH:MM:SS"; anything else (an empty column of an old file) shows no date.
  if (s.size() < 10 || !digits(s.substr(0, 4)) || s[4] != '-' || !digits(s.substr(5, 2)) || s[7] != '-' ||
      !digits(s.substr(8, 2))) {
    return {};
  }
  // The time counts only if the whole string is exactly 19 characters of that shape.
  // "2024-05-01T10:20:30" goes into datetime in full, while "2024-05-01T10:20:30Z", at 20
  // characters, gives "2024-05-01". The visible text is the date alone either way.
  const bool with_time = s.size() == 19 && s[10] == 'T' && digits(s.substr(11, 2)) && s[13] == ':' &&
                         digits(s.substr(14, 2)) && s[16] == ':' && digits(s.substr(17, 2));
  Html h;
  // Starts with a space, so callers add no separator and an empty result leaves no stray gap.
  h << " <time datetime=\""_html << (with_time ? s : s.substr(0, 10)) << "\">"_html << s.substr(0, 10)
    << "</time>"_html;
  return h;
}

// Every part brings its own leading space, so a missing note or tag list leaves no double gap.
// Only the address is shown unconditionally.
Html page_details(const storage::ListedPage& page) {
  Html h;
  if (!page.note.empty()) h << " \xE2\x80\x94 <em>"_html << page.note << "</em>"_html;
  if (!page.tags.empty()) {
    h << " "_html;
    for (std::size_t i = 0; i < page.tags.size(); ++i) h << (i ? " "_html : Html()) << tag_link(page.tags[i]);
  }
  h << " <small>("_html << link_or_text(page.url, Html::text(page.url)) << ")</small>"_html;
  return h;
}

Html page_list(const PageList& list) {
  Html h;
  h << "<h1>indexed pages ("_html << list.all << ")</h1>"_html << notice_html(list.message) << filter_form(list);
  if (list.filtered) {
    // The plural follows the number of saved pages, not the matches: "1 of 12 pages match", but "1
    // of 1 page match".
    h << "<p id=\"filter-count\">"_html << list.total << " of " << list.all << (list.all == 1 ? " page" : " pages")
      << " match</p>"_html;
  }
  // The form opens before the list and closes after the bulk actions, so that the ticked ids
  // travel with whichever button is pressed. All three buttons are named action, and only the
  // pressed one sends its value: delete, retag or refetch.
  h << "<form method=\"post\" action=\"/pages/bulk\">"_html << _csrf_field()
    << "<p><label><input type=\"checkbox\" id=\"select-all\"> select all</label></p><ul>"_html;
  for (const auto& page : list.pages) h << list_item(page);
  // The navigation counts by total, the filtered number, and uses the address that holds the
  // filter, so its links stay within the same selection.
  h << "</ul>"_html << _page_nav(list.screen, list.total, list.address, BROWSE_PER_PAGE)
    << "<details><summary>bulk actions</summary>"
       "<p><button type=\"submit\" name=\"action\" value=\"delete\" id=\"bulk-delete\">delete selected</button></p>"
       "<p><label for=\"bulk-tags\">tags</label> <input type=\"text\" name=\"bulk_tags\" id=\"bulk-tags\" "
       "placeholder=\"tags (comma-separated)\" size=\"40\"> <label for=\"tag-mode\">how</label> "
       "<select name=\"tag_mode\" id=\"tag-mode\"><option value=\"add\">add tags</option>"
       "<option value=\"replace\">replace tags</option></select> "
       "<button type=\"submit\" name=\"action\" value=\"retag\">retag selected</button></p>"
       "<p><button type=\"submit\" name=\"action\" value=\"refetch\" id=\"bulk-refetch\">fetch selected again"
       "</button> <small>in the background, one site at a time</small></p>"
       "</details></form>"_html
    << scripts::kBulkDelete.element()
    << "<p><a href=\"/export\">export</a> | <a href=\"/export/bookmarks\">export bookmarks</a>"
       " | <a href=\"/import\">import</a></p>"
       "<a href=\"/\">back</a>"_html;
  return h;
}

// Two forms stand side by side, each with its own _csrf_field. "fetch again" submits only its own
// form, so edits typed above it and not yet saved are not sent. check may be empty, which shows no
// badge.
Html edit_page(const storage::StoredPage& page, const std::string& tags, const Notice& message,
               const std::optional<storage::PageCheck>& check) {
  Html h;
  h << "<h1>edit page</h1>"_html << notice_html(message) << "<p><b>"_html << page.title << "</b>"_html
    << (check && check->broken ? " "_html + broken_badge() : Html()) << "<br><small>"_html << page.url
    << "</small></p>"_html
    << "<form method=\"post\" action=\"/edit/"_html << page.id << "\">"_html << _csrf_field()
    // Each field sits inside its label, which names it.
    << "<label>Title:<br><input type=\"text\" name=\"title\" value=\""_html << page.title
    << "\" size=\"60\"></label><br><br>"
       "<label>Summary (shown in search results):<br><textarea name=\"summary\" rows=\"3\" cols=\"60\">"_html
    << page.summary
    << "</textarea></label><br><br>"
       "<label>Note (why you saved this):<br><input type=\"text\" name=\"note\" value=\""_html
    << page.note
    << "\" size=\"50\"></label><br><br>"
       "<label>Tags (comma-separated):<br><input type=\"text\" name=\"tags\" value=\""_html
    << tags
    << "\" size=\"50\"></label><br><br>"
       "<button type=\"submit\">save</button></form>"
       "<form method=\"post\" action=\"/fetch/"_html
    << page.id << "\" class=\"actions\">"_html << _csrf_field()
    << "<button type=\"submit\" id=\"fetch-again\">fetch again</button> <small>replaces the saved text with what "
       "the site gives now; title and summary come from the site too</small></form>"
       "<p><a href=\""_html
    << saved_copy_address(page.id) << "\">saved copy</a> | <a href=\"/pages\">back</a></p>"_html;
  return h;
}

// The remove link in the list and this form share the path /delete/ with the page's id; the form
// sends a POST there, and cancel only follows a link back to the list.
Html delete_confirm_page(const storage::StoredPage& page) {
  Html h;
  h << "<h1>confirm delete</h1><p>Remove <b>"_html << page.title << "</b><br><small>"_html << page.url
    << "</small></p><form method=\"post\" action=\"/delete/"_html << page.id << "\">"_html << _csrf_field()
    << "<button type=\"submit\">yes, delete</button></form> <a href=\"/pages\">cancel</a>"_html;
  return h;
}

}  // namespace wrenlet::web::views
