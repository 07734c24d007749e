// The schema of the database file and the upgrade steps that bring a file written by an earlier
// version up to it.
#include "storage/schema.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "storage/page_checks.h"
#include "storage/settings.h"

namespace wrenlet::storage {

namespace {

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

// The library's orders, read a screen at a time instead of sorting every page first: a page's
// date sits after its saved text in the row, so a sort without an index reads every saved text.
constexpr const char* kLibraryOrders = R"sql(
CREATE INDEX IF NOT EXISTS idx_pages_saved ON pages(last_modified, id);
CREATE INDEX IF NOT EXISTS idx_pages_title ON pages(title COLLATE NOCASE, id);
)sql";

// Who the site list is shared with while sharing is "friends only" (storage/friends.h). Times
// are seconds since the epoch.
constexpr const char* kFriends = R"sql(
CREATE TABLE IF NOT EXISTS friends (
    identity_hash TEXT PRIMARY KEY,
    added INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS asking (
    identity_hash TEXT PRIMARY KEY,
    name TEXT NOT NULL DEFAULT '',
    first_asked INTEGER NOT NULL,
    last_asked INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_asking_last ON asking(last_asked);
CREATE TABLE IF NOT EXISTS ignored_peers (
    identity_hash TEXT PRIMARY KEY,
    ignored INTEGER NOT NULL
);
)sql";

// The background import's work list (storage/import_runs.h): the latest run and its entries, each
// pending (outcome 0) until done. Entries of one run are merged on key, the cleaned address. A page
// new to the library takes the id first_id + place - 1, so the file's order is the pages' order.
constexpr const char* kImportRuns = R"sql(
CREATE TABLE IF NOT EXISTS import_runs (
    id INTEGER PRIMARY KEY,
    kind INTEGER NOT NULL,
    state INTEGER NOT NULL,
    entries INTEGER NOT NULL DEFAULT 0,
    first_id INTEGER NOT NULL DEFAULT 1,
    file_error TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS import_entries (
    run_id INTEGER NOT NULL,
    place INTEGER NOT NULL,
    key TEXT NOT NULL,
    label TEXT NOT NULL,
    url TEXT NOT NULL,
    title TEXT NOT NULL,
    note TEXT NOT NULL,
    keep_note INTEGER NOT NULL,
    body TEXT NOT NULL,
    summary TEXT NOT NULL,
    last_modified TEXT NOT NULL,
    tags TEXT NOT NULL,
    refusal TEXT NOT NULL,
    merged INTEGER NOT NULL DEFAULT 0,
    outcome INTEGER NOT NULL DEFAULT 0,
    reason TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (run_id, place)
);
CREATE INDEX IF NOT EXISTS idx_import_entries_key ON import_entries(run_id, key) WHERE key != '';
CREATE INDEX IF NOT EXISTS idx_import_entries_outcome ON import_entries(run_id, outcome, place);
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

bool table_exists(Connection& db, const char* name) {
  return db.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {name}).has_value();
}

}  // namespace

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

  db.execute_script(kLibraryOrders);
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
  db.execute_script(kFriends);
  db.commit();
  db.execute_script(kImportRuns);
  db.commit();
  if (!table_exists(db, "page_checks")) {
    db.execute_script(kPageChecksTable);
    // Pages an earlier version saved without any text (their site could not be reached) are
    // fetched in the background, after the first wait as a new one would be.
    db.execute(
        "INSERT INTO page_checks (page_id, needs_fetch, next_fetch) SELECT id, 1, "
        "CAST(strftime('%s','now') AS INTEGER) + ? FROM pages WHERE coalesce(body, '') = ''",
        {static_cast<std::int64_t>(background_waits().retry[0].count())});
    db.commit();
  }
  db.execute_script("PRAGMA journal_mode=WAL");
  db.commit();
}

}  // namespace wrenlet::storage
