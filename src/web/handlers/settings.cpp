// The settings page ("customize"): the instance's name, sharing, the mesh transport node, semantic
// search and reranking, the link check, the page template, the bookmarklet, and the template reset.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acquisition/background_checks.h"
#include "semantic/deferred_embedding.h"
#include "semantic/embeddings.h"
#include "storage/settings.h"
#include "text/unicode.h"
#include "web/dispatch.h"
#include "web/handlers.h"
#include "web/templates.h"
#include "web/views/settings.h"

namespace wrenlet::web {

namespace {

constexpr std::string_view kSavedMessage = "Saved.";
constexpr std::string_view kSavedOthersMessage = "The other settings were saved.";
constexpr std::string_view kRestartMessage = "Restart Wrenlet for mesh network changes to take effect.";
constexpr std::string_view kOneMarkerMessage = "Pages show their content at the first {{content}} only.";

// The click runs on whatever page is open, so the gateway is named by an address that reaches
// this instance from anywhere on this machine; void() keeps the browser on that page.
std::string bookmarklet_href() {
  return "javascript:void(fetch('http://localhost:" + std::to_string(gateway_port()) +
         "/bookmark?url='+encodeURIComponent(location.href)+'&token=" + _get_bookmark_token() +
         "').then(function(r){return r.text()}).then(function(t){alert(t)},"
         "function(){alert('wrenlet not running')}))";
}

// Semantic search was just switched on: fetch the model now rather than on the first search or
// save, so that it is likely ready when it is first needed. Returns what the page should say.
Html start_model_download() {
  Html said;
  if (semantic::model_files_present()) return said;
  const bool started = semantic::start_model_worker();
  if (!started && semantic::model_failed_recently()) {
    auto failure = semantic::last_model_failure();
    said << " The semantic search model could not be downloaded: " << (failure ? failure->what : "")
         << " It is tried again a few minutes after the failure.";
    return said;
  }
  said << " Downloading the semantic search model in the background; searches use keywords until it is ready. "
          "<a href=\"/reindex\">manage semantic index</a> shows its progress."_html;
  return said;
}

// Every CR LF, then every lone CR, becomes LF.
std::string normalise_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

// Surrounding white space removed, as the template comparison wants it (ASCII white space:
// the template is HTML, where only that counts).
std::string_view strip(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The sharing choice a form sent. An older page's checkbox sent its field, whatever its value, only
// when ticked: a value other than the choices off and friends counts as everyone.
std::string sharing_choice(const FormFields& body) {
  const std::string key(storage::kSharingEnabled.key);
  if (!body.count(key)) return std::string(storage::SHARING_OFF);
  const std::string given = first_value(body, key, "");
  if (given == storage::SHARING_OFF || given == storage::SHARING_FRIENDS) return given;
  return std::string(storage::SHARING_EVERYONE);
}

// The settings as stored, for the page to show.
SettingsPage stored_settings() {
  SettingsPage page;
  page.site_name = storage::get_site_name();
  page.sharing = storage::sharing_mode();
  page.transport_host = storage::transport_host();
  page.transport_port = storage::get_setting(storage::kTransportPort);
  page.semantic = storage::semantic_search_enabled();
  page.reranker = storage::reranker_enabled();
  page.link_check = storage::link_check_enabled();
  page.template_text = storage::custom_template();
  if (page.template_text.empty()) page.template_text = DEFAULT_TEMPLATE;
  return page;
}

// page with what every page of it needs, framed.
ResponseData settings_page(SettingsPage page) {
  page.bookmarklet_href = bookmarklet_href();
  page.csrf_field = _csrf_field();
  // The settings page keeps the built-in frame, so a broken template can always be repaired here.
  return _respond(settings_view(page), "customize", 200, /*use_default=*/true);
}

}  // namespace

ResponseData handle_style_form(const std::string& message) {
  SettingsPage page = stored_settings();
  if (!message.empty()) page.message = Notice::ok(message);
  return settings_page(std::move(page));
}

ResponseData handle_style_submit(const FormFields& body) {
  const std::string tmpl = normalise_line_ends(first_value(body, "template", ""));
  auto given = [&](const storage::Setting& setting, std::string_view absent) {
    return storage::check_setting(setting, first_value(body, std::string(setting.key), std::string(absent)));
  };
  // A ticked box sends its field; an unticked one sends nothing.
  auto flag = [&](const storage::Setting& setting) {
    return storage::check_setting(setting, body.count(std::string(setting.key)) ? "1" : "0").value;
  };

  if (tmpl.size() > kMaxTemplateBytes) {
    // Nothing is stored: every field shows what was typed, to be corrected and sent again.
    SettingsPage page;
    page.site_name = first_value(body, std::string(storage::kSiteName.key));
    page.sharing = storage::sharing_mode_of(sharing_choice(body));
    page.transport_host = first_value(body, std::string(storage::kTransportHost.key));
    page.transport_port = first_value(body, std::string(storage::kTransportPort.key));
    page.semantic = body.count(std::string(storage::kSemanticSearch.key)) > 0;
    page.reranker = body.count(std::string(storage::kUseReranker.key)) > 0;
    page.link_check = body.count(std::string(storage::kLinkCheck.key)) > 0;
    page.template_text = tmpl;
    page.refusal = Notice::error("Not saved: the template holds " + std::to_string(tmpl.size()) +
                                 " bytes, and a template may hold at most " + std::to_string(kMaxTemplateBytes) +
                                 " bytes (" + std::to_string(kMaxTemplateBytes / 1024) + " KiB).");
    return settings_page(std::move(page));
  }
  const std::string semantic = flag(storage::kSemanticSearch);
  // One transaction: a page drawn meanwhile shows the settings before the save or after it.
  std::vector<std::pair<storage::Setting, std::string>> values = {
      {storage::kCustomTemplate, strip(tmpl) == strip(DEFAULT_TEMPLATE) ? std::string() : tmpl},
      {storage::kSiteName, given(storage::kSiteName, storage::kSiteName.absent).value},
      {storage::kSharingEnabled, storage::check_setting(storage::kSharingEnabled, sharing_choice(body)).value},
      {storage::kSemanticSearch, semantic},
      {storage::kUseReranker, flag(storage::kUseReranker)},
      {storage::kLinkCheck, flag(storage::kLinkCheck)},
  };
  // A refused host or port is not stored; the rest of the save goes ahead, and the refused field
  // shows what was typed so that it can be corrected.
  std::string refusals;
  std::vector<std::pair<const storage::Setting*, std::string>> refused;
  bool mesh_changed = false;
  // A blank host or port leaves the stored one as it is.
  for (const auto* setting : {&storage::kTransportHost, &storage::kTransportPort}) {
    const std::string typed = first_value(body, std::string(setting->key), "");
    if (text::unicode_trim(typed).empty()) continue;
    auto checked = given(*setting, "");
    if (!checked.ok()) {
      refusals += (refusals.empty() ? "" : " ") + checked.error;
      refused.emplace_back(setting, typed);
      continue;
    }
    mesh_changed = mesh_changed || checked.value != storage::get_setting(*setting);
    values.emplace_back(*setting, std::move(checked.value));
  }
  storage::set_settings(values);
  acquisition::wake_background_checks();  // a link check switched on starts now

  SettingsPage page = stored_settings();
  Html said;
  if (refused.empty()) {
    said << kSavedMessage;
  } else {
    page.refusal = Notice::error("Not saved: " + refusals);
    said << kSavedOthersMessage;
  }
  // The transport node is read only at start-up.
  if (mesh_changed) said << " " << kRestartMessage;
  for (auto& [setting, typed] : refused) {
    const bool host = setting == &storage::kTransportHost;
    (host ? page.host_refused : page.port_refused) = true;
    (host ? page.transport_host : page.transport_port) = std::move(typed);
  }
  const auto marker = tmpl.find(CONTENT_MARKER);
  if (marker != std::string::npos && tmpl.find(CONTENT_MARKER, marker + 1) != std::string::npos) {
    said << " " << kOneMarkerMessage;
  }
  if (semantic == "1") said << start_model_download();
  page.message = Notice::ok(std::move(said));
  return settings_page(std::move(page));
}

}  // namespace wrenlet::web
