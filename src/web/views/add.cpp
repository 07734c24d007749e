#include "web/views/add.h"

#include "web/dispatch.h"

namespace wrenlet::web::views {

Html add_page(bool subscribe, const Html& msg) {
  Html h;
  if (subscribe) {
    h << "<h1>subscribe</h1><p>Subscribe to a friend's Wrenlet instance to sync their index</p>"
         "<form method=\"post\" action=\"/subscriptions/add\">"_html
      << _csrf_field()
      << "<input type=\"text\" name=\"dest_hash\" placeholder=\"destination hash (32 hex chars)\" size=\"50\">"
         "<br><br><button type=\"submit\">subscribe</button></form>"
         "<p><small>or <a href=\"/add\">add a single site</a></small></p>"_html;
  } else {
    h << "<h1>add url</h1><p>Add a site to your index</p><form method=\"post\" action=\"/add\">"_html
      << _csrf_field()
      << "<input type=\"text\" name=\"url\" placeholder=\"https://example.com/article\" size=\"50\"><br><br>"
         "<input type=\"text\" name=\"note\" placeholder=\"why are you saving this? (optional)\" size=\"50\"><br><br>"
         "<input type=\"text\" name=\"tags\" placeholder=\"tags (comma-separated, e.g. solarpunk, mesh)\" size=\"50\">"
         "<br><br><button type=\"submit\">index</button></form>"_html;
  }
  h << "<p>"_html << msg << "</p><a href=\"/\">back</a>"_html;
  return h;
}

Html manual_entry_page(const std::string& url, const std::string& note, const std::string& tags) {
  Html h;
  h << "<h1>add url (manual entry)</h1><p><strong>"_html << url
    << "</strong> blocks automated access. You can still save it manually:</p>"
       "<form method=\"post\" action=\"/add/manual\">"_html
    << _csrf_field() << "<input type=\"hidden\" name=\"url\" value=\""_html << url
    << "\"><input type=\"hidden\" name=\"note\" value=\""_html << note
    << "\"><input type=\"hidden\" name=\"tags\" value=\""_html << tags
    << "\"><label>Title:</label><br><input type=\"text\" name=\"manual_title\" size=\"50\" "
       "placeholder=\"page title\" required><br><br>"
       "<label>Description:</label><br><textarea name=\"manual_description\" rows=\"4\" cols=\"50\" "
       "placeholder=\"what is this site about?\" required></textarea><br><br>"
       "<button type=\"submit\">save manually</button></form>"
       "<a href=\"/\">back</a>"_html;
  return h;
}

}  // namespace wrenlet::web::views
