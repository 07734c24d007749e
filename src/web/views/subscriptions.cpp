/*
 * Draws the subscriptions page and the browse page from data the caller has already gathered. The
 * first puts the notice and the subscribe form on top, then a card for each subscription, then the
 * friends section; the second lists one subscription's new sites inside an import form, with the
 * known ones below it. Controls that change something are POST forms carrying the field from
 * _csrf_field, while plain links just lead to other pages. A card button's address or a form's
 * hidden field tells the handler which subscription or identity is meant.
 */
#include "web/views/subscriptions.h"

#include <ctime>

#include "web/dispatch.h"

namespace wrenlet::web::views {

namespace {

// The dash as UTF-8 bytes. It is plain text, not markup, so it can stand in for a missing name as
// well as separate two pieces.
constexpr const char* kEmDash = "\xE2\x80\x94";

// Each button is a form of its own, so it must not be placed inside another form. The target is
// carried in action's path, and the token is the form's one hidden field.
Html post_button(const std::string& action, const char* label) {
  Html h;
  h << "<form method=\"post\" action=\""_html << action << "\" class=\"inline\">"_html << _csrf_field()
    << "<button type=\"submit\">"_html << label << "</button></form>"_html;
  return h;
}

// The auto-sync button is labelled with the present state, not with what pressing it will do. An
// empty name or sync time is replaced by a word.
Html card(const peers::Subscription& sub) {
  // The id as text, ready to be appended to the browse link and the three button addresses.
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

// Belongs inside browse_page's form: each ticked box posts its address as one more urls value. The
// address is the normalized one, not the one inside site.
Html fresh_item(const BrowsedSite& s) {
  Html h;
  h << "<li><label><input type=\"checkbox\" name=\"urls\" value=\""_html << s.address << "\"> "_html
    << s.site.title;
  if (!s.site.note.empty()) h << " " << kEmDash << " <em>"_html << s.site.note << "</em>"_html;
  if (!s.site.tags.empty()) {
    h << " ";
    // The first tag follows the space already written and later ones bring their own, so tags a
    // and b come out as "[a] [b]".
    for (std::size_t i = 0; i < s.site.tags.size(); ++i) h << (i ? " [" : "[") << s.site.tags[i] << "]";
  }
  h << " <small>("_html << s.address << ")</small></label></li>"_html;
  return h;
}

// seconds since the epoch as "2026-05-01 14:03 UTC".
std::string utc_minute(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char out[32];
  // The text takes 20 characters and a terminator, well within 32. gmtime_r returns null when the
  // year cannot be represented and strftime returns 0 when the text does not fit; either way a
  // question mark is shown.
  if (!gmtime_r(&t, &tm) || !std::strftime(out, sizeof out, "%Y-%m-%d %H:%M UTC", &tm)) return "?";
  return out;
}

// A button that posts identity_hash to action.
Html identity_button(const char* action, const std::string& identity_hash, const char* label) {
  // Unlike post_button, this sends its target in a hidden field, so the same address serves every
  // identity.
  Html h;
  h << "<form method=\"post\" action=\""_html << action << "\" class=\"inline\">"_html << _csrf_field()
    << "<input type=\"hidden\" name=\"identity_hash\" value=\""_html << identity_hash
    << "\"><button type=\"submit\">"_html << label << "</button></form>"_html;
  return h;
}

// message_id is the id of the notice at the top of the page, which the friend field refers to when
// its text was refused.
Html friends_section(const FriendsSection& f, std::string_view message_id) {
  Html h;
  h << "<h2>friends</h2>"_html;
  // The lists below are drawn in every mode; this note just says that they have no effect yet.
  if (f.sharing != storage::SharingMode::kFriends) {
    h << "<p>Sharing is not set to friends only (on the <a href=\"/style\">customize</a> page), so this "
         "list decides nothing yet.</p>"_html;
  }
  h << "<h3>asked to follow you</h3>"_html;
  if (f.asking.empty()) {
    h << "<p>No one has asked.</p>"_html;
  } else {
    h << "<div class=\"table-scroll\"><table><thead><tr><th scope=\"col\">identity hash</th>"
         "<th scope=\"col\">name</th><th scope=\"col\">first asked</th><th scope=\"col\">last asked</th>"
         "<th scope=\"col\">answer</th></tr></thead><tbody>"_html;
    // A peer without a name shows a dash. Approve and ignore are two separate forms that post the
    // same hash to different addresses.
    for (const auto& peer : f.asking) {
      h << "<tr><td><code>"_html << peer.identity_hash << "</code></td><td>"_html
        << (peer.name.empty() ? kEmDash : peer.name) << "</td><td>"_html << utc_minute(peer.first_asked)
        << "</td><td>"_html << utc_minute(peer.last_asked) << "</td><td>"_html
        << identity_button("/subscriptions/friends/approve", peer.identity_hash, "approve")
        << identity_button("/subscriptions/friends/ignore", peer.identity_hash, "ignore") << "</td></tr>"_html;
    }
    h << "</tbody></table></div>"_html;
  }
  h << "<h3>friends list</h3>"_html;
  if (f.friends.empty()) {
    h << "<p>No friends yet.</p>"_html;
  } else {
    h << "<ul>"_html;
    for (const auto& fr : f.friends) {
      h << "<li><code>"_html << fr.identity_hash << "</code> <small>added "_html << utc_minute(fr.added)
        << "</small> "_html << identity_button("/subscriptions/friends/remove", fr.identity_hash, "remove")
        << "</li>"_html;
    }
    h << "</ul>"_html;
  }
  // The typed text is put back so that a refused hash can be corrected instead of pasted again.
  h << "<form method=\"post\" action=\"/subscriptions/friends/add\">"_html << _csrf_field()
    << "<label for=\"friend-hash\">identity hash</label> <input type=\"text\" name=\"identity_hash\" "
       "id=\"friend-hash\" value=\""_html
    << f.typed_friend << "\" placeholder=\"identity hash from the friend's about page\" size=\"40\""_html
    << (f.friend_refused ? " aria-invalid=\"true\" aria-describedby=\""_html << message_id << "\""_html : Html())
    << "> <button type=\"submit\">add friend</button></form>"_html;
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
                        const std::string& typed_hash, const FriendsSection& friends) {
  constexpr std::string_view kMessageId = "subscriptions-message";
  // The page has one notice but two hash fields. An error describes the subscribe field unless the
  // friend field was the one refused, so the two never both claim it.
  const bool refused = notice.kind == Notice::Kind::kError && !notice.empty() && !friends.friend_refused;
  Html h;
  h << "<h1>subscriptions</h1>"_html << notice_html(notice, kMessageId)
    << "<form method=\"post\" action=\"/subscriptions/add\">"_html << _csrf_field()
    << "<label for=\"dest-hash\">destination hash</label> <input type=\"text\" name=\"dest_hash\" id=\"dest-hash\" "
       "value=\""_html
    << typed_hash << "\" placeholder=\"destination hash\" size=\"40\""_html
    << (refused ? " aria-describedby=\""_html << kMessageId << "\""_html : Html())
    << "> <button type=\"submit\">subscribe</button></form>"
       "<p><small>or <a href=\"/add?type=subscribe\">subscribe to an instance</a></small></p><hr>"_html;
  // Without subscriptions there is nothing to sync, so the sync all button goes away with the
  // cards.
  if (!subs.empty()) {
    for (const auto& sub : subs) h << card(sub);
    h << "<form method=\"post\" action=\"/subscriptions/syncall\">"_html << _csrf_field()
      << "<button type=\"submit\">sync all</button></form>"_html;
  }
  h << friends_section(friends, kMessageId) << "<br><a href=\"/\">back</a>"_html;
  return h;
}

// available is shown as the caller counted it, while the number of new sites is taken from the
// fresh list itself.
Html browse_page(const BrowsePage& page) {
  const peers::Subscription& sub = page.sub;
  Html h;
  h << "<h1>browsing: "_html << display_name(sub.name, sub.dest_hash) << "</h1><p>"_html << page.available
    << " site(s) available, " << page.fresh.size()
    << " new</p><form method=\"post\" action=\"/subscriptions/pick\">"_html << _csrf_field()
    << "<input type=\"hidden\" name=\"sub_id\" value=\""_html << sub.id << "\"><ul>"_html;
  for (const auto& s : page.fresh) h << fresh_item(s);
  h << "</ul>"_html;
  // Both buttons submit the same form. A browser sends import_all just when the second one is
  // pressed, and that is how the handler can tell them apart.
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
