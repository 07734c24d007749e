// The schema: a new file holds every table, trigger and index in order; a second start changes
// nothing; each upgrade step turns a file written by an earlier version into one like a new file.
#include "storage/schema.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "storage/db.h"
#include "support/temp_home.h"

namespace wrenlet::storage {
namespace {

using wrenlet::testing::TempHome;

std::vector<std::string> columns_of(Connection& db, const std::string& table) {
  std::vector<std::string> names;
  for (const auto& r : db.query("PRAGMA table_info(" + table + ")")) names.push_back(r.text("name"));
  return names;
}

// In a newly made file the rowid order of sqlite_master is the order of creation, which is what
// the tests compare. Names beginning with sqlite_ belong to SQLite itself, such as the table
// behind AUTOINCREMENT, and are left out.
std::vector<std::string> schema_names(Connection& db, const std::string& type) {
  std::vector<std::string> names;
  for (const auto& r : db.query("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' ORDER BY rowid",
                                {type}))
    names.push_back(r.text("name"));
  return names;
}

// Only provides the home and does not call init_db, because the upgrade tests must first write an
// old file at the same path.
class SchemaTest : public ::testing::Test {
 protected:
  TempHome home;
};

TEST_F(SchemaTest, NewFileHasTheWholeSchemaInOrder) {
  init_db();
  ASSERT_TRUE(std::filesystem::exists(home.path() / ".wrenlet" / "index.db"));
  Connection db(database_path(), 1000, false);

  auto tables = schema_names(db, "table");
  // FTS5 adds its shadow tables right after each full-text table; keep only ours.
  std::vector<std::string> ours;
  // Shadow tables have names such as pages_fts_data, which contain "_fts_"; pages_fts itself ends
  // before the second underscore and is kept.
  for (auto& t : tables)
    if (t.find("_fts_") == std::string::npos) ours.push_back(t);
  // The comparison includes the order, so a table added to the schema must be entered here at the
  // place where it is created.
  EXPECT_EQ(ours, (std::vector<std::string>{"pages", "pages_fts", "links", "settings", "subscriptions", "remote_pages",
                                            "remote_pages_fts", "tags", "page_tags", "links_fts", "chunks", "link_pairs",
                                            "link_pairs_fts", "friends", "asking", "ignored_peers", "import_runs",
                                            "import_entries", "page_checks"}));
  EXPECT_EQ(schema_names(db, "trigger"),
            (std::vector<std::string>{"pages_ai", "pages_ad", "pages_au", "remote_pages_ai", "remote_pages_ad",
                                      "remote_pages_au", "links_ai", "links_ad", "links_au", "link_pairs_ai",
                                      "link_pairs_ad", "links_pair_ai", "links_pair_ad", "links_pair_au"}));
  EXPECT_EQ(schema_names(db, "index"), (std::vector<std::string>{"idx_pages_saved", "idx_pages_title", "idx_chunks_page",
                                                                  "idx_chunks_remote", "idx_links_url_label",
                                                                  "idx_asking_last", "idx_import_entries_key",
                                                                  "idx_import_entries_outcome", "idx_page_checks_fetch",
                                                                  "idx_page_checks_last"}));
  EXPECT_EQ(columns_of(db, "pages"), (std::vector<std::string>{"id", "url", "title", "body", "note", "last_modified",
                                                               "reticulum_dest", "summary"}));
  EXPECT_EQ(columns_of(db, "remote_pages"),
            (std::vector<std::string>{"id", "subscription_id", "url", "title", "note", "tags"}));
  EXPECT_EQ(columns_of(db, "chunks"), (std::vector<std::string>{"id", "page_id", "remote_page_id", "chunk_index",
                                                                "chunk_text", "embedding"}));
  // WAL mode is recorded in the database file, so a connection opened after init_db reports it as
  // well.
  EXPECT_EQ(db.query_one("PRAGMA journal_mode")->text("journal_mode"), "wal");
}

// A row is stored between the two starts, so a second start that rebuilt or emptied the table
// would show in the count even if the schema text came out the same.
TEST_F(SchemaTest, SecondInitChangesNothing) {
  init_db();
  std::string before;
  {
    Connection db(database_path(), 1000, false);
    db.execute("INSERT INTO pages (url, title) VALUES ('https://a.example/', 'A')");
    // The connection closes at the end of this block; without the commit the row would be rolled
    // back and the count below would be 0.
    db.commit();
    for (auto& r : db.query("SELECT sql FROM sqlite_master ORDER BY name")) before += r.text("sql") + "\n";
  }
  init_db();
  Connection db(database_path(), 1000, false);
  std::string after;
  for (auto& r : db.query("SELECT sql FROM sqlite_master ORDER BY name")) after += r.text("sql") + "\n";
  EXPECT_EQ(before, after);
  EXPECT_EQ(db.query_one("SELECT count(*) AS n FROM pages")->integer("n"), 1);
}

// Semantic search is off while its setting is absent; a store written when absent meant on, and
// whose pages have vectors, keeps it on. A value the owner stored is never changed.
TEST(SchemaUpgrade, SemanticSearchStaysOnForAStoreThatHasVectors) {
  struct Case {
    const char* name;
    bool vectors;
    std::optional<std::string> stored;    // semantic_search before the start; nullopt: no row
    std::optional<std::string> expected;  // after it
  };
  // Only a store with vectors and no stored value gains a "1". A stored "0" stays although there
  // are vectors, and without vectors an absent row stays absent.
  const std::vector<Case> cases = {
      {"fresh store", false, std::nullopt, std::nullopt},
      {"vectors, never saved", true, std::nullopt, "1"},
      {"vectors, switched off", true, "0", "0"},
      {"no vectors, switched on", false, "1", "1"},
  };
  for (const auto& c : cases) {
    // Made inside the loop so that each case has a store of its own; a shared one would carry
    // settings and vectors over to the next case.
    TempHome home;
    // This start only creates the tables. The one after the block meets the rows written in
    // between, and it is the one under test.
    init_db();
    {
      Connection db(database_path(), 1000, false);
      db.execute("INSERT INTO pages (url, title, body) VALUES ('https://a.example/', 'A', 'text')");
      if (c.vectors) {
        // Page id 1 is the page just inserted, the first in a new store.
        db.execute("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (1, 0, 'text', x'00')");
      }
      if (c.stored) db.execute("INSERT INTO settings (key, value) VALUES ('semantic_search', ?)", {*c.stored});
      // Left behind by a reindex cut off at exit, when progress was kept as a setting.
      db.execute("INSERT INTO settings (key, value) VALUES ('reindex_progress', '3/7')");
      db.commit();
    }
    init_db();
    Connection db(database_path(), 1000, false);
    auto row = db.query_one("SELECT value FROM settings WHERE key = 'semantic_search'");
    // A missing row becomes nullopt and not empty text, so the fresh store passes only if the
    // start wrote no row at all.
    EXPECT_EQ(row ? std::optional<std::string>(row->text("value")) : std::nullopt, c.expected) << c.name;
    EXPECT_FALSE(db.query_one("SELECT 1 FROM settings WHERE key = 'reindex_progress'")) << c.name;
  }
}

// Files written by earlier versions, each missing what one upgrade step adds.
TEST_F(SchemaTest, UpgradesOldSubscriptionsUrlColumnKeepingValues) {
  // SQLite creates a missing file but not a missing directory, and init_db has not run yet to
  // prepare one.
  std::filesystem::create_directories(data_dir());
  {
    // Lives only in this block, so the old file is closed before init_db opens it.
    Connection old(database_path(), 1000, false);
    old.execute_script(
        "CREATE TABLE subscriptions (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT UNIQUE NOT NULL, "
        "name TEXT DEFAULT '', auto_sync INTEGER DEFAULT 0, last_sync TEXT DEFAULT '');"
        "INSERT INTO subscriptions (url, name) VALUES ('0123456789abcdef0123456789abcdef', 'friend');");
  }
  init_db();
  Connection db(database_path(), 1000, false);
  auto cols = columns_of(db, "subscriptions");
  // The renamed column keeps its place after id, and the other columns are unchanged.
  EXPECT_EQ(cols, (std::vector<std::string>{"id", "dest_hash", "name", "auto_sync", "last_sync"}));
  auto row = db.query_one("SELECT dest_hash, name FROM subscriptions");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("dest_hash"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(row->text("name"), "friend");
  // The UNIQUE constraint moved with the column.
  EXPECT_THROW(db.execute("INSERT INTO subscriptions (dest_hash) VALUES ('0123456789abcdef0123456789abcdef')"),
               DatabaseError);
}

// The old file has just this one table, so the start has to add the column to it and create the
// rest of the schema around it.
TEST_F(SchemaTest, UpgradesRemotePagesWithoutTags) {
  std::filesystem::create_directories(data_dir());
  {
    Connection old(database_path(), 1000, false);
    old.execute_script(
        "CREATE TABLE remote_pages (id INTEGER PRIMARY KEY AUTOINCREMENT, subscription_id INTEGER NOT NULL, "
        "url TEXT NOT NULL, title TEXT, note TEXT DEFAULT '', UNIQUE(subscription_id, url));"
        "INSERT INTO remote_pages (subscription_id, url, title) VALUES (1, 'https://r.example/', 'R');");
  }
  init_db();
  Connection db(database_path(), 1000, false);
  // An added column goes to the end of the table, which is also where a new file has tags. The row
  // stored before the upgrade must read as empty text.
  EXPECT_EQ(columns_of(db, "remote_pages").back(), "tags");
  EXPECT_EQ(db.query_one("SELECT tags FROM remote_pages")->text("tags"), "");
}

// Both old rows lack a time, a summary and a destination. The upgrade has to fill all three in
// each row, the time with the moment of the upgrade.
TEST_F(SchemaTest, UpgradesPagesMissingLaterColumnsAndStampsUtcTime) {
  std::filesystem::create_directories(data_dir());
  {
    Connection old(database_path(), 1000, false);
    old.execute_script(
        "CREATE TABLE pages (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT UNIQUE NOT NULL, title TEXT, "
        "body TEXT, note TEXT DEFAULT '');"
        "INSERT INTO pages (url, title, body) VALUES ('https://old.example/', 'Old', 'text');"
        "INSERT INTO pages (url, title, body) VALUES ('https://old2.example/', 'Old2', 'text');");
  }
  init_db();
  Connection db(database_path(), 1000, false);
  // Here summary comes before reticulum_dest, while a new file has them the other way round.
  // Statements on pages must therefore name their columns and not rely on position.
  EXPECT_EQ(columns_of(db, "pages"), (std::vector<std::string>{"id", "url", "title", "body", "note", "last_modified",
                                                               "summary", "reticulum_dest"}));
  // Read after the upgrade, so no stamp may be later. Comparing as text works because the format
  // has a fixed width and runs from year down to second.
  auto utc_now = db.query_one("SELECT strftime('%Y-%m-%dT%H:%M:%S','now') AS t")->text("t");
  for (const auto& row : db.query("SELECT last_modified, summary, reticulum_dest FROM pages")) {
    auto stamp = row.text("last_modified");
    // Ten characters of date, the T and eight of time make 19. Checked with ASSERT because the
    // next line indexes into the text.
    ASSERT_EQ(stamp.size(), 19u) << stamp;
    EXPECT_EQ(stamp[10], 'T');
    EXPECT_LE(stamp, utc_now);
    // The first 13 characters are the date and the hour, as in "2025-01-01T00"; a stamp in local
    // time would differ here wherever the zone is whole hours away from UTC.
    EXPECT_EQ(stamp.substr(0, 13), utc_now.substr(0, 13));  // same hour, UTC
    EXPECT_EQ(row.text("summary"), "");
    EXPECT_EQ(row.text("reticulum_dest"), "");
  }
  // Rows older than the full-text table are indexed when it is made.
  EXPECT_EQ(db.query("SELECT rowid FROM pages_fts WHERE pages_fts MATCH 'Old2'").size(), 1u);
}

}  // namespace
}  // namespace wrenlet::storage
