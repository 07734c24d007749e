// Subscriptions: subscribing to other instances by destination hash, syncing their lists,
// browsing a list beside the own library, importing chosen sites, and the auto-sync mark that
// "sync all" follows. The pages are drawn by web/views/subscriptions; addresses are shown in
// normal form.
#include <charconv>
#include <set>

#include <chrono>

#include "peers/mesh_client.h"
#include "peers/subscriptions.h"
#include "storage/friends.h"
#include "storage/settings.h"
#include "text/unicode.h"
#include "web/handlers.h"
#include "web/views/subscriptions.h"

namespace wrenlet::web {

namespace {

// The message for a list beyond a whole-list bound: nothing of it was stored.
std::string refused_list(const peers::ListBoundError& e) {
  return "The site list of that instance was refused: " + e.reason() + ". Nothing was stored.";
}

ResponseData browse_page(const peers::Subscription& sub, const std::vector<peers::RemoteSite>& sites) {
  auto own = peers::own_page_urls();
  const std::set<std::string> local(own.begin(), own.end());
  views::BrowsePage page{sub, sites.size(), {}, {}};
  for (const auto& site : sites) {
    // Compared and shown in normal form: the own pages are stored that way, and a peer's
    // spelling of an address is not to be trusted.
    std::string address = peers::peer_address(site.url);
    auto& list = local.count(address) ? page.indexed : page.fresh;
    list.push_back({site, std::move(address)});
  }
  return _respond(views::browse_page(page), sub.name.empty() ? "sites" : sub.name);
}

// What the page shows while the peer awaits its owner's approval: a notice, not a failure, since
// the subscription stays and the next sync after the approval is served.
Notice awaiting_approval(const peers::FriendsOnlyError& e) { return Notice::ok(e.what()); }

// The page with the subscriptions and the friends lists as stored; typed_friend and friend_refused
// show a pasted identity hash that was refused.
ResponseData subscriptions_page(const Notice& notice, const std::string& typed_hash = "",
                                const std::string& typed_friend = "", bool friend_refused = false) {
  views::FriendsSection friends{storage::sharing_mode(), storage::list_asking(), storage::list_friends(),
                                typed_friend, friend_refused};
  return _respond(views::subscriptions_page(peers::list_subscriptions(), notice, typed_hash, friends),
                  "subscriptions");
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The identity hash a form sent, as kept: trimmed, without the angle brackets the mesh tools print
// around hashes, in lowercase; empty when it is not 32 hex digits.
std::string sent_identity_hash(const FormFields& body) {
  std::string hash = peers::typed_dest_hash(first_value(body, "identity_hash"));
  for (char& c : hash)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return storage::is_identity_hash(hash) ? hash : "";
}

std::optional<long long> whole_number(const std::string& text) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

ResponseData handle_subscriptions(const Notice& notice) { return subscriptions_page(notice); }

ResponseData handle_subscription_add(const FormFields& body) {
  const std::string typed = first_value(body, "dest_hash");
  // A refusal shows the hash as typed again, to be corrected or tried once more.
  auto refused = [&](std::string_view msg) { return subscriptions_page(Notice::error(msg), typed); };
  const std::string hash = peers::typed_dest_hash(typed);
  if (!peers::has_hash_length(hash)) return refused("Enter a valid 32-character destination hash.");
  if (!peers::is_hex_text(hash)) return refused("Invalid destination hash (must be hex).");
  try {
    peers::Subscription sub = peers::subscribe(hash);
    return handle_subscriptions(Notice::ok("Subscribed to " + views::display_name(sub.name, sub.dest_hash) + "."));
  } catch (const peers::FriendsOnlyError& e) {
    return handle_subscriptions(awaiting_approval(e));
  } catch (const peers::SharingDisabledError&) {
    return refused("That instance has sharing disabled.");
  } catch (const peers::ListBoundError& e) {
    return refused(refused_list(e));
  } catch (const peers::FetchError&) {
    return refused("Could not reach that instance.");
  }
}

ResponseData handle_subscription_browse(long long id) {
  auto sub = peers::find_subscription(id);
  if (!sub) return _error(404);
  auto sites = peers::stored_sites(id);
  if (sites.empty()) {
    try {
      sites = peers::live_sites(sub->dest_hash).sites;
    } catch (const peers::FriendsOnlyError& e) {
      return handle_subscriptions(awaiting_approval(e));
    } catch (const peers::SharingDisabledError&) {
      return handle_subscriptions(Notice::error("That instance has sharing disabled."));
    } catch (const peers::ListBoundError& e) {
      return handle_subscriptions(Notice::error(refused_list(e)));
    } catch (const peers::FetchError&) {
      return handle_subscriptions(Notice::error("Could not fetch sites from that instance."));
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
  if (result.selected == 0) return handle_subscriptions(Notice::error("No sites selected."));
  return handle_subscriptions(Notice::ok("Imported " + std::to_string(result.imported) + " page(s). " +
                                         std::to_string(result.errors) + " error(s)."));
}

ResponseData handle_subscription_sync(long long id) {
  try {
    auto result = peers::sync_subscription(id);
    if (!result) return handle_subscriptions(Notice::error("Subscription not found."));
    std::string msg = "Synced " + std::to_string(result->stored) + " site(s) from " + result->name + ".";
    if (result->skipped > 0)
      msg += " Skipped " + std::to_string(result->skipped) + " unusable or oversized site(s).";
    return handle_subscriptions(Notice::ok(msg));
  } catch (const peers::FriendsOnlyError& e) {
    return handle_subscriptions(awaiting_approval(e));
  } catch (const peers::SharingDisabledError&) {
    return handle_subscriptions(Notice::error("That instance has sharing disabled."));
  } catch (const peers::ListBoundError& e) {
    return handle_subscriptions(Notice::error(refused_list(e)));
  } catch (const peers::FetchError&) {
    return handle_subscriptions(Notice::error("Could not sync with that instance."));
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
  if (marked == 0) return handle_subscriptions(Notice::error("No subscriptions have auto-sync enabled."));
  return handle_subscriptions(Notice::ok("Synced " + std::to_string(synced) + " subscription(s)."));
}

ResponseData handle_friend_add(const FormFields& body) {
  const std::string hash = sent_identity_hash(body);
  if (hash.empty()) {
    return subscriptions_page(Notice::error("An identity hash is exactly 32 hex characters (0-9, a-f); "
                                            "the about page of your friend's Wrenlet shows it."),
                              "", text::unicode_trim(first_value(body, "identity_hash")), true);
  }
  storage::add_friend(hash, now_seconds());
  return subscriptions_page(Notice::ok("Added " + hash + " to your friends list."));
}

ResponseData handle_friend_approve(const FormFields& body) {
  const std::string hash = sent_identity_hash(body);
  if (hash.empty()) return subscriptions_page(Notice::error("That is not an identity hash."));
  storage::add_friend(hash, now_seconds());
  return subscriptions_page(Notice::ok("Approved " + hash + ": it is on your friends list now."));
}

ResponseData handle_friend_ignore(const FormFields& body) {
  const std::string hash = sent_identity_hash(body);
  if (hash.empty() || !storage::ignore_asking(hash, now_seconds()))
    return subscriptions_page(Notice::error("That identity is not asking."));
  return subscriptions_page(Notice::ok("Ignored " + hash + ": its requests stay refused."));
}

ResponseData handle_friend_remove(const FormFields& body) {
  const std::string hash = sent_identity_hash(body);
  if (hash.empty() || !storage::remove_friend(hash))
    return subscriptions_page(Notice::error("That identity is not on your friends list."));
  return subscriptions_page(Notice::ok("Removed " + hash + " from your friends list."));
}

}  // namespace wrenlet::web
