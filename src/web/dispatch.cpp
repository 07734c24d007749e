#include "web/dispatch.h"

#include <openssl/crypto.h>

#include <atomic>
#include <charconv>

#include "peers/protocol.h"
#include "storage/db.h"
#include "storage/settings.h"
#include "web/assets.h"
#include "web/csrf.h"
#include "web/handlers.h"
#include "web/scripts.h"

namespace wrenlet::web {

namespace {

// Browser requests (gateway thread) and peers' requests (mesh threads) are dispatched at the
// same time, so the token in force belongs to the thread.
thread_local std::string t_csrf_token;

std::atomic<unsigned short> g_gateway_port{8080};
std::string g_program_version = "0.0.0";

// What every page's policy ends with.
constexpr std::string_view kPolicyEnd = "; frame-ancestors 'none'; form-action 'self'; base-uri 'self'";

// The policy of the program's own pages: of inline scripts only the ones of web/scripts.h run, and
// styles and images come from the program alone (the stylesheet and icon of web/assets.h).
const std::string& page_policy() {
  static const std::string policy = "default-src 'self'; script-src 'self' " + scripts::script_hashes() +
                                    "; style-src 'self'; img-src 'self' data:" + std::string(kPolicyEnd);
  return policy;
}

// The policy of a page in the owner's own template, whose inline scripts and styles (elements and
// attributes alike) keep working as the owner wrote them, as do images from anywhere. A hash in
// the list would make browsers ignore 'unsafe-inline', so there is none; the page's own scripts
// run by 'unsafe-inline' too.
const std::string& owner_frame_policy() {
  static const std::string policy =
      "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src * data:" +
      std::string(kPolicyEnd);
  return policy;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

ResponseData csrf_refusal() {
  return _respond("<h1>403 Forbidden</h1><p>Invalid or missing CSRF token.</p>"_html, "forbidden", 403);
}

// Runs handler(id) for a prefix route, or answers 400 when the rest of the path is no id.
template <typename Handler>
ResponseData with_id(std::string_view path, std::string_view prefix, Handler handler) {
  auto id = extract_id(path, prefix);
  if (!id) return _error(400);
  return handler(*id);
}

ResponseData route_get(const RequestData& d) {
  const std::string& p = d.path;
  if (p == "/") return handle_search(d.query);
  if (p == "/search/help") return handle_search_help();
  if (p == "/add") return handle_add_form(first_value(d.query, "type") == "subscribe" ? "subscribe" : "index");
  if (p == "/pages") return handle_pages(d.query);
  if (starts_with(p, "/edit/")) return with_id(p, "/edit/", [](long long id) { return handle_edit_form(id); });
  if (starts_with(p, "/delete/")) return with_id(p, "/delete/", handle_delete_confirm);
  if (starts_with(p, "/copy/")) return with_id(p, "/copy/", handle_saved_copy);
  if (p == "/bookmark") return handle_bookmark(d.query);
  if (p == "/style") return handle_style_form();
  if (p == "/about") return handle_about();
  if (p == "/opensearch.xml") return handle_opensearch(d.gateway_host);
  if (p == "/export") return handle_export(d.query);
  if (p == "/export/database") return handle_export_database();
  if (p == "/export/bookmarks") return handle_export_bookmarks();
  if (p == "/import") return handle_import_form();
  if (p == "/tags") return handle_tags();
  if (starts_with(p, "/tags/")) {
    std::string name = percent_decode(std::string_view(p).substr(6), /*plus_as_space=*/false);
    if (name.empty()) return _error(400);
    return handle_tag_browse(name, d.query);
  }
  if (p == "/reindex") return handle_reindex_form();
  if (p == peers::SITE_LIST_PATH) return handle_api_sites(d.query);
  if (p == "/subscriptions") return handle_subscriptions();
  if (starts_with(p, "/subscriptions/browse/")) return with_id(p, "/subscriptions/browse/", handle_subscription_browse);
  return _error(404);
}

ResponseData route_post(const RequestData& d) {
  if (!_check_csrf(d.body)) return csrf_refusal();
  const std::string& p = d.path;
  if (p == "/add") return handle_add_submit(d.body);
  if (p == "/pages/bulk") return handle_bulk_action(d.body);
  if (p == "/add/manual") return handle_add_manual_submit(d.body);
  if (starts_with(p, "/edit/")) return with_id(p, "/edit/", [&](long long id) { return handle_edit_submit(id, d.body); });
  if (starts_with(p, "/delete/")) return with_id(p, "/delete/", handle_delete);
  if (starts_with(p, "/fetch/")) return with_id(p, "/fetch/", handle_fetch_again);
  if (p == "/style") return handle_style_submit(d.body);
  if (p == "/style/reset") {
    storage::set_setting(storage::kCustomTemplate, "");
    return handle_style_form("Template reset to default.");
  }
  if (p == "/import") return handle_import_submit(d.body, d.uploads);
  if (p == "/import/cancel") return handle_import_cancel();
  if (p == "/reindex") return handle_reindex_submit(d.body);
  if (p == "/subscriptions/add") return handle_subscription_add(d.body);
  if (p == "/subscriptions/pick") return handle_subscription_pick(d.body);
  if (starts_with(p, "/subscriptions/sync/")) return with_id(p, "/subscriptions/sync/", handle_subscription_sync);
  if (starts_with(p, "/subscriptions/autosync/"))
    return with_id(p, "/subscriptions/autosync/", handle_subscription_autosync);
  if (starts_with(p, "/subscriptions/delete/")) return with_id(p, "/subscriptions/delete/", handle_subscription_delete);
  if (p == "/subscriptions/syncall") return handle_subscription_syncall();
  if (p == "/subscriptions/friends/add") return handle_friend_add(d.body);
  if (p == "/subscriptions/friends/approve") return handle_friend_approve(d.body);
  if (p == "/subscriptions/friends/ignore") return handle_friend_ignore(d.body);
  if (p == "/subscriptions/friends/remove") return handle_friend_remove(d.body);
  return _error(404);
}

}  // namespace

void set_gateway_port(unsigned short port) { g_gateway_port = port; }

void set_program_version(std::string version) { g_program_version = std::move(version); }

const std::string& program_version() { return g_program_version; }

unsigned short gateway_port() { return g_gateway_port; }

std::string new_csrf_token() { return make_csrf_token(csrf_secret()); }

bool is_own_csrf_token(std::string_view token) { return is_csrf_token_of(token, csrf_secret()); }

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string _get_csrf_token() { return t_csrf_token; }

Html _csrf_field() {
  Html h;
  h << "<input type=\"hidden\" name=\"_csrf\" value=\""_html << t_csrf_token << "\">"_html;
  return h;
}

bool _check_csrf(const FormFields& body) {
  std::string sent = first_value(body, "_csrf", "");
  if (sent.empty() || t_csrf_token.empty()) return false;
  return constant_time_equals(sent, t_csrf_token);
}

std::optional<long long> extract_id(std::string_view path, std::string_view prefix) {
  if (!starts_with(path, prefix)) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  long long id = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return id;
}

ResponseData _dispatch_inner(const RequestData& data) {
  if (data.method == "GET") return route_get(data);
  if (data.method == "POST") return route_post(data);
  return _error(404);
}

ResponseData dispatch_request(const RequestData& data) {
  // The stylesheet and icon are the same for everyone and kept by browsers: no token, no cookie.
  if (data.method == "GET") {
    if (auto file = assets::static_file(data.path)) {
      file->headers.set("X-Content-Type-Options", "nosniff");
      return std::move(*file);
    }
  }
  // One reading of the store's version for the whole page, however many settings it shows.
  storage::VersionPin pinned;
  // The first of the request's _csrf cookies that this instance made; a planted one is passed over.
  t_csrf_token.clear();
  if (auto cookies = data.cookies.find("_csrf"); cookies != data.cookies.end()) {
    for (const auto& value : cookies->second) {
      if (is_own_csrf_token(value)) {
        t_csrf_token = value;
        break;
      }
    }
  }
  if (t_csrf_token.empty()) t_csrf_token = new_csrf_token();

  ResponseData response = _dispatch_inner(data);

  response.headers.set("Set-Cookie", "_csrf=" + t_csrf_token + "; SameSite=Strict; HttpOnly; Path=/");
  response.headers.set("X-Frame-Options", "DENY");
  response.headers.set("X-Content-Type-Options", "nosniff");
  if (starts_with(response.content_type, "text/html")) {
    response.headers.set("Content-Security-Policy", response.owner_frame ? owner_frame_policy() : page_policy());
  }
  return response;
}

}  // namespace wrenlet::web
