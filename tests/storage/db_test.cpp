// The database file and its pool: pooled connections enforce foreign keys, give back what their
// user left open, are kept last in first out and replaced when broken, and are shared safely by
// threads; a start that cannot make the data directory says so.
#include "storage/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <thread>

#include "support/temp_home.h"

namespace wrenlet::storage {
namespace {

using wrenlet::testing::TempHome;

class DbTest : public ::testing::Test {
 protected:
  TempHome home;
};

TEST_F(DbTest, PooledConnectionsCascadeDeletesAndKeepFullTextInStep) {
  init_db();
  auto db = get_db();
  db->execute("INSERT INTO pages (url, title, body, note) VALUES ('https://p.example/', 'Parrot facts', 'feathers', '')");
  auto page = db->last_insert_rowid();
  db->execute("INSERT INTO links (page_id, url, label) VALUES (?, 'https://p.example/x', 'x')", {page});
  db->execute("INSERT INTO tags (name) VALUES ('birds')");
  db->execute("INSERT INTO page_tags (page_id, tag_id) VALUES (?, ?)", {page, db->last_insert_rowid()});
  db->execute("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, 0, 'c', x'00')", {page});
  db->commit();

  // Updating a column the index does not hold still rewrites the page's entry.
  db->execute("UPDATE pages SET summary = 'short' WHERE id = ?", {page});
  db->commit();
  EXPECT_EQ(db->query("SELECT rowid FROM pages_fts WHERE pages_fts MATCH 'parrot'").size(), 1u);
  db->execute("UPDATE pages SET title = 'Macaw facts' WHERE id = ?", {page});
  db->commit();
  EXPECT_EQ(db->query("SELECT rowid FROM pages_fts WHERE pages_fts MATCH 'parrot'").size(), 0u);
  EXPECT_EQ(db->query("SELECT rowid FROM pages_fts WHERE pages_fts MATCH 'macaw'").size(), 1u);

  EXPECT_EQ(db->query("SELECT rowid FROM links_fts WHERE links_fts MATCH '\"x\"'").size(), 0u) << "too short";
  db->execute("UPDATE links SET label = 'Feather care' WHERE page_id = ?", {page});
  EXPECT_EQ(db->query("SELECT rowid FROM links_fts WHERE links_fts MATCH 'ATHER'").size(), 1u)
      << "link labels are searchable by any substring of three or more characters";
  db->execute("DELETE FROM pages WHERE id = ?", {page});
  db->commit();
  EXPECT_EQ(db->query("SELECT rowid FROM links_fts WHERE links_fts MATCH 'ather'").size(), 0u);
  for (const char* table : {"links", "page_tags", "chunks"}) {
    EXPECT_EQ(db->query_one(std::string("SELECT count(*) AS n FROM ") + table)->integer("n"), 0) << table;
  }
  EXPECT_EQ(db->query("SELECT rowid FROM pages_fts WHERE pages_fts MATCH 'macaw'").size(), 0u);
}

TEST_F(DbTest, WritesOpenATransactionThatLastsUntilCommit) {
  init_db();
  auto writer = get_db();
  EXPECT_FALSE(writer->in_transaction());
  writer->query("SELECT count(*) FROM pages");
  EXPECT_FALSE(writer->in_transaction()) << "reads open no transaction";
  writer->execute("INSERT INTO settings (key, value) VALUES ('a', '1')");
  EXPECT_TRUE(writer->in_transaction());
  {
    Connection other(database_path(), 1000, true);
    EXPECT_FALSE(other.query_one("SELECT value FROM settings WHERE key = 'a'")) << "uncommitted write is visible";
  }
  writer->commit();
  EXPECT_FALSE(writer->in_transaction());
  Connection other(database_path(), 1000, true);
  EXPECT_TRUE(other.query_one("SELECT value FROM settings WHERE key = 'a'"));
}

TEST_F(DbTest, ReturningAConnectionRollsBackWhatItsUserLeftOpen) {
  init_db();
  {
    auto failed = get_db();
    failed->execute("INSERT INTO settings (key, value) VALUES ('half', 'done')");
    // The user fails here without committing; the handle goes back to the pool.
  }
  auto next = get_db();
  EXPECT_FALSE(next->in_transaction());
  next->execute("INSERT INTO settings (key, value) VALUES ('other', 'x')");
  next->commit();
  EXPECT_FALSE(next->query_one("SELECT value FROM settings WHERE key = 'half'"));
  EXPECT_TRUE(next->query_one("SELECT value FROM settings WHERE key = 'other'"));
}

TEST_F(DbTest, PoolIsLastInFirstOutAndKeepsAtMostFour) {
  init_db();
  ConnectionPool p(database_path());
  std::vector<std::unique_ptr<Connection>> taken;
  for (int i = 0; i < 6; ++i) taken.push_back(p.acquire());
  std::vector<Connection*> raw;
  for (auto& c : taken) raw.push_back(c.get());
  for (auto& c : taken) p.release(std::move(c));
  EXPECT_EQ(p.idle_count(), ConnectionPool::kPoolSize);
  // The four kept are the first four returned; the most recent of them comes out first.
  EXPECT_EQ(p.acquire().get(), raw[3]);
  EXPECT_EQ(p.idle_count(), 3u);
}

TEST_F(DbTest, ConnectionThatFailsItsProbeIsReplaced) {
  init_db();
  ConnectionPool p(database_path());
  auto healthy = p.acquire();
  Connection* healthy_raw = healthy.get();
  p.release(std::move(healthy));
  EXPECT_EQ(p.acquire().get(), healthy_raw) << "a healthy idle connection is reused";

  auto c = p.acquire();
  Connection* broken = c.get();
  // Limiting statements to one byte makes the "SELECT 1" probe fail on this connection.
  sqlite3_limit(c->handle(), SQLITE_LIMIT_SQL_LENGTH, 1);
  p.release(std::move(c));
  auto fresh = p.acquire();
  EXPECT_NE(fresh.get(), broken);
  EXPECT_NO_THROW(fresh->query("SELECT 1"));
  EXPECT_EQ(p.idle_count(), 0u);
}

// Statements are kept prepared per connection: a kept one must leave no read transaction open,
// work again with new parameters after a failure, coexist with a second use of the same text
// inside its own loop, follow a schema change made elsewhere, and the cache stays bounded.
TEST_F(DbTest, KeptStatementsBehaveAsFreshOnes) {
  init_db();
  Connection db(database_path(), 1000, true);
  Connection other(database_path(), 1000, true);
  other.execute_script("CREATE TABLE t (x INTEGER PRIMARY KEY)");
  for (int x : {1, 2, 3}) other.execute("INSERT INTO t (x) VALUES (?)", {x});
  other.commit();

  const std::string all = "SELECT x FROM t ORDER BY x";
  const std::size_t before = db.cached_statements();
  EXPECT_EQ(db.query(all).size(), 3u);
  EXPECT_EQ(db.query(all).size(), 3u);
  EXPECT_EQ(db.cached_statements(), before + 1) << "one text, one kept statement";

  {
    Statement halfway(db, all);
    halfway.bind({});
    ASSERT_TRUE(halfway.step());  // left with rows still to read
  }
  other.execute("INSERT INTO t (x) VALUES (4)");
  other.commit();
  auto checkpoint = other.query_one("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ((*checkpoint)[0].integer(), 0) << "a kept statement still holds a read transaction";
  EXPECT_EQ(db.query(all).size(), 4u) << "the kept statement reads an old snapshot";

  // Inside its own loop, the same text runs again in full.
  Statement outer(db, all);
  outer.bind({});
  int outer_rows = 0;
  while (outer.step()) {
    ++outer_rows;
    EXPECT_EQ(db.query(all).size(), 4u);
  }
  EXPECT_EQ(outer_rows, 4);

  // A failed step, then the same text with other values.
  const std::string insert = "INSERT INTO t (x) VALUES (?)";
  EXPECT_THROW(db.execute(insert, {2}), DatabaseError);
  db.rollback();
  db.execute(insert, {5});
  db.commit();
  EXPECT_EQ(db.query(all).back().integer("x"), 5);

  // A column added by another connection shows in a kept SELECT *.
  EXPECT_EQ(db.query("SELECT * FROM t").front().columns(), std::vector<std::string>{"x"});
  other.execute_script("ALTER TABLE t ADD COLUMN y INTEGER DEFAULT 7");
  auto rows = db.query("SELECT * FROM t");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows.front().columns(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(rows.front().integer("y"), 7);

  for (std::size_t i = 0; i < Connection::kStatementCacheSize + 10; ++i) {
    db.query("SELECT " + std::to_string(i) + " AS n");
  }
  EXPECT_EQ(db.cached_statements(), Connection::kStatementCacheSize);
  EXPECT_EQ(db.query_one("SELECT 3 AS n")->integer("n"), 3);
}

TEST_F(DbTest, ManyThreadsShareThePoolSafely) {
  init_db();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i) {
        auto db = get_db();
        db->execute("INSERT INTO settings (key, value) VALUES (?, ?)",
                    {"k" + std::to_string(t) + "_" + std::to_string(i), "v"});
        db->commit();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto db = get_db();
  EXPECT_EQ(db->query_one("SELECT count(*) AS n FROM settings")->integer("n"), 100);
  EXPECT_LE(pool().idle_count(), ConnectionPool::kPoolSize);
}

TEST(DbErrors, InitFailsClearlyWhenTheDataDirectoryCannotBeMade) {
  TempHome home;
  // A file where the data directory should be.
  { std::ofstream(home.path() / ".wrenlet") << "x"; }
  EXPECT_ANY_THROW(init_db());
}

}  // namespace
}  // namespace wrenlet::storage
