#include "storage/db.h"

#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

#include "storage/settings.h"

namespace wrenlet::storage {

namespace {

constexpr int kPooledBusyTimeoutMs = 10000;
constexpr int kInitBusyTimeoutMs = 5000;

// Tables, full-text tables and triggers, in creation order. pages is created with seven
// columns; the upgrade steps add summary at once, so new and upgraded files end alike.
constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS pages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    url TEXT UNIQUE NOT NULL,
    title TEXT,
    body TEXT,
    note TEXT DEFAULT '',
    last_modified TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%S','now')),
    reticulum_dest TEXT DEFAULT ''
);
CREATE VIRTUAL TABLE IF NOT EXISTS pages_fts USING fts5(
    title, body, url, note, content=pages, content_rowid=id
);
CREATE TABLE IF NOT EXISTS links (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    page_id INTEGER NOT NULL,
    url TEXT NOT NULL,
    label TEXT,
    FOREIGN KEY (page_id) REFERENCES pages(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT
);
CREATE TABLE IF NOT EXISTS subscriptions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    dest_hash TEXT UNIQUE NOT NULL,
    name TEXT DEFAULT '',
    auto_sync INTEGER DEFAULT 0,
    last_sync TEXT DEFAULT ''
);
CREATE TABLE IF NOT EXISTS remote_pages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    subscription_id INTEGER NOT NULL,
    url TEXT NOT NULL,
    title TEXT,
    note TEXT DEFAULT '',
    tags TEXT DEFAULT '',
    FOREIGN KEY (subscription_id) REFERENCES subscriptions(id) ON DELETE CASCADE,
    UNIQUE(subscription_id, url)
);
CREATE VIRTUAL TABLE IF NOT EXISTS remote_pages_fts USING fts5(
    title, url, note, content=remote_pages, content_rowid=id
);
CREATE TABLE IF NOT EXISTS tags (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT UNIQUE NOT NULL
);
CREATE TABLE IF NOT EXISTS page_tags (
    page_id INTEGER NOT NULL,
    tag_id INTEGER NOT NULL,
    FOREIGN KEY (page_id) REFERENCES pages(id) ON DELETE CASCADE,
    FOREIGN KEY (tag_id) REFERENCES tags(id) ON DELETE CASCADE,
    PRIMARY KEY (page_id, tag_id)
);
CREATE TRIGGER IF NOT EXISTS pages_ai AFTER INSERT ON pages BEGIN
    INSERT INTO pages_fts(rowid, title, body, url, note)
    VALUES (new.id, new.title, new.body, new.url, new.note);
END;
CREATE TRIGGER IF NOT EXISTS pages_ad AFTER DELETE ON pages BEGIN
    INSERT INTO pages_fts(pages_fts, rowid, title, body, url, note)
    VALUES ('delete', old.id, old.title, old.body, old.url, old.note);
END;
CREATE TRIGGER IF NOT EXISTS pages_au AFTER UPDATE ON pages BEGIN
    INSERT INTO pages_fts(pages_fts, rowid, title, body, url, note)
    VALUES ('delete', old.id, old.title, old.body, old.url, old.note);
    INSERT INTO pages_fts(rowid, title, body, url, note)
    VALUES (new.id, new.title, new.body, new.url, new.note);
END;
CREATE TRIGGER IF NOT EXISTS remote_pages_ai AFTER INSERT ON remote_pages BEGIN
    INSERT INTO remote_pages_fts(rowid, title, url, note)
    VALUES (new.id, new.title, new.url, new.note);
END;
CREATE TRIGGER IF NOT EXISTS remote_pages_ad AFTER DELETE ON remote_pages BEGIN
    INSERT INTO remote_pages_fts(remote_pages_fts, rowid, title, url, note)
    VALUES ('delete', old.id, old.title, old.url, old.note);
END;
CREATE TRIGGER IF NOT EXISTS remote_pages_au AFTER UPDATE ON remote_pages BEGIN
    INSERT INTO remote_pages_fts(remote_pages_fts, rowid, title, url, note)
    VALUES ('delete', old.id, old.title, old.url, old.note);
    INSERT INTO remote_pages_fts(rowid, title, url, note)
    VALUES (new.id, new.title, new.url, new.note);
END;
)sql";

