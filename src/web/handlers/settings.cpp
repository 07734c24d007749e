// The settings page ("customize"): the instance's name, sharing, the mesh transport node, semantic
// search and reranking, the page template, the bookmarklet, and the template reset.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

constexpr std::string_view kSavedMessage = "Saved. Restart Wrenlet for mesh network changes to take effect.";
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

// The settings form as it was before this request: the page shown with message.
ResponseData settings_page(Html message) {
  SettingsPage page;
  page.site_name = storage::get_site_name();
  page.sharing = storage::sharing_enabled();
  page.transport_host = storage::transport_host();
  page.transport_port = storage::get_setting(storage::kTransportPort);
  page.semantic = storage::semantic_search_enabled();
  page.reranker = storage::reranker_enabled();
  page.template_text = storage::custom_template();
  if (page.template_text.empty()) page.template_text = DEFAULT_TEMPLATE;
  page.bookmarklet_href = bookmarklet_href();
  page.csrf_field = _csrf_field();
  page.message = std::move(message);
  // The settings page keeps the built-in frame, so a broken template can always be repaired here.
  return _respond(settings_view(page), "customize", 200, /*use_default=*/true);
}

}  // namespace

ResponseData handle_style_form(const std::string& message) { return settings_page(Html::text(message)); }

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
    return handle_style_form("Not saved: the template holds " + std::to_string(tmpl.size()) +
                             " bytes, and a template may hold at most " + std::to_string(kMaxTemplateBytes) +
                             " bytes (" + std::to_string(kMaxTemplateBytes / 1024) + " KiB).");
  }
  const std::string semantic = flag(storage::kSemanticSearch);
  // One transaction: a page drawn meanwhile shows the settings before the save or after it.
  std::vector<std::pair<storage::Setting, std::string>> values = {
      {storage::kCustomTemplate, strip(tmpl) == strip(DEFAULT_TEMPLATE) ? std::string() : tmpl},
      {storage::kSiteName, given(storage::kSiteName, storage::kSiteName.absent).value},
      {storage::kSharingEnabled, flag(storage::kSharingEnabled)},
      {storage::kSemanticSearch, semantic},
      {storage::kUseReranker, flag(storage::kUseReranker)},
  };
  Html message;
  message << kSavedMessage;
  // A blank host or port leaves the stored one as it is.
  for (const auto* setting : {&storage::kTransportHost, &storage::kTransportPort}) {
    if (text::unicode_trim(first_value(body, std::string(setting->key), "")).empty()) continue;
    auto checked = given(*setting, "");
    if (checked.ok()) {
      values.emplace_back(*setting, std::move(checked.value));
    } else {
      message << " " << checked.error;
    }
  }
  storage::set_settings(values);
  const auto marker = tmpl.find(CONTENT_MARKER);
  if (marker != std::string::npos && tmpl.find(CONTENT_MARKER, marker + 1) != std::string::npos) {
    message << " " << kOneMarkerMessage;
  }
  if (semantic == "1") message << start_model_download();
  return settings_page(std::move(message));
}

}  // namespace wrenlet::web
