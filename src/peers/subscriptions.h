// Subscriptions to other instances: the subscription rows, the peers' sites synced into
// remote_pages (a full list the first time, then changes since the last sync), and the import of
// chosen sites into the own library. A peer's list is outside input: every member is checked
// before anything of it is stored or shown.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/connection.h"

namespace wrenlet::peers {

struct Subscription {
  std::int64_t id = 0;
  std::string dest_hash;  // as typed, without angle brackets
  std::string name;       // the peer's site name, "" until known
  bool auto_sync = false;
  std::string last_sync;  // "" before the first sync
};

// One site of a peer: from its list, or as stored in remote_pages.
struct RemoteSite {
  std::string url;  // as the peer sent it
  std::string title;
  std::string note;
  std::vector<std::string> tags;
};

// A peer's list after its members were checked.
struct CheckedSiteList {
  std::optional<std::string> name;                   // absent when missing or not text
  std::vector<RemoteSite> sites;                     // the usable entries, in the peer's order
  std::size_t skipped = 0;                           // entries left out as unusable
  std::optional<std::vector<std::string>> all_urls;  // present only in a full list
};

// A synced site to embed: its row in remote_pages and its title and note.
struct SyncedText {
  std::int64_t remote_page_id;
  std::string_view title;
  std::string_view note;
};

// What subscriptions call out to; the program's defaults are fetch_checked_sites and
// store_remote_embeddings_bulk over all the sites of a sync at once (only once the model is
// loaded: a sync never waits for a download). Tests replace them to stand in for a peer or to
// watch the embedding step.
struct SubscriptionHooks {
  std::function<CheckedSiteList(const std::string& dest_hash, const std::string& since)> fetch;
  std::function<void(const std::vector<SyncedText>& sites, storage::Connection& db)> embed;
};

// The process-wide hooks. REQUIRES: replaced only before requests are served (tests).
SubscriptionHooks& subscription_hooks();

// Checks a peer's list: an object whose sites (if present) is an array of at most MAX_SITES
// entries and whose all_urls (if present) is an array of at most MAX_SITES texts; otherwise
// throws ConnectionError (ListBoundError for the counts). An entry that is not an object, lacks a
// non-empty text url or a text title, has a note that is not text or tags that are not an array
// of texts, or breaks a per-entry bound of mesh_client.h is skipped. Every text is repaired to
// valid UTF-8, and a comma inside a tag becomes a blank.
CheckedSiteList check_site_list(const nlohmann::json& list);

// The 32 characters of a typed destination hash: trimmed, then every "<" and ">" removed.
std::string typed_dest_hash(std::string_view typed);
// Whether a hash has exactly 32 characters, and whether they are all hex digits.
bool has_hash_length(std::string_view hash);
bool is_hex_text(std::string_view hash);

// Every subscription, newest first.
std::vector<Subscription> list_subscriptions();
std::optional<Subscription> find_subscription(std::int64_t id);
// Number of subscriptions.
std::int64_t count_subscriptions();

// Fetches the peer's full list and stores the subscription with the list's name (a hash already
// subscribed keeps its rows, auto_sync and last_sync; only its name is replaced). Returns the
// stored subscription. Throws the fetch's failures (SharingDisabledError, ConnectionError) with
// nothing stored, except for FriendsOnlyError: the peer awaits its owner's approval, and the
// subscription is stored (without a name) so that a sync after the approval gets the list.
Subscription subscribe(const std::string& dest_hash);

struct SyncResult {
  std::size_t stored = 0;   // distinct addresses stored or updated
  std::size_t skipped = 0;  // entries of the list left out as unusable or beyond a bound
  std::string name;         // the subscription's name after the sync
};
// Syncs a subscription: the full list at first, then the pages changed since the last sync. Rows
// are deleted only by a full list's all_urls. Sites and the subscription's name and last_sync are
// written in one transaction; vectors follow when semantic search is on. Returns nothing when the
// subscription does not exist (or is removed while the fetch runs). Throws the fetch's failures
// with nothing changed.
std::optional<SyncResult> sync_subscription(std::int64_t id);

// The subscription's stored sites (tags split at ","), in the store's order.
std::vector<RemoteSite> stored_sites(std::int64_t subscription_id);
// The peer's full list, fetched now and not stored. Throws the fetch's failures.
CheckedSiteList live_sites(const std::string& dest_hash);

// Flips auto_sync; an unknown id changes nothing.
void toggle_auto_sync(std::int64_t id);
// Deletes the subscription with its rows (and through them their full-text entries and vectors).
void remove_subscription(std::int64_t id);

// The normal form of an address from a peer, or the address as sent when it cannot be normalised.
std::string peer_address(std::string_view url);
// The normal forms of every own page's address.
std::vector<std::string> own_page_urls();

struct ImportResult {
  std::size_t selected = 0;  // addresses there were to import
  std::size_t imported = 0;
  std::size_t errors = 0;
};
// Fetches and indexes each address as an own page (no note), then gives it the subscription's
// stored tags for that address. With import_all the addresses are the subscription's stored
// sites that are not own pages yet, else `urls` in order. Addresses that are not http or https,
// and any failure on the way, count as errors; the others go on.
ImportResult import_sites(std::optional<std::int64_t> subscription_id, const std::vector<std::string>& urls,
                          bool import_all);

}  // namespace wrenlet::peers