// Substring search over link labels for the search page's trusted sites, so a query does not read
// every stored link. Trigrams match any substring of three or more characters.
constexpr const char* kLinkLabels = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS links_fts USING fts5(
    label, content=links, content_rowid=id, tokenize='trigram'
);
CREATE TRIGGER IF NOT EXISTS links_ai AFTER INSERT ON links BEGIN
    INSERT INTO links_fts(rowid, label) VALUES (new.id, new.label);
END;
CREATE TRIGGER IF NOT EXISTS links_ad AFTER DELETE ON links BEGIN
    INSERT INTO links_fts(links_fts, rowid, label) VALUES ('delete', old.id, old.label);
END;
CREATE TRIGGER IF NOT EXISTS links_au AFTER UPDATE ON links BEGIN
    INSERT INTO links_fts(links_fts, rowid, label) VALUES ('delete', old.id, old.label);
    INSERT INTO links_fts(rowid, label) VALUES (new.id, new.label);
END;
)sql";

// Each distinct (address, label) pair of the links once, under the id of the first link that
// has it, with a trigram index of its own: a label found on thousands of pages that all point at
// the same few addresses is then read once per pair instead of once per link, and still in the
// order of the links. The triggers keep each pair under its first link as links come and go.
constexpr const char* kLinkPairs = R"sql(
CREATE INDEX IF NOT EXISTS idx_links_url_label ON links(url, label);
CREATE TABLE IF NOT EXISTS link_pairs (
    id INTEGER PRIMARY KEY,
    url TEXT NOT NULL,
    label TEXT NOT NULL,
    UNIQUE(url, label)
);
CREATE VIRTUAL TABLE IF NOT EXISTS link_pairs_fts USING fts5(
    label, content=link_pairs, content_rowid=id, tokenize='trigram'
);
CREATE TRIGGER IF NOT EXISTS link_pairs_ai AFTER INSERT ON link_pairs BEGIN
    INSERT INTO link_pairs_fts(rowid, label) VALUES (new.id, new.label);
END;
CREATE TRIGGER IF NOT EXISTS link_pairs_ad AFTER DELETE ON link_pairs BEGIN
    INSERT INTO link_pairs_fts(link_pairs_fts, rowid, label) VALUES ('delete', old.id, old.label);
END;
CREATE TRIGGER IF NOT EXISTS links_pair_ai AFTER INSERT ON links WHEN new.label IS NOT NULL BEGIN
    DELETE FROM link_pairs WHERE url = new.url AND label = new.label AND id > new.id;
    INSERT OR IGNORE INTO link_pairs(id, url, label) VALUES (new.id, new.url, new.label);
END;
CREATE TRIGGER IF NOT EXISTS links_pair_ad AFTER DELETE ON links WHEN old.label IS NOT NULL BEGIN
    DELETE FROM link_pairs WHERE id = old.id;
    INSERT OR IGNORE INTO link_pairs(id, url, label)
        SELECT min(id), old.url, old.label FROM links WHERE url = old.url AND label = old.label
        HAVING min(id) IS NOT NULL;
END;
CREATE TRIGGER IF NOT EXISTS links_pair_au AFTER UPDATE OF url, label ON links BEGIN
    DELETE FROM link_pairs WHERE id = old.id;
    INSERT OR IGNORE INTO link_pairs(id, url, label)
        SELECT min(id), old.url, old.label FROM links WHERE url = old.url AND label = old.label
        HAVING old.label IS NOT NULL AND min(id) IS NOT NULL;
    DELETE FROM link_pairs WHERE url = new.url AND label = new.label AND id > new.id;
    INSERT OR IGNORE INTO link_pairs(id, url, label)
        SELECT new.id, new.url, new.label WHERE new.label IS NOT NULL;
END;
)sql";

constexpr const char* kChunks = R"sql(
CREATE TABLE IF NOT EXISTS chunks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    page_id INTEGER,
    remote_page_id INTEGER,
    chunk_index INTEGER NOT NULL,
    chunk_text TEXT NOT NULL,
    embedding BLOB NOT NULL,
    FOREIGN KEY (page_id) REFERENCES pages(id) ON DELETE CASCADE,
    FOREIGN KEY (remote_page_id) REFERENCES remote_pages(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_chunks_page ON chunks(page_id);
CREATE INDEX IF NOT EXISTS idx_chunks_remote ON chunks(remote_page_id);
)sql";

