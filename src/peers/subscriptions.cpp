#include "peers/subscriptions.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "acquisition/index_pipeline.h"
#include "acquisition/url.h"
#include "peers/mesh_client.h"
#include "semantic/bulk_embedding.h"
#include "semantic/deferred_embedding.h"
#include "semantic/vector_index.h"
#include "storage/db.h"
#include "storage/pages.h"
#include "storage/settings.h"
#include "storage/tags.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace wrenlet::peers {

namespace {

// The text of a member that must be text of at most max_bytes, repaired to valid UTF-8; nothing
// when it is not text or longer.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key, std::size_t max_bytes) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().size() > max_bytes)
    return std::nullopt;
  return text::repair_utf8(it->get_ref<const std::string&>());
}

// One entry of a peer's sites, or nothing when it is unusable.
std::optional<RemoteSite> check_site(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  RemoteSite site;
  auto url = text_member(entry, "url", MAX_ADDRESS_BYTES);
  auto title = text_member(entry, "title", MAX_TITLE_BYTES);
  if (!url || url->empty() || !title) return std::nullopt;
  site.url = std::move(*url);
  site.title = std::move(*title);
  if (auto note = entry.find("note"); note != entry.end() && !note->is_null()) {
    if (!note->is_string() || note->get_ref<const std::string&>().size() > MAX_NOTE_BYTES) return std::nullopt;
    site.note = text::repair_utf8(note->get_ref<const std::string&>());
  }
  if (auto tags = entry.find("tags"); tags != entry.end() && !tags->is_null()) {
    if (!tags->is_array() || tags->size() > MAX_TAGS_PER_SITE) return std::nullopt;
    for (const auto& tag : *tags) {
      if (!tag.is_string() || tag.get_ref<const std::string&>().size() > MAX_TAG_BYTES) return std::nullopt;
      // Stored joined with commas: a comma of the peer's own would split its tag in several.
      site.tags.push_back(storage::single_tag_piece(text::repair_utf8(tag.get_ref<const std::string&>())));
    }
  }
  return site;
}

std::string join_tags(const std::vector<std::string>& tags) {
  std::string joined;
  for (const auto& tag : tags) {
    if (!joined.empty()) joined += ",";
    joined += tag;
  }
  return joined;
}

std::vector<std::string> split_tags(const std::string& text) {
  std::vector<std::string> tags;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) tags.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return tags;
}

Subscription subscription_of(const storage::Row& row) {
  return {row.integer("id"), row.text("dest_hash"), row.text("name"), row.integer("auto_sync") == 1,
          row.text("last_sync")};
}

// Hands the memory freed during a fetch back to the system when the fetch ends, whatever its
// outcome. A list of tens of megabytes passes through buffers on the stack's threads and this one;
// the C library keeps freed memory in its arenas for reuse, and the process would otherwise stay
// that much larger until it ends.
struct ReleaseFreedMemory {
  ~ReleaseFreedMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
  }
};

bool is_web_address(std::string_view url) { return url.substr(0, 8) == "https://" || url.substr(0, 7) == "http://"; }

// The peer's list, checked. Whatever goes wrong on the way counts as a connection failure, so
// callers tell only the refusal apart from everything else.
CheckedSiteList fetch_checked(const std::string& dest_hash, const std::string& since) {
  try {
    return subscription_hooks().fetch(dest_hash, since);
  } catch (const FetchError&) {
    throw;
  } catch (const std::exception& e) {
    throw ConnectionError(e.what());
  }
}

// A row of remote_pages a sync wrote, with the entry of the list it now holds.
struct StoredSite {
  std::int64_t row_id;
  const RemoteSite* site;
};

// What a site's row becomes when its address is stored already: the peer's entry replaces it in
// place, so the row keeps its id (and its vectors' link to it).
constexpr std::string_view kUpsertConflict =
    " ON CONFLICT(subscription_id, url) DO UPDATE SET title = excluded.title, note = excluded.note, "
    "tags = excluded.tags";

