// The background embedding paths on the generated test model: a reindex of pages embedded in
// groups across pages stores the vectors a page-by-page store gives, the catch-up's group passes
// over pages that changed, a failed group writes nothing, and the background priority.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <cmath>
#include <map>
#include <thread>
#include <tuple>

#include "semantic/bulk_embedding.h"
#include "semantic/chunk_rows.h"
#include "semantic/chunker.h"
#include "semantic_home.h"

namespace sem = wrenlet::semantic;
namespace storage = wrenlet::storage;

namespace {

// Each embedding path is checked by what it leaves in the database: tests add pages, embed them,
// and compare the chunk rows read back with an earlier snapshot or with what chunk_text predicts.
// Vectors get there by store_embeddings for one page, by reindex_all for the whole database, or by
// a PageBatcher that queues pages and writes them on flush. Each test that embeds calls
// install_model first. The index count and the connection's transaction state are checked beside
// the rows, since a group must leave both consistent. The priority test stands apart and needs
// neither database nor model.
class Bulk : public sem::testing::SemanticHome {
 protected:
  // The counter is raised before use, so the first page gets p1 in its address and no two pages of
  // a test share one.
  std::int64_t add_page(storage::Connection& db, const std::string& title, const std::string& body) {
    db.execute("INSERT INTO pages (url, title, body) VALUES (?, ?, ?)",
               {"https://p" + std::to_string(++pages_) + ".example/", title, body});
    const auto id = db.last_insert_rowid();
    db.commit();
    return id;
  }

  // (page, chunk index) -> (chunk text, vector) of every local row.
  using Rows = std::map<std::pair<std::int64_t, std::int64_t>, std::pair<std::string, std::vector<float>>>;
  // Remote rows have a null page_id and stay out. Keying by page and chunk index, not by row id,
  // lets two snapshots be compared even when the rows were written anew in between.
  static Rows local_rows(storage::Connection& db) {
    Rows rows;
    for (const auto& r : db.query("SELECT page_id, chunk_index, chunk_text, embedding FROM chunks WHERE page_id IS NOT NULL")) {
      std::vector<float> v(sem::DIMS);
      sem::decode_embedding(r["embedding"].blob(), v.data());
      rows[{r["page_id"].integer(), r["chunk_index"].integer()}] = {r["chunk_text"].text(), v};
    }
    return rows;
  }

  int pages_ = 0;
};

// Sums in double so that rounding stays far below the 0.9999 limit it is held to. b must be at
// least as long as a; a zero vector gives NaN, which fails EXPECT_GE.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    dot += double(a[k]) * b[k];
    na += double(a[k]) * a[k];
    nb += double(b[k]) * b[k];
  }
  return dot / std::sqrt(na * nb);
}

// A body of n paragraphs of unlike lengths, so the chunks of one group pad to unlike lengths.
std::string body_of(int page, int paragraphs) {
  std::string body;
  for (int p = 0; p < paragraphs; ++p) {
    if (p) body += "\n\n";
    body += "Paragraph " + std::to_string(p) + " of page " + std::to_string(page) + ".";
    // Page 2, paragraph 1 gives (14 + 13) % 90 = 27 rounds, so 81 words after the 5 opening ones.
    // The most is 89 rounds, 272 words, which is under chunk_text's 510-word budget for a two-word
    // title, so a paragraph stays one chunk.
    for (int w = 0; w < (page * 7 + p * 13) % 90; ++w) body += " compost soil seed" + std::to_string(w % 11);
  }
  return body;
}

TEST_F(Bulk, ReindexInGroupsStoresWhatPageByPageStoringStores) {
  install_model();
  auto db = storage::get_db();
  std::size_t chunks = 0;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 60; ++i) {
    // Pages 0, 9, 18 and so on have no title, and pages 5, 22, 39 and 56 no body. No page lacks
    // both, so each gives at least one chunk; page 5 gives just its bare title.
    const std::string title = i % 9 == 0 ? "" : "Page " + std::to_string(i);
    const std::string body = i % 17 == 5 ? "" : body_of(i, 1 + i % 9);
    ids.push_back(add_page(*db, title, body));
    chunks += sem::chunk_text(title, body).size();
  }
  ASSERT_GT(chunks, sem::BULK_CHUNKS);  // more than one group
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto page = db->query_one("SELECT title, body FROM pages WHERE id = ?", {ids[i]});
    sem::store_embeddings(ids[i], page->text("title"), page->text("body"), *db);
  }
  const Rows one_by_one = local_rows(*db);
  ASSERT_EQ(one_by_one.size(), chunks);

  std::size_t last_done = 0, calls = 0;
  // Progress is counted in pages, not groups: done must rise by exactly one per call, even where a
  // group ends in the middle of a page's chunks.
  sem::reindex_all(&*db, [&](std::size_t done, std::size_t total) {
    EXPECT_EQ(done, last_done + 1);
    EXPECT_EQ(total, ids.size());
    last_done = done;
    ++calls;
  });
  EXPECT_EQ(calls, ids.size());
  const Rows grouped = local_rows(*db);
  // Equal sizes, together with every earlier key being found below, mean that no row is missing
  // and none is extra.
  ASSERT_EQ(grouped.size(), one_by_one.size());
  for (const auto& [key, row] : one_by_one) {
    auto other = grouped.find(key);
    ASSERT_NE(other, grouped.end()) << key.first << "/" << key.second;
    EXPECT_EQ(other->second.first, row.first);
    // The texts must be identical but the vectors only nearly so: the same chunk padded to another
    // length in another group can round differently.
    EXPECT_GE(cosine(other->second.second, row.second), 0.9999) << key.first << "/" << key.second;
  }
  // Every page was embedded twice, so an index that kept the first round's entries would count too
  // many.
  EXPECT_EQ(sem::index_stats().count, grouped.size());
  EXPECT_FALSE(db->in_transaction());
}