std::vector<std::string> column_names(Connection& db, const std::string& table) {
  std::vector<std::string> names;
  // The table name is one of ours, never outside input; PRAGMA takes no parameters.
  for (const auto& row : db.query("PRAGMA table_info(" + table + ")")) names.push_back(row.text("name"));
  return names;
}

bool has(const std::vector<std::string>& names, const char* column) {
  return std::find(names.begin(), names.end(), column) != names.end();
}

// The store needs full-text search (FTS5), upsert and RENAME COLUMN; an SQLite without them
// is refused with a message that says so instead of failing later on some statement.
void require_sqlite_features(Connection& db) {
  if (sqlite3_libversion_number() < 3025000) {
    throw DatabaseError(std::string("SQLite ") + sqlite3_libversion() +
                            " is too old: Wrenlet needs SQLite 3.25 or newer (upsert, RENAME COLUMN)",
                        SQLITE_ERROR);
  }
  try {
    db.execute_script("CREATE VIRTUAL TABLE temp.wrenlet_fts5_probe USING fts5(x); DROP TABLE temp.wrenlet_fts5_probe;");
  } catch (const DatabaseError&) {
    throw DatabaseError("this SQLite library has no FTS5 full-text search, which Wrenlet needs", SQLITE_ERROR);
  }
}

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  throw std::runtime_error("cannot find the home directory: HOME is not set");
}

std::mutex g_pool_mutex;
// Handed out by store_version: every pool's numbers come from here, so a pool made after a
// reset never repeats one that something was kept under.
std::atomic<std::uint64_t> g_last_version{0};
std::unique_ptr<ConnectionPool> g_pool;

bool table_exists(Connection& db, const char* name) {
  return db.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {name}).has_value();
}

}  // namespace

std::filesystem::path data_dir() { return home_dir() / ".wrenlet"; }

std::filesystem::path database_path() { return data_dir() / "index.db"; }

void create_schema(Connection& db) {
  require_sqlite_features(db);
  bool had_pages_fts = table_exists(db, "pages_fts");
  bool had_remote_fts = table_exists(db, "remote_pages_fts");
  bool had_links_fts = table_exists(db, "links_fts");
  db.execute_script(kTables);
  db.execute_script(kLinkLabels);
  // A full-text table made next to rows that already exist starts out of step with them, and
  // the first update trigger on such a row would fail as a malformed index: fill it now.
  if (!had_pages_fts) db.execute_script("INSERT INTO pages_fts(pages_fts) VALUES ('rebuild')");
  if (!had_remote_fts) db.execute_script("INSERT INTO remote_pages_fts(remote_pages_fts) VALUES ('rebuild')");
  if (!had_links_fts) db.execute_script("INSERT INTO links_fts(links_fts) VALUES ('rebuild')");

  // Upgrade steps for files written by earlier versions, each recognised by a missing column.
  auto subscriptions = column_names(db, "subscriptions");
  if (has(subscriptions, "url") && !has(subscriptions, "dest_hash")) {
    db.execute_script("ALTER TABLE subscriptions RENAME COLUMN url TO dest_hash");
    db.commit();
  }
  if (!has(column_names(db, "remote_pages"), "tags")) {
    db.execute_script("ALTER TABLE remote_pages ADD COLUMN tags TEXT DEFAULT ''");
    db.commit();
  }
  auto pages = column_names(db, "pages");
  if (!has(pages, "last_modified")) {
    db.execute_script("ALTER TABLE pages ADD COLUMN last_modified TEXT DEFAULT ''");
    db.execute("UPDATE pages SET last_modified = strftime('%Y-%m-%dT%H:%M:%S','now') WHERE last_modified = ''");
    db.commit();
  }
  if (!has(pages, "summary")) {
    db.execute_script("ALTER TABLE pages ADD COLUMN summary TEXT DEFAULT ''");
    db.commit();
  }
  if (!has(pages, "reticulum_dest")) {
    db.execute_script("ALTER TABLE pages ADD COLUMN reticulum_dest TEXT DEFAULT ''");
    db.commit();
  }

  db.execute_script(kChunks);
  // Semantic search is off while its setting is absent. A store whose pages already have vectors
  // was written when an absent setting meant on: its owner keeps semantic search on.
  db.execute("INSERT OR IGNORE INTO settings (key, value) SELECT ?, '1' WHERE EXISTS (SELECT 1 FROM chunks)",
             {kSemanticSearch.key});
  // Reindex progress is no longer kept in the settings; a value left by a run cut off at exit goes.
  db.execute("DELETE FROM settings WHERE key = 'reindex_progress'");
  db.commit();
  if (!table_exists(db, "link_pairs")) {
    // Links stored by an earlier version: their pairs, each under its first link.
    db.execute_script(kLinkPairs);
    db.execute_script(
        "INSERT INTO link_pairs(id, url, label) SELECT min(id), url, label FROM links WHERE label IS NOT NULL "
        "GROUP BY url, label");
    db.commit();
  }
  db.execute_script(kLinkPairs);
  db.execute_script("PRAGMA journal_mode=WAL");
  db.commit();
}