// Every statement that writes a full-text table inside a transaction makes the table write out
// the terms it holds in memory first (the statement may need undoing alone), and writing them a
// site at a time costs several times the rest of a sync. So a list's rows are written through
// staging tables of this connection's own, each change by one statement.

// Deletes the subscription's rows whose addresses a full list no longer names.
void delete_unlisted(storage::Connection& db, std::int64_t id, const std::vector<std::string>& listed) {
  db.execute("CREATE TEMP TABLE IF NOT EXISTS listed_urls (url TEXT PRIMARY KEY)");
  db.execute("DELETE FROM temp.listed_urls");
  {
    storage::Statement add(db, "INSERT OR IGNORE INTO temp.listed_urls (url) VALUES (?)");
    for (const auto& url : listed) {
      add.bind({url});
      while (add.step()) {
      }
    }
  }
  db.execute("DELETE FROM remote_pages WHERE subscription_id = ? AND url NOT IN (SELECT url FROM temp.listed_urls)",
             {id});
  db.execute("DELETE FROM temp.listed_urls");
}

// Writes every site in one statement; a list may name an address twice, and its row then holds
// the later entry and counts once. Throws DatabaseError, with none of the sites written, when the
// store refuses any row.
std::vector<StoredSite> store_in_one_statement(storage::Connection& db, std::int64_t id,
                                               const std::vector<RemoteSite>& sites) {
  db.execute(
      "CREATE TEMP TABLE IF NOT EXISTS synced_sites "
      "(position INTEGER PRIMARY KEY, url TEXT, title TEXT, note TEXT, tags TEXT)");
  db.execute("DELETE FROM temp.synced_sites");
  std::unordered_map<std::string_view, const RemoteSite*> latest;  // by address
  {
    storage::Statement stage(db, "INSERT INTO temp.synced_sites (url, title, note, tags) VALUES (?, ?, ?, ?)");
    for (const auto& site : sites) {
      stage.bind({site.url, site.title, site.note, join_tags(site.tags)});
      while (stage.step()) {
      }
      latest[site.url] = &site;
    }
  }
  std::vector<StoredSite> stored;
  try {
    // In the list's order, so that of an address named twice the later entry is the one kept.
    storage::Statement upsert(db, std::string("INSERT INTO remote_pages (subscription_id, url, title, note, tags) "
                                              "SELECT ?, url, title, note, tags FROM temp.synced_sites "
                                              "WHERE true ORDER BY position") +
                                      std::string(kUpsertConflict) + " RETURNING id, url");
    upsert.bind({id});
    std::unordered_set<std::int64_t> seen;
    while (upsert.step()) {
      storage::Row row = upsert.row();
      if (seen.insert(row[0].integer()).second) stored.push_back({row[0].integer(), latest.at(row[1].text())});
    }
  } catch (const storage::DatabaseError&) {
    if (db.in_transaction()) db.execute("DELETE FROM temp.synced_sites");
    throw;
  }
  db.execute("DELETE FROM temp.synced_sites");
  return stored;
}

// Writes the sites one statement each, leaving out those the store refuses.
std::vector<StoredSite> store_one_by_one(storage::Connection& db, std::int64_t id,
                                         const std::vector<RemoteSite>& sites) {
  std::vector<StoredSite> stored;
  std::map<std::int64_t, std::size_t> stored_at;  // index in stored, by row
  // Each run of the statement is atomic by itself, so a site the store refuses undoes only its
  // own changes.
  storage::Statement upsert(db, "INSERT INTO remote_pages (subscription_id, url, title, note, tags) "
                                "VALUES (?, ?, ?, ?, ?)" +
                                    std::string(kUpsertConflict) + " RETURNING id");
  for (const auto& site : sites) {
    std::int64_t row_id = 0;
    try {
      upsert.bind({id, site.url, site.title, site.note, join_tags(site.tags)});
      // The row changes at the first step, which returns its id.
      if (!upsert.step()) continue;
      row_id = upsert.row()[0].integer();
      while (upsert.step()) {
      }
    } catch (const storage::DatabaseError&) {
      // Some failures (a full disk, say) end the whole transaction: nothing of this sync is left
      // to go on with.
      if (!db.in_transaction()) throw;
      continue;
    }
    auto [at, first] = stored_at.emplace(row_id, stored.size());
    if (first) stored.push_back({row_id, &site});
    else stored[at->second].site = &site;
  }
  return stored;
}

}  // namespace

