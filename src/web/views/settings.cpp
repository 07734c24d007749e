// The settings page's markup.
#include "web/views/settings.h"

#include <string_view>

#include "storage/settings.h"
#include "web/scripts.h"

namespace wrenlet::web {

namespace {

// A public map of the mesh's nodes, for finding another transport node.
constexpr std::string_view kNodeMapUrl = "https://rmap.world";

// The id of the refusal notice. settings_view gives it to the notice and refused_field names it in
// aria-describedby, so both must keep using this one constant or the field loses its link to the
// message.
constexpr std::string_view kRefusalId = "settings-refusal";

// The attribute brings its own leading space, so it can directly follow the closing quote of the
// one before it.
Html checked(bool on) { return on ? " checked"_html : Html(); }

// The three sharing choices, as radio buttons of one field.
Html sharing_choices(storage::SharingMode mode) {
  // mode is compared with the current setting, value is what the form posts, and label is what the
  // reader sees.
  struct Choice {
    storage::SharingMode mode;
    std::string_view value;
    std::string_view label;
  };
  // The posted values come from the storage constants, so the form and the settings code keep to
  // one spelling.
  static constexpr Choice kChoices[] = {
      {storage::SharingMode::kOff, storage::SHARING_OFF, "off: nobody gets your site list"},
      {storage::SharingMode::kFriends, storage::SHARING_FRIENDS,
       "friends only: the identities on your friends list (on the subscriptions page), over the mesh"},
      {storage::SharingMode::kEveryone, storage::SHARING_EVERYONE,
       "everyone: share your site list publicly at /api/sites and over the mesh"},
  };
  Html h;
  h << "<fieldset><legend>share your site list with</legend>"_html;
  // The radios share the setting's key as their name, which lets the browser keep just one
  // selected. With mode kFriends the second comparison holds, and that button alone gets the
  // checked attribute.
  for (const auto& choice : kChoices) {
    h << "<label><input type=\"radio\" name=\""_html << storage::kSharingEnabled.key << "\" value=\""_html
      << choice.value << "\""_html << checked(mode == choice.mode) << "> "_html << choice.label << "</label><br>"_html;
  }
  h << "</fieldset><br>"_html;
  return h;
}

// The attributes that mark a field as refused and point to the refusal's text.
Html refused_field(bool refused) {
  // An empty result lets the caller insert this in the tag without a condition of its own.
  if (!refused) return {};
  // The text starts with a space and ends after a quote, so it fits between the field's last
  // attribute and the closing bracket.
  return " aria-invalid=\"true\" aria-describedby=\""_html << kRefusalId << "\""_html;
}

}  // namespace

// One form runs from the engine's name to the save button, so a save posts the sections between
// them together. Reset is a second form after it, because HTML forms cannot nest. Stored values go
// in as plain strings and are escaped, which keeps a quote in the name or a closing textarea tag
// in the template from ending its field early.
Html settings_view(const SettingsPage& page) {
  // The same token field goes into both the save form and the reset form.
  const Html& csrf = page.csrf_field;
  Html h;
  // The refusal gets the id that the host and port fields refer to. While semantic search is off
  // the reranker box is drawn disabled, and browsers leave disabled boxes out of a post, just as
  // they do unchecked ones.
  h << "<h1>customize</h1>"_html << notice_html(page.refusal, kRefusalId) << notice_html(page.message)
    << "<h2>name your search engine</h2>"
       "<form method=\"post\" action=\"/style\">"_html
    << csrf << "<label for=\"site-name\">name</label> <input type=\"text\" name=\"site_name\" value=\""_html
    << page.site_name << "\" id=\"site-name\" placeholder=\"wrenlet\" size=\"30\"><br><br>"
       "<h2>sharing</h2>"_html
    << sharing_choices(page.sharing)
    << "<h2>mesh network</h2>"
       "<p>Connect to a Reticulum transport node to reach other peers.</p>"
       "<small>Default: "_html
    << storage::DEFAULT_TRANSPORT_HOST << ":"_html << storage::DEFAULT_TRANSPORT_PORT
    << "</small><br>"
       "<label for=\"transport-host\">host</label> <input type=\"text\" name=\"transport_host\" value=\""_html
    << page.transport_host << "\" id=\"transport-host\" placeholder=\"hostname\" size=\"30\""_html
    << refused_field(page.host_refused)
    << "> <label for=\"transport-port\">port</label> <input type=\"text\" name=\"transport_port\" value=\""_html
    << page.transport_port << "\" id=\"transport-port\" placeholder=\"port\" size=\"6\""_html
    << refused_field(page.port_refused)
    << "><br><p class=\"actions\"><a href=\""_html
    << kNodeMapUrl
    << "\" target=\"_blank\" rel=\"noreferrer noopener\">discover more nodes</a></p><br>"
       "<h2>search</h2><h3>ai</h3>"
       "<label><input type=\"checkbox\" name=\"semantic_search\" value=\"1\""_html
    << checked(page.semantic)
    << "> semantic search (similarity matching)</label><br>"
       "<small>Needs ONNX Runtime, the tokenizer library and hnswlib. Downloads ~30MB of models on first use."
       "</small><br><br>"
       "<div id=\"ai-extras\""_html
    << (page.semantic ? Html() : " class=\"dimmed\""_html)
    << ">"
       "<label><input type=\"checkbox\" id=\"reranker\" name=\"use_reranker\" value=\"1\""_html
    << checked(page.reranker) << (page.semantic ? Html() : " disabled"_html)
    << "> cross-encoder reranking (more accurate)</label><br>"
       "<small>Uses a 22MB model. Adds ~50ms per search. Disable for faster results.</small><br><br>"
       "<a href=\"/reindex\">manage semantic index</a><br><br>"
       "</div>"
       "<h2>link check</h2>"
       "<label><input type=\"checkbox\" name=\"link_check\" value=\"1\""_html
    << checked(page.link_check)
    << "> check saved addresses in the background</label><br>"
       "<small>Asks each saved address at most once a week, one request per site at a time with a pause between "
       "requests to the same site. Pages whose address answers 404 or 410, or no longer resolves, are marked broken "
       "(never deleted); the library can list them.</small><br><br>"
       "<h2>custom html</h2>"
       "<p>Edit the full page template. Use <code>{{content}}</code> where page content should appear.</p>"
       "<label for=\"template\">page template</label><br>"
       "<textarea name=\"template\" id=\"template\" rows=\"20\" cols=\"60\">"_html
    << page.template_text
    << "</textarea><br><br>"
       "<button type=\"submit\">save</button>"
       "</form>"_html
    << scripts::kSemanticToggle.element()
    << "<h2>bookmarklet</h2>"
       "<p>Drag this link to your bookmarks bar. Click it on any page to index it instantly.</p>"
       "<p><a href=\""_html
    << page.bookmarklet_href << "\">+ save to "_html << page.site_name
    << "</a></p>"
       "<h2>reset</h2>"
       "<form method=\"post\" action=\"/style/reset\">"_html
    << csrf
    << "<button type=\"submit\">reset template to default</button></form><a href=\"/\">back</a>"_html;
  return h;
}

}  // namespace wrenlet::web