void init_db() {
  std::filesystem::create_directories(data_dir());
  Connection db(database_path(), kInitBusyTimeoutMs, /*foreign_keys=*/false);
  create_schema(db);
}

std::unique_ptr<Connection> ConnectionPool::acquire() {
  {
    std::unique_lock lock(pool_lock_);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      try {
        conn->query("SELECT 1");
        return conn;
      } catch (const DatabaseError&) {
        conn.reset();  // a broken connection is dropped and replaced
      }
    }
  }
  auto conn = std::make_unique<Connection>(file_, kPooledBusyTimeoutMs, /*foreign_keys=*/true);
  conn->execute_script("PRAGMA journal_mode=WAL");
  return conn;
}

void ConnectionPool::release(std::unique_ptr<Connection> db) {
  if (!db) return;
  // A user that failed between a write and its commit must not leave its writes for the next
  // user's commit, nor hold the write lock while the connection sits idle.
  if (db->in_transaction()) {
    try {
      db->rollback();
    } catch (const DatabaseError&) {
      return;  // cannot be cleaned: close it instead of pooling it
    }
  }
  std::unique_lock lock(pool_lock_);
  if (idle_.size() < kPoolSize) idle_.push_back(std::move(db));
}

std::uint64_t ConnectionPool::store_version() {
  std::unique_lock lock(watch_lock_);
  if (!data_version_) {
    watcher_ = std::make_unique<Connection>(file_, kPooledBusyTimeoutMs, /*foreign_keys=*/false);
    data_version_ = std::make_unique<Statement>(*watcher_, "PRAGMA data_version");
  }
  std::int64_t seen = -1;
  try {
    data_version_->bind({});
    if (data_version_->step()) seen = data_version_->row()[0].integer();
    data_version_->reset();
  } catch (const DatabaseError&) {
    data_version_->reset();
    seen = -1;  // unreadable now: nothing read under an earlier number stays trusted
  }
  // SQLite's figure changes whenever another connection has committed; it is this watcher's
  // own, so it is turned into a number no other pool hands out.
  if (seen != last_data_version_ || seen < 0 || version_ == 0) {
    last_data_version_ = seen;
    version_ = ++g_last_version;
  }
  return version_;
}

std::size_t ConnectionPool::idle_count() {
  std::unique_lock lock(pool_lock_);
  return idle_.size();
}

ConnectionPool& pool() {
  std::unique_lock lock(g_pool_mutex);
  if (!g_pool) g_pool = std::make_unique<ConnectionPool>(database_path());
  return *g_pool;
}

namespace {

struct PinnedVersion {
  int depth = 0;        // VersionPins alive on this thread
  bool read = false;    // version below was read under the outermost pin
  std::uint64_t version = 0;
  std::uint64_t commits = 0;  // commits_on_this_thread() just before it was read
};

thread_local PinnedVersion t_pinned;

}  // namespace

VersionPin::VersionPin() { ++t_pinned.depth; }

VersionPin::~VersionPin() {
  if (--t_pinned.depth == 0) t_pinned.read = false;
}

std::uint64_t store_version() {
  auto& pin = t_pinned;
  const std::uint64_t commits = commits_on_this_thread();
  if (pin.depth > 0 && pin.read && pin.commits == commits) return pin.version;
  const std::uint64_t version = pool().store_version();
  if (pin.depth > 0) {
    pin.read = true;
    pin.version = version;
    pin.commits = commits;
  }
  return version;
}

Db get_db() {
  auto& p = pool();
  return Db(p, p.acquire());
}

void return_db(Db& db) { db.release(); }

void reset_pool() {
  std::unique_lock lock(g_pool_mutex);
  g_pool.reset();
}

}  // namespace wrenlet::storage