SubscriptionHooks& subscription_hooks() {
  static SubscriptionHooks hooks{
      // A peer that shares with friends only shows its owner the name beside the identity.
      [](const std::string& dest_hash, const std::string& since) {
        return fetch_checked_sites(dest_hash, since, storage::get_site_name());
      },
      // The owner's interface waits on a sync; while the model is still being fetched, remote
      // pages go without vectors (a reindex gives them theirs). The sites' texts go to the model
      // together, in full batches.
      [](const std::vector<SyncedText>& sites, storage::Connection& db) {
        if (!semantic::model_if_ready()) return;
        std::vector<semantic::RemoteText> texts;
        texts.reserve(sites.size());
        for (const auto& site : sites) {
          texts.push_back({site.remote_page_id, semantic::remote_page_text(site.title, site.note)});
        }
        semantic::store_remote_embeddings_bulk(texts, db);
      },
  };
  return hooks;
}

CheckedSiteList check_site_list(const nlohmann::json& list) {
  if (!list.is_object()) throw ConnectionError("Remote returned no site list");
  CheckedSiteList checked;
  checked.name = text_member(list, "name", MAX_TITLE_BYTES);
  if (auto sites = list.find("sites"); sites != list.end() && !sites->is_null()) {
    if (!sites->is_array()) throw ConnectionError("Remote site list has no list of sites");
    if (sites->size() > MAX_SITES) throw ListBoundError("it lists more than " + std::to_string(MAX_SITES) + " sites");
    for (const auto& entry : *sites) {
      if (auto site = check_site(entry)) {
        checked.sites.push_back(std::move(*site));
      } else {
        ++checked.skipped;
      }
    }
  }
  // all_urls decides which stored rows are deleted, so a malformed one refuses the whole list.
  if (auto all = list.find("all_urls"); all != list.end()) {
    if (!all->is_array()) throw ConnectionError("Remote site list has a malformed all_urls");
    if (all->size() > MAX_SITES)
      throw ListBoundError("it lists more than " + std::to_string(MAX_SITES) + " addresses");
    std::vector<std::string> urls;
    urls.reserve(all->size());
    for (const auto& url : *all) {
      if (!url.is_string()) throw ConnectionError("Remote site list has a malformed all_urls");
      // No site with a longer address is stored, so leaving it out deletes nothing kept.
      if (url.get_ref<const std::string&>().size() > MAX_ADDRESS_BYTES) continue;
      urls.push_back(text::repair_utf8(url.get_ref<const std::string&>()));
    }
    checked.all_urls = std::move(urls);
  }
  return checked;
}

std::string typed_dest_hash(std::string_view typed) {
  std::string hash;
  for (char c : text::unicode_trim(typed))
    if (c != '<' && c != '>') hash.push_back(c);
  return hash;
}

bool has_hash_length(std::string_view hash) {
  // Characters, not bytes: 31 digits and one accented letter are a hash with a wrong character.
  return text::char_count(text::repair_utf8(hash)) == 32;
}

