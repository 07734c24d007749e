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

namespace wrenlet::web {

namespace {

// A public map of the mesh's nodes, for finding another transport node.
constexpr std::string_view kNodeMapUrl = "https://rmap.world";

constexpr std::string_view kSavedMessage = "Saved. Restart Wrenlet for mesh network changes to take effect.";
constexpr std::string_view kBadPortMessage = "Port must be a number from 1 to 65535.";
constexpr std::string_view kBadHostMessage = "Host must not contain spaces or control characters.";
constexpr std::string_view kOneMarkerMessage = "Pages show their content at the first {{content}} only.";
constexpr std::string_view kDownloadingMessage =
    "Downloading the semantic search model in the background; searches use keywords until it is ready. "
    "<a href=\"/reindex\">manage semantic index</a> shows its progress.";

std::string checked(bool on) { return on ? " checked" : ""; }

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
std::string start_model_download() {
  if (semantic::model_files_present()) return "";
  const bool started = semantic::start_model_worker();
  if (!started && semantic::model_failed_recently()) {
    auto failure = semantic::last_model_failure();
    return " The semantic search model could not be downloaded: " + esc(failure ? failure->what : "") +
           " It is tried again a few minutes after the failure.";
  }
  return " " + std::string(kDownloadingMessage);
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

// The host goes into a line of the mesh configuration file: a blank or a control character inside
// it would end or split the value there.
bool valid_host(std::string_view host) {
  if (to_valid_utf8(host) != host) return false;
  if (text::unicode_split(host).size() != 1) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    auto c = static_cast<unsigned char>(host[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // C1 controls, U+0080 to U+009F.
    if (c == 0xc2 && i + 1 < host.size() && static_cast<unsigned char>(host[i + 1]) <= 0x9f) return false;
  }
  return true;
}

}  // namespace

ResponseData handle_style_form(const std::string& message) {
  const std::string site_name = storage::get_site_name();
  const bool semantic = storage::semantic_search_enabled();
  const bool reranker = storage::reranker_enabled();
  std::string tmpl = storage::custom_template();
  if (tmpl.empty()) tmpl = DEFAULT_TEMPLATE;

  std::string html =
      "<h1>customize</h1>"
      "<h2>name your search engine</h2>"
      "<form method=\"post\" action=\"/style\">" + _csrf_field().str() +
      "<input type=\"text\" name=\"site_name\" value=\"" + esc(site_name) +
      "\" placeholder=\"wrenlet\" size=\"30\"><br><br>"
      "<h2>sharing</h2>"
      "<label><input type=\"checkbox\" name=\"sharing_enabled\" value=\"1\"" +
      checked(storage::sharing_enabled()) +
      "> share your site list publicly at /api/sites</label><br><br>"
      "<h2>mesh network</h2>"
      "<p>Connect to a Reticulum transport node to reach other peers.</p>"
      "<small>Default: " + esc(storage::DEFAULT_TRANSPORT_HOST) + ":" +
      std::to_string(storage::DEFAULT_TRANSPORT_PORT) + "</small><br>"
      "<input type=\"text\" name=\"transport_host\" value=\"" +
      esc(storage::transport_host()) +
      "\" placeholder=\"hostname\" size=\"30\"> "
      "<input type=\"text\" name=\"transport_port\" value=\"" +
      esc(storage::get_setting(storage::kTransportPort)) +
      "\" placeholder=\"port\" size=\"6\"><br>"
      "<p><a href=\"" + std::string(kNodeMapUrl) +
      "\" target=\"_blank\" rel=\"noreferrer noopener\">discover more nodes</a></p><br>"
      "<h2>search</h2><h3>ai</h3>"
      "<label><input type=\"checkbox\" name=\"semantic_search\" value=\"1\"" + checked(semantic) +
      " onchange=\"var d=!this.checked;document.getElementById('reranker').disabled=d;"
      "document.getElementById('ai-extras').style.opacity=d?'0.4':'1'\">"
      " semantic search (similarity matching)</label><br>"
      "<small>Needs ONNX Runtime, the tokenizer library and hnswlib. Downloads ~30MB of models on first use."
      "</small><br><br>"
      "<div id=\"ai-extras\"" + std::string(semantic ? "" : " style=\"opacity:0.4\"") + ">"
      "<label><input type=\"checkbox\" id=\"reranker\" name=\"use_reranker\" value=\"1\"" + checked(reranker) +
      (semantic ? "" : " disabled") + "> cross-encoder reranking (more accurate)</label><br>"
      "<small>Uses a 22MB model. Adds ~50ms per search. Disable for faster results.</small><br><br>"
      "<a href=\"/reindex\">manage semantic index</a><br><br>"
      "</div>"
      "<h2>custom html</h2>"
      "<p>Edit the full page template. Use <code>{{content}}</code> where page content should appear.</p>"
      "<textarea name=\"template\" rows=\"20\" cols=\"60\">" + esc(tmpl) + "</textarea><br><br>"
      "<button type=\"submit\">save</button>"
      "</form>"
      "<h2>bookmarklet</h2>"
      "<p>Drag this link to your bookmarks bar. Click it on any page to index it instantly.</p>"
      "<p><a href=\"" + esc(bookmarklet_href()) + "\">+ save to " + esc(site_name) + "</a></p>"
      "<h2>reset</h2>"
      "<form method=\"post\" action=\"/style/reset\">" + _csrf_field().str() +
      "<button type=\"submit\">reset template to default</button></form>"
      "<p>" + message + "</p>"
      "<a href=\"/\">back</a>";
  // The settings page keeps the built-in frame, so a broken template can always be repaired here.
  return _respond(html, 200, /*use_default=*/true);
}

ResponseData handle_style_submit(const FormFields& body) {
  const std::string tmpl = normalise_line_ends(first_value(body, "template", ""));
  const std::string name = text::unicode_trim(first_value(body, "site_name", "wrenlet"));
  auto flag = [&](std::string_view field) { return std::string(body.count(std::string(field)) ? "1" : "0"); };
  const std::string host = text::unicode_trim(first_value(body, "transport_host", ""));
  const std::string port = text::unicode_trim(first_value(body, "transport_port", ""));

  if (tmpl.size() > kMaxTemplateBytes) {
    return handle_style_form("Not saved: the template holds " + std::to_string(tmpl.size()) +
                             " bytes, and a template may hold at most " + std::to_string(kMaxTemplateBytes) +
                             " bytes (" + std::to_string(kMaxTemplateBytes / 1024) + " KiB).");
  }
  // One transaction: a page drawn meanwhile shows the settings before the save or after it.
  std::vector<std::pair<storage::Setting, std::string>> values = {
      {storage::kCustomTemplate, strip(tmpl) == strip(DEFAULT_TEMPLATE) ? std::string() : tmpl},
      {storage::kSiteName, name.empty() ? "wrenlet" : name},
      {storage::kSharingEnabled, flag("sharing_enabled")},
      {storage::kSemanticSearch, flag("semantic_search")},
      {storage::kUseReranker, flag("use_reranker")},
  };
  std::string message(kSavedMessage);
  if (!host.empty()) {
    if (valid_host(host)) {
      values.emplace_back(storage::kTransportHost, host);
    } else {
      message += " " + std::string(kBadHostMessage);
    }
  }
  if (!port.empty()) {
    if (auto number = storage::port_number(port)) {
      values.emplace_back(storage::kTransportPort, std::to_string(*number));
    } else {
      message += " " + std::string(kBadPortMessage);
    }
  }
  storage::set_settings(values);
  const auto marker = tmpl.find(CONTENT_MARKER);
  if (marker != std::string::npos && tmpl.find(CONTENT_MARKER, marker + 1) != std::string::npos) {
    message += " " + std::string(kOneMarkerMessage);
  }
  if (flag("semantic_search") == "1") message += start_model_download();
  return handle_style_form(message);
}

}  // namespace wrenlet::web
