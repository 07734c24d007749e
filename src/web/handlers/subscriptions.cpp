// Subscriptions: subscribing to other instances by destination hash, syncing their lists,
// browsing a list beside the own library, importing chosen sites, and the auto-sync mark that
// "sync all" follows. Every text from a peer is escaped here; addresses are shown in normal form.
#include <charconv>
#include <set>

#include "peers/mesh_client.h"
#include "peers/subscriptions.h"
#include "web/dispatch.h"
#include "web/handlers.h"

namespace wrenlet::web {

namespace {

constexpr const char* kEmDash = "\xE2\x80\x94";

std::string post_button(const std::string& action, const std::string& label) {
  return "<form method=\"post\" action=\"" + action + "\" style=\"display:inline\">" + _csrf_field() +
         "<button type=\"submit\">" + label + "</button></form>";
}

std::string card(const peers::Subscription& sub) {
  const std::string id = std::to_string(sub.id);
  return "<div style=\"border:1px solid #ccc;border-radius:6px;padding:8px;margin:8px 0\">"
         "<div><b>" + esc(sub.name.empty() ? "unknown" : sub.name) + "</b></div>"
         "<div><small>" + esc(sub.dest_hash) + "</small></div>"
         "<div style=\"font-size:smaller;color:grey\">last sync: " + esc(sub.last_sync.empty() ? "never" : sub.last_sync) +
         "</div>"
         "<div style=\"display:flex;flex-wrap:wrap;gap:6px;align-items:center\">"
         "<a href=\"/subscriptions/browse/" + id + "\">browse</a>" +
         post_button("/subscriptions/sync/" + id, "sync now") +
         post_button("/subscriptions/autosync/" + id, sub.auto_sync ? "auto-sync: on" : "auto-sync: off") +
         post_button("/subscriptions/delete/" + id, "remove") + "</div></div>";
}

// The message for a list beyond a whole-list bound: nothing of it was stored.
std::string refused_list(const peers::ListBoundError& e) {
  return "The site list of that instance was refused: " + esc(e.reason()) + ". Nothing was stored.";
}

std::string display_name(const std::string& name, const std::string& fallback) {
  return esc(name.empty() ? fallback : name);
}

std::string new_site_item(const peers::RemoteSite& site, const std::string& address) {
  std::string html = "<li><label><input type=\"checkbox\" name=\"urls\" value=\"" + esc(address) + "\"> " +
                     esc(site.title);
  if (!site.note.empty()) html += std::string(" ") + kEmDash + " <em>" + esc(site.note) + "</em>";
  if (!site.tags.empty()) {
    html += " ";
    for (std::size_t i = 0; i < site.tags.size(); ++i) html += (i ? " [" : "[") + esc(site.tags[i]) + "]";
  }
  return html + " <small>(" + esc(address) + ")</small></label></li>";
}

std::string indexed_site_item(const peers::RemoteSite& site, const std::string& address) {
  return "<li style=\"opacity:0.5\">" + esc(site.title) + " <small>(" + esc(address) + ")</small> " + kEmDash +
         " already indexed</li>";
}

ResponseData browse_page(const peers::Subscription& sub, const std::vector<peers::RemoteSite>& sites) {
  auto own = peers::own_page_urls();
  const std::set<std::string> local(own.begin(), own.end());
  std::string fresh, indexed;
  std::size_t new_count = 0;
  for (const auto& site : sites) {
    // Compared and shown in normal form: the own pages are stored that way, and a peer's
    // spelling of an address is not to be trusted.
    const std::string address = peers::peer_address(site.url);
    if (local.count(address)) {
      indexed += indexed_site_item(site, address);
    } else {
      fresh += new_site_item(site, address);
      ++new_count;
    }
  }
  std::string html = "<h1>browsing: " + display_name(sub.name, sub.dest_hash) + "</h1><p>" +
                     std::to_string(sites.size()) + " site(s) available, " + std::to_string(new_count) +
                     " new</p><form method=\"post\" action=\"/subscriptions/pick\">" + _csrf_field() +
                     "<input type=\"hidden\" name=\"sub_id\" value=\"" + std::to_string(sub.id) + "\"><ul>" + fresh +
                     "</ul>";
  if (new_count > 0)
    html += "<button type=\"submit\">import selected</button> "
            "<button type=\"submit\" name=\"import_all\" value=\"1\">import all new</button>";
  html += "</form><h3>already indexed</h3><ul>" + indexed + "</ul><a href=\"/subscriptions\">back</a>";
  return _respond(html);
}

std::optional<long long> whole_number(const std::string& text) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

ResponseData handle_subscriptions(const std::string& msg) {
  auto subs = peers::list_subscriptions();
  std::string html =
      "<h1>subscriptions</h1><form method=\"post\" action=\"/subscriptions/add\">" + _csrf_field() +
      "<input type=\"text\" name=\"dest_hash\" placeholder=\"destination hash\" size=\"40\"> "
      "<button type=\"submit\">subscribe</button></form>"
      "<p><small>or <a href=\"/add?type=subscribe\">subscribe to an instance</a></small></p>"
      "<p>" + msg + "</p><hr>";
  if (!subs.empty()) {
    for (const auto& sub : subs) html += card(sub);
    html += "<form method=\"post\" action=\"/subscriptions/syncall\">" + _csrf_field() +
            "<button type=\"submit\">sync all</button></form>";
  }
  html += "<br><a href=\"/\">back</a>";
  return _respond(html);
}

ResponseData handle_subscription_add(const FormFields& body) {
  const std::string hash = peers::typed_dest_hash(first_value(body, "dest_hash"));
  if (!peers::has_hash_length(hash)) return handle_subscriptions("Enter a valid 32-character destination hash.");
  if (!peers::is_hex_text(hash)) return handle_subscriptions("Invalid destination hash (must be hex).");
  try {
    peers::Subscription sub = peers::subscribe(hash);
    return handle_subscriptions("Subscribed to " + display_name(sub.name, sub.dest_hash) + ".");
  } catch (const peers::SharingDisabledError&) {
    return handle_subscriptions("That instance has sharing disabled.");
  } catch (const peers::ListBoundError& e) {
    return handle_subscriptions(refused_list(e));
  } catch (const peers::FetchError&) {
    return handle_subscriptions("Could not reach that instance.");
  }
}

ResponseData handle_subscription_browse(long long id) {
  auto sub = peers::find_subscription(id);
  if (!sub) return _error(404);
  auto sites = peers::stored_sites(id);
  if (sites.empty()) {
    try {
      sites = peers::live_sites(sub->dest_hash).sites;
    } catch (const peers::SharingDisabledError&) {
      return handle_subscriptions("That instance has sharing disabled.");
    } catch (const peers::ListBoundError& e) {
      return handle_subscriptions(refused_list(e));
    } catch (const peers::FetchError&) {
      return handle_subscriptions("Could not fetch sites from that instance.");
    }
  }
  return browse_page(*sub, sites);
}

ResponseData handle_subscription_pick(const FormFields& body) {
  const auto sub_id = whole_number(first_value(body, "sub_id"));
  const bool import_all = !first_value(body, "import_all").empty();
  std::vector<std::string> urls;
  if (auto it = body.find("urls"); it != body.end()) urls = it->second;
  peers::ImportResult result = peers::import_sites(sub_id, urls, import_all);
  if (result.selected == 0) return handle_subscriptions("No sites selected.");
  return handle_subscriptions("Imported " + std::to_string(result.imported) + " page(s). " +
                              std::to_string(result.errors) + " error(s).");
}

ResponseData handle_subscription_sync(long long id) {
  try {
    auto result = peers::sync_subscription(id);
    if (!result) return handle_subscriptions("Subscription not found.");
    std::string msg = "Synced " + std::to_string(result->stored) + " site(s) from " + esc(result->name) + ".";
    if (result->skipped > 0)
      msg += " Skipped " + std::to_string(result->skipped) + " unusable or oversized site(s).";
    return handle_subscriptions(msg);
  } catch (const peers::SharingDisabledError&) {
    return handle_subscriptions("That instance has sharing disabled.");
  } catch (const peers::ListBoundError& e) {
    return handle_subscriptions(refused_list(e));
  } catch (const peers::FetchError&) {
    return handle_subscriptions("Could not sync with that instance.");
  }
}

ResponseData handle_subscription_autosync(long long id) {
  peers::toggle_auto_sync(id);
  return _redirect("/subscriptions");
}

ResponseData handle_subscription_delete(long long id) {
  peers::remove_subscription(id);
  return _redirect("/subscriptions");
}

ResponseData handle_subscription_syncall() {
  std::size_t synced = 0, marked = 0;
  for (const auto& sub : peers::list_subscriptions()) {
    if (!sub.auto_sync) continue;
    ++marked;
    try {
      if (peers::sync_subscription(sub.id)) ++synced;
    } catch (const std::exception&) {
      // One unreachable peer does not hold up the others.
    }
  }
  if (marked == 0) return handle_subscriptions("No subscriptions have auto-sync enabled.");
  return handle_subscriptions("Synced " + std::to_string(synced) + " subscription(s).");
}

}  // namespace wrenlet::web