bool is_hex_text(std::string_view hash) {
  for (char c : hash) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::vector<Subscription> list_subscriptions() {
  auto db = storage::get_db();
  std::vector<Subscription> subs;
  for (const auto& row : db->query("SELECT id, dest_hash, name, auto_sync, last_sync FROM subscriptions ORDER BY id DESC"))
    subs.push_back(subscription_of(row));
  return subs;
}

std::int64_t count_subscriptions() {
  auto db = storage::get_db();
  return db->query_one("SELECT COUNT(*) AS n FROM subscriptions")->integer("n");
}

std::optional<Subscription> find_subscription(std::int64_t id) {
  auto db = storage::get_db();
  auto row = db->query_one("SELECT id, dest_hash, name, auto_sync, last_sync FROM subscriptions WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return subscription_of(*row);
}

Subscription subscribe(const std::string& dest_hash) {
  ReleaseFreedMemory release;  // declared first: runs once the fetched list is gone
  // No connection is held while the peer answers.
  CheckedSiteList list;
  try {
    list = fetch_checked(dest_hash, "");
  } catch (const FriendsOnlyError&) {
    // The peer's owner was told who asks: the subscription is kept, so that a sync after the
    // approval gets the list. It has no name until then (one already stored keeps its own).
    auto db = storage::get_db();
    db->execute("INSERT OR IGNORE INTO subscriptions (dest_hash, name) VALUES (?, '')", {dest_hash});
    db->commit();
    throw;
  }
  const std::string name = list.name.value_or("");
  auto db = storage::get_db();
  db->execute(
      "INSERT INTO subscriptions (dest_hash, name) VALUES (?, ?) "
      "ON CONFLICT(dest_hash) DO UPDATE SET name = excluded.name",
      {dest_hash, name});
  auto row = db->query_one("SELECT id, dest_hash, name, auto_sync, last_sync FROM subscriptions WHERE dest_hash = ?",
                           {dest_hash});
  db->commit();
  return subscription_of(*row);
}

std::optional<SyncResult> sync_subscription(std::int64_t id) {
  auto sub = find_subscription(id);
  if (!sub) return std::nullopt;
  std::string since = sub->last_sync;
  for (char& c : since)
    if (c == ' ') c = 'T';
  const bool full = since.empty();
  // The next delta starts from before this request: a page the peer changes while its answer is
  // on the way is then sent again next time rather than never.
  const std::string mark = acquisition::local_timestamp();
  // Declared before the list: runs once the list and the statements' memory are gone, after the
  // rows are written, so that writing them does not first have to fault the freed pages back in.
  ReleaseFreedMemory release;
  // Checked before a connection is taken: a refused list changes nothing.
  CheckedSiteList list = fetch_checked(sub->dest_hash, since);

  auto db = storage::get_db();
  // The subscription's own row first: it takes the write lock and tells whether the subscription
  // was removed while the fetch ran.
  db->execute("UPDATE subscriptions SET last_sync = ?, name = COALESCE(?, name) WHERE id = ?",
              {mark, list.name ? storage::Value(*list.name) : storage::Value(), id});
  if (db->changes() == 0) {
    db->rollback();
    return std::nullopt;
  }
  // A delta lists only changed pages; only the answer to a full request says what is gone.
  // A subscription with no rows yet (its first sync) has nothing to delete.
  if (full && list.all_urls &&
      db->query_one("SELECT EXISTS (SELECT 1 FROM remote_pages WHERE subscription_id = ?) AS any_rows", {id})
              ->integer("any_rows") == 1)
    delete_unlisted(*db, id, *list.all_urls);
  std::vector<StoredSite> stored;
  try {
    stored = store_in_one_statement(*db, id, list.sites);
  } catch (const storage::DatabaseError&) {
    // A row the store refuses fails the whole statement, and with it only that statement's
    // changes; the sites then go one at a time, so that the refused one alone is left out. Some
    // failures (a full disk, say) end the whole transaction: nothing is left to go on with.
    if (!db->in_transaction()) throw;
    stored = store_one_by_one(*db, id, list.sites);
  }
  const std::string name = db->query_one("SELECT name FROM subscriptions WHERE id = ?", {id})->text("name");
  db->commit();

  // Vectors come after the rows are committed: the write lock is not held during inference, and a
  // failed embedding cannot undo the sync.
  if (storage::semantic_search_enabled() && !stored.empty()) {
    std::vector<SyncedText> texts;
    texts.reserve(stored.size());
    for (const auto& s : stored) texts.push_back({s.row_id, s.site->title, s.site->note});
    try {
      subscription_hooks().embed(texts, *db);
    } catch (...) {
      // Groups written before the failure keep their vectors; the rest wait for a reindex.
      db->rollback();
    }
  }
  return SyncResult{stored.size(), list.skipped, name};
}

std::vector<RemoteSite> stored_sites(std::int64_t subscription_id) {
  auto db = storage::get_db();
  std::vector<RemoteSite> sites;
  for (const auto& row :
       db->query("SELECT url, title, note, tags FROM remote_pages WHERE subscription_id = ?", {subscription_id}))
    sites.push_back({row.text("url"), row.text("title"), row.text("note"), split_tags(row.text("tags"))});
  return sites;
}

CheckedSiteList live_sites(const std::string& dest_hash) {
  ReleaseFreedMemory release;
  return fetch_checked(dest_hash, "");
}

void toggle_auto_sync(std::int64_t id) {
  auto db = storage::get_db();
  db->execute("UPDATE subscriptions SET auto_sync = 1 - auto_sync WHERE id = ?", {id});
  db->commit();
}

void remove_subscription(std::int64_t id) {
  auto db = storage::get_db();
  db->execute("DELETE FROM remote_pages WHERE subscription_id = ?", {id});
  db->execute("DELETE FROM subscriptions WHERE id = ?", {id});
  db->commit();
}

std::string peer_address(std::string_view url) {
  try {
    return acquisition::clean_url(url);
  } catch (const std::exception&) {
    return std::string(url);
  }
}

std::vector<std::string> own_page_urls() {
  auto db = storage::get_db();
  std::vector<std::string> urls;
  for (const auto& row : db->query("SELECT url FROM pages")) urls.push_back(row.text("url"));
  return urls;
}

ImportResult import_sites(std::optional<std::int64_t> subscription_id, const std::vector<std::string>& urls,
                          bool import_all) {
  // The peer's tags by the normal form of the address, which is also what the browse page offers.
  std::vector<std::string> stored_order;
  std::unordered_map<std::string, std::string> tags_by_address;
  if (subscription_id) {
    auto db = storage::get_db();
    for (const auto& row : db->query("SELECT url, tags FROM remote_pages WHERE subscription_id = ?", {*subscription_id})) {
      std::string address = peer_address(row.text("url"));
      if (tags_by_address.emplace(address, row.text("tags")).second) stored_order.push_back(address);
    }
  }
  std::vector<std::string> addresses;
  if (import_all) {
    auto own = own_page_urls();
    std::set<std::string> local(own.begin(), own.end());
    for (const auto& address : stored_order)
      if (!local.count(address)) addresses.push_back(address);
  } else {
    addresses = urls;
  }

  ImportResult result;
  result.selected = addresses.size();
  for (const auto& address : addresses) {
    try {
      const std::string clean = acquisition::clean_url(address);
      if (!is_web_address(clean)) throw acquisition::UrlError("Not a web address: " + clean);
      // The vectors come from the background embedding, in groups across the imported pages.
      acquisition::index_url(clean, "", acquisition::FetchOptions{}, std::nullopt, acquisition::Vectors::kLater);
      auto tags = tags_by_address.find(clean);
      if (tags != tags_by_address.end() && !tags->second.empty()) {
        auto db = storage::get_db();
        if (auto page_id = storage::find_page_id(*db, clean)) {
          storage::_set_page_tags(*page_id, tags->second, *db);
          db->commit();
        }
      }
      ++result.imported;
    } catch (const std::exception&) {
      ++result.errors;
    }
  }
  return result;
}

}  // namespace wrenlet::peers
