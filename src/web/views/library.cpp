#include "web/views/library.h"

#include "web/dispatch.h"
#include "web/links.h"
#include "web/response.h"
#include "web/scripts.h"

namespace wrenlet::web::views {

namespace {

Html list_item(const storage::ListedPage& page) {
  Html h;
  h << "<li><label><input type=\"checkbox\" name=\"ids\" value=\""_html << page.id << "\"> "_html << page.title
    << "</label>"_html << page_details(page) << " <a href=\"/edit/"_html << page.id << "\">edit</a>"_html
    << " <a href=\"/delete/"_html << page.id << "\">remove</a></li>"_html;
  return h;
}

}  // namespace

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
  h << "<h1>indexed pages ("_html << list.total << ")</h1>"_html;
  if (!list.message.empty()) h << "<p class=\"success\">"_html << list.message << "</p>"_html;
  h << "<form method=\"post\" action=\"/pages/bulk\">"_html << _csrf_field()
    << "<p><label><input type=\"checkbox\" id=\"select-all\"> select all</label></p><ul>"_html;
  for (const auto& page : list.pages) h << list_item(page);
  h << "</ul>"_html << _page_nav(list.screen, list.total, "/pages", BROWSE_PER_PAGE)
    << "<details><summary>bulk actions</summary>"
       "<p><button type=\"submit\" name=\"action\" value=\"delete\" id=\"bulk-delete\">delete selected</button></p>"
       "<p><input type=\"text\" name=\"bulk_tags\" placeholder=\"tags (comma-separated)\" size=\"40\"> "
       "<select name=\"tag_mode\"><option value=\"add\">add tags</option>"
       "<option value=\"replace\">replace tags</option></select> "
       "<button type=\"submit\" name=\"action\" value=\"retag\">retag selected</button></p>"
       "</details></form>"_html
    << scripts::kBulkDelete.element()
    << "<p><a href=\"/export\">export</a> | <a href=\"/export/bookmarks\">export bookmarks</a>"
       " | <a href=\"/import\">import</a></p>"
       "<a href=\"/\">back</a>"_html;
  return h;
}

Html edit_page(const storage::StoredPage& page, const std::string& tags) {
  Html h;
  h << "<h1>edit page</h1><p><b>"_html << page.title << "</b><br><small>"_html << page.url << "</small></p>"_html
    << "<form method=\"post\" action=\"/edit/"_html << page.id << "\">"_html << _csrf_field()
    << "<label>Title:</label><br><input type=\"text\" name=\"title\" value=\""_html << page.title
    << "\" size=\"60\"><br><br>"
       "<label>Summary (shown in search results):</label><br><textarea name=\"summary\" rows=\"3\" cols=\"60\">"_html
    << page.summary
    << "</textarea><br><br>"
       "<label>Note (why you saved this):</label><br><input type=\"text\" name=\"note\" value=\""_html
    << page.note
    << "\" size=\"50\"><br><br>"
       "<label>Tags (comma-separated):</label><br><input type=\"text\" name=\"tags\" value=\""_html
    << tags
    << "\" size=\"50\"><br><br>"
       "<button type=\"submit\">save</button></form>"
       "<a href=\"/pages\">back</a>"_html;
  return h;
}

Html delete_confirm_page(const storage::StoredPage& page) {
  Html h;
  h << "<h1>confirm delete</h1><p>Remove <b>"_html << page.title << "</b><br><small>"_html << page.url
    << "</small></p><form method=\"post\" action=\"/delete/"_html << page.id << "\">"_html << _csrf_field()
    << "<button type=\"submit\">yes, delete</button></form> <a href=\"/pages\">cancel</a>"_html;
  return h;
}

}  // namespace wrenlet::web::views