TEST_F(Bulk, CatchUpGroupPassesOverPagesThatChangedAndStoresTheRest) {
  install_model();
  auto db = storage::get_db();
  // The row says "New title" while the batcher is handed "Old title" below, as if the page had
  // been edited after it was read.
  const auto changed = add_page(*db, "New title", body_of(1, 2));
  const auto fresh = add_page(*db, "Fresh", body_of(2, 3));
  const auto embedded = add_page(*db, "Embedded", body_of(3, 1));
  const auto gone = add_page(*db, "Gone", body_of(4, 1));
  sem::store_embeddings(embedded, "Embedded", body_of(3, 1), *db);
  std::vector<std::int64_t> kept;
  for (const auto& r : db->query("SELECT id FROM chunks WHERE page_id = ? ORDER BY id", {embedded})) kept.push_back(r.integer("id"));

  std::vector<std::size_t> progress;
  // In this mode a page is written only if it still reads as queued and has no rows yet.
  sem::PageBatcher batcher(*db, sem::PageBatcher::Mode::kIfMissing, [&](std::size_t n) { progress.push_back(n); });
  batcher.add(changed, "Old title", body_of(1, 2));
  batcher.add(fresh, "Fresh", body_of(2, 3));
  batcher.add(embedded, "Embedded", body_of(3, 1));
  batcher.add(gone, "Gone", body_of(4, 1));
  // Deleted after queueing and before the flush, so only a check made at writing time can notice
  // it.
  db->execute("DELETE FROM pages WHERE id = ?", {gone});
  db->commit();
  batcher.flush();

  EXPECT_EQ(batcher.stored(), 1u);
  // One call for the whole group, counting all four pages: those passed over are progress too,
  // though stored() counts just the fresh one.
  EXPECT_EQ(progress, std::vector<std::size_t>{4});
  auto count = [&](std::int64_t id) {
    return db->query("SELECT id FROM chunks WHERE page_id = ?", {id}).size();
  };
  EXPECT_EQ(count(changed), 0u);
  EXPECT_EQ(count(gone), 0u);
  EXPECT_EQ(count(fresh), sem::chunk_text("Fresh", body_of(2, 3)).size());
  std::vector<std::int64_t> after;
  for (const auto& r : db->query("SELECT id FROM chunks WHERE page_id = ? ORDER BY id", {embedded})) after.push_back(r.integer("id"));
  // The same row ids in the same order: the rows embedded earlier were left alone, not replaced by
  // equal ones.
  EXPECT_EQ(after, kept);
  EXPECT_FALSE(db->in_transaction());
}

TEST_F(Bulk, AFailedReplaceGroupWritesNothing) {
  install_model();
  auto db = storage::get_db();
  const auto page = add_page(*db, "Kept", body_of(5, 2));
  sem::store_embeddings(page, "Kept", body_of(5, 2), *db);
  const Rows before = local_rows(*db);
  const auto index_before = sem::index_stats().count;

  sem::PageBatcher batcher(*db, sem::PageBatcher::Mode::kReplace);
  // This page is valid and would be replaced if it were alone. It shares a group with the bad
  // page, so its rows must survive the failure.
  batcher.add(page, "Kept", body_of(6, 4));
  batcher.add(page + 1000, "No such page", body_of(7, 1));  // its rows break the foreign key
  EXPECT_ANY_THROW(batcher.flush());
  EXPECT_FALSE(db->in_transaction());
  const Rows after = local_rows(*db);
  ASSERT_EQ(after.size(), before.size());
  // Comparing texts is enough, because each paragraph names its page number: the old rows say page
  // 5 and the queued ones page 6. at() throws if a row has gone.
  for (const auto& [key, row] : before) EXPECT_EQ(after.at(key).first, row.first);
  // The old body has 2 paragraphs and the queued one 4, so an index updated ahead of the failed
  // write would show in the count.
  EXPECT_EQ(sem::index_stats().count, index_before);
  EXPECT_EQ(batcher.stored(), 0u);
}

TEST(BackgroundPriority, AppliesToTheThreadAndTheThreadsItStarts) {
  // Either outcome counts as lowered: the idle scheduling policy, or the highest nice value, 19.
  // Linux keeps both per thread, so the lambda reports on whichever thread runs it.
  auto idle_or_nicest = [] {
    int policy = 0;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    errno = 0;
    return policy == SCHED_IDLE || getpriority(PRIO_PROCESS, 0) == 19;
  };
  bool lowered = false, child = false, caller_kept = false;
  std::thread background([&] {
    sem::lower_thread_priority();
    lowered = idle_or_nicest();
    // Started after the lowering, because a thread takes over its creator's policy and nice value
    // at creation.
    std::thread([&] { child = idle_or_nicest(); }).join();
  });
  // The join comes before the flags are read, as the other threads write them without a lock.
  background.join();
  caller_kept = !idle_or_nicest();
  EXPECT_TRUE(lowered);
  EXPECT_TRUE(child);
  EXPECT_TRUE(caller_kept);
}

}  // namespace
