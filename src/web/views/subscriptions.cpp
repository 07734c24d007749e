#include "web/views/subscriptions.h"

#include "web/dispatch.h"

namespace wrenlet::web::views {

namespace {

constexpr const char* kEmDash = "\xE2\x80\x94";

Html post_button(const std::string& action, const char* label) {
  Html h;
  h << "<form method=\"post\" action=\""_html << action << "\" class=\"inline\">"_html << _csrf_field()
    << "<button type=\"submit\">"_html << label << "</button></form>"_html;
  return h;
}

Html card(const peers::Subscription& sub) {
  const std::string id = std::to_string(sub.id);
  Html h;
  h << "<div class=\"card\"><div><b>"_html
    << (sub.name.empty() ? "unknown" : sub.name) << "</b></div><div><small>"_html << sub.dest_hash
    << "</small></div><div class=\"meta\">last sync: "_html
    << (sub.last_sync.empty() ? "never" : sub.last_sync)
    << "</div><div class=\"actions\">"
       "<a href=\"/subscriptions/browse/"_html
    << id << "\">browse</a>"_html << post_button("/subscriptions/sync/" + id, "sync now")
    << post_button("/subscriptions/autosync/" + id, sub.auto_sync ? "auto-sync: on" : "auto-sync: off")
    << post_button("/subscriptions/delete/" + id, "remove") << "</div></div>"_html;
  return h;
}

Html fresh_item(const BrowsedSite& s) {
  Html h;
  h << "<li><label><input type=\"checkbox\" name=\"urls\" value=\""_html << s.address << "\"> "_html
    << s.site.title;
  if (!s.site.note.empty()) h << " " << kEmDash << " <em>"_html << s.site.note << "</em>"_html;
  if (!s.site.tags.empty()) {
    h << " ";
    for (std::size_t i = 0; i < s.site.tags.size(); ++i) h << (i ? " [" : "[") << s.site.tags[i] << "]";
  }
  h << " <small>("_html << s.address << ")</small></label></li>"_html;
  return h;
}

Html indexed_item(const BrowsedSite& s) {
  Html h;
  h << "<li class=\"indexed\">"_html << s.site.title << " <small>("_html << s.address << ")</small> "_html
    << kEmDash << " already indexed</li>"_html;
  return h;
}

}  // namespace

std::string display_name(const std::string& name, const std::string& fallback) {
  return name.empty() ? fallback : name;
}

Html subscriptions_page(const std::vector<peers::Subscription>& subs, const Notice& notice,
                        const std::string& typed_hash) {
  constexpr std::string_view kMessageId = "subscriptions-message";
  const bool refused = notice.kind == Notice::Kind::kError && !notice.empty();
  Html h;
  h << "<h1>subscriptions</h1>"_html << notice_html(notice, kMessageId)
    << "<form method=\"post\" action=\"/subscriptions/add\">"_html << _csrf_field()
    << "<label for=\"dest-hash\">destination hash</label> <input type=\"text\" name=\"dest_hash\" id=\"dest-hash\" "
       "value=\""_html
    << typed_hash << "\" placeholder=\"destination hash\" size=\"40\""_html
    << (refused ? " aria-describedby=\""_html << kMessageId << "\""_html : Html())
    << "> <button type=\"submit\">subscribe</button></form>"
       "<p><small>or <a href=\"/add?type=subscribe\">subscribe to an instance</a></small></p><hr>"_html;
  if (!subs.empty()) {
    for (const auto& sub : subs) h << card(sub);
    h << "<form method=\"post\" action=\"/subscriptions/syncall\">"_html << _csrf_field()
      << "<button type=\"submit\">sync all</button></form>"_html;
  }
  h << "<br><a href=\"/\">back</a>"_html;
  return h;
}

Html browse_page(const BrowsePage& page) {
  const peers::Subscription& sub = page.sub;
  Html h;
  h << "<h1>browsing: "_html << display_name(sub.name, sub.dest_hash) << "</h1><p>"_html << page.available
    << " site(s) available, " << page.fresh.size()
    << " new</p><form method=\"post\" action=\"/subscriptions/pick\">"_html << _csrf_field()
    << "<input type=\"hidden\" name=\"sub_id\" value=\""_html << sub.id << "\"><ul>"_html;
  for (const auto& s : page.fresh) h << fresh_item(s);
  h << "</ul>"_html;
  if (!page.fresh.empty()) {
    h << "<button type=\"submit\">import selected</button> "
         "<button type=\"submit\" name=\"import_all\" value=\"1\">import all new</button>"_html;
  }
  h << "</form><h3>already indexed</h3><ul>"_html;
  for (const auto& s : page.indexed) h << indexed_item(s);
  h << "</ul><a href=\"/subscriptions\">back</a>"_html;
  return h;
}

}  // namespace wrenlet::web::views
