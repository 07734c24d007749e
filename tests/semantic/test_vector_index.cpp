// The vector index: BLOB layout, capacity growth, builds, searches over stored rows (stale and
// remote entries, ties), storing pages and remote pages, and reindexing.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <fstream>
#include <random>

#include "semantic_home.h"

namespace sem = wrenlet::semantic;
namespace storage = wrenlet::storage;

namespace {

// The helpers write rows with hand-made vectors, so a test can fix the similarities in advance
// without loading a model. Tests that need real embeddings call install_model() first. A row and
// its index entry are separate things here: add_chunk() writes the row, and the entry comes from
// build_index() or _add_to_index().
class VectorIndex : public sem::testing::SemanticHome {
 protected:
  // A unit vector pointing mostly along axis a, tilted by t towards axis b.
  static std::vector<float> vec(std::size_t a, std::size_t b = 1, float t = 0) {
    std::vector<float> v(sem::DIMS, 0.0f);
    v[a] = std::cos(t);
    // The dot product with vec(a) is cos(t), so a larger tilt means a lower score: 0.2 gives about
    // 0.980 and 0.4 about 0.921. Adding instead of assigning keeps the vector intact when a equals
    // b, where sin(0) would otherwise overwrite the 1.
    v[b] += std::sin(t);
    return v;
  }

  std::int64_t add_page(storage::Connection& db, const std::string& url, const std::string& title = "",
                        const std::string& body = "") {
    db.execute("INSERT INTO pages (url, title, body) VALUES (?, ?, ?)", {url, title, body});
    // Must be read before the connection inserts anything else, since it reports the latest
    // insert.
    auto id = db.last_insert_rowid();
    db.commit();
    return id;
  }

  std::int64_t add_remote_page(storage::Connection& db, const std::string& url) {
    db.execute("INSERT OR IGNORE INTO subscriptions (dest_hash) VALUES ('00112233445566778899aabbccddeeff')");
    // Subscription 1 is the id the first subscription gets in a fresh database, so this helper
    // relies on no test adding another one before it.
    db.execute("INSERT INTO remote_pages (subscription_id, url, title) VALUES (1, ?, 'remote')", {url});
    auto id = db.last_insert_rowid();
    db.commit();
    return id;
  }

  // Stores a chunk row with the given vector, as store_embeddings would, and returns its id.
  std::int64_t add_chunk(storage::Connection& db, std::optional<std::int64_t> page, std::optional<std::int64_t> remote,
                         const std::string& text, const std::vector<float>& v, int index = 0) {
    // The owner that is not given is stored as NULL. Nothing is added to the index here, so a
    // search finds the row after a build or an explicit _add_to_index().
    db.execute("INSERT INTO chunks (page_id, remote_page_id, chunk_index, chunk_text, embedding) VALUES (?, ?, ?, ?, ?)",
               {page ? storage::Value(*page) : storage::Value(), remote ? storage::Value(*remote) : storage::Value(),
                index, text, sem::encode_embedding(v.data())});
    auto id = db.last_insert_rowid();
    db.commit();
    return id;
  }

  static sem::Matrix matrix(std::size_t rows, std::size_t axis0 = 0) {
    sem::Matrix m;
    m.rows = rows;
    m.values.assign(rows * sem::DIMS, 0.0f);
    // Each row is a unit vector along one axis, moving one axis per row and wrapping after 384, so
    // row 384 equals row 0. matrix(1, 7) is the same vector as vec(7).
    for (std::size_t r = 0; r < rows; ++r) m.row(r)[(axis0 + r) % sem::DIMS] = 1.0f;
    return m;
  }

  // The ids are consecutive: count_up(3000, 100) runs from 100 to 3099.
  static std::vector<std::int64_t> count_up(std::size_t n, std::int64_t from = 1) {
    std::vector<std::int64_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = from + static_cast<std::int64_t>(i);
    return ids;
  }

  static std::vector<std::int64_t> pages_of(const std::vector<sem::SemanticHit>& hits) {
    std::vector<std::int64_t> ids;
    for (const auto& h : hits) ids.push_back(h.page_id);
    return ids;
  }
};

TEST(EmbeddingBlob, IsLittleEndianFloat32InOrder) {
  std::vector<float> v(sem::DIMS, 0.0f);
  // These values have exact binary forms, so bytes and round trip can be compared for equality.
  // 1.0 is 0x3F800000 and -2.5 is 0xC0200000, stored lowest byte first.
  v[0] = 1.0f;
  v[1] = -2.5f;
  v[383] = 0.15625f;
  auto blob = sem::encode_embedding(v.data());
  // 384 floats of 4 bytes each.
  ASSERT_EQ(blob.size(), 1536u);
  EXPECT_EQ((std::vector<std::uint8_t>(blob.begin(), blob.begin() + 8)),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0}));
  EXPECT_EQ((std::vector<std::uint8_t>(blob.end() - 4, blob.end())), (std::vector<std::uint8_t>{0, 0, 0x20, 0x3E}));
  std::vector<float> back(sem::DIMS);
  sem::decode_embedding(blob, back.data());
  EXPECT_EQ(back, v);
  // One byte short is enough for a refusal: the length must match exactly.
  blob.pop_back();
  EXPECT_THROW(sem::decode_embedding(blob, back.data()), std::runtime_error);
}

TEST_F(VectorIndex, RoomGrowsToTwiceWhatIsNeeded) {
  EXPECT_FALSE(sem::index_stats().exists);
  // An exact fit does not grow the index: 1024 vectors leave the room at 1024.
  sem::_add_to_index(count_up(1024), matrix(1024));
  EXPECT_EQ(sem::index_stats().room, 1024u);
  // One more needs 1025 places, and the room becomes twice that, 2050, rather than twice the old
  // room.
  sem::_add_to_index({5000}, matrix(1));
  EXPECT_EQ(sem::index_stats().room, 2050u);
  EXPECT_EQ(sem::index_stats().count, 1025u);

  sem::reset_index_for_tests();
  sem::_add_to_index(count_up(10), matrix(10));
  // 10 + 3000 = 3010 places are needed, so the room becomes 6020. The labels 1 to 10 and 100 to
  // 3099 do not overlap, so all of them count.
  sem::_add_to_index(count_up(3000, 100), matrix(3000));
  EXPECT_EQ(sem::index_stats().room, 6020u);
  EXPECT_EQ(sem::index_stats().count, 3010u);
  // Two labels for one row of values: the lengths must agree.
  EXPECT_THROW(sem::_add_to_index({1, 2}, matrix(1)), std::invalid_argument);
}

TEST_F(VectorIndex, SearchWithoutIndexLoadsNoModel) {
  // With no index the search has to return before it embeds the query, since no model files are
  // installed here. The empty slot on the next line shows that no load was published.
  EXPECT_TRUE(sem::semantic_search("anything").empty());
  EXPECT_EQ(sem::embedding_slot().published(), nullptr);
  // A build over an empty table leaves no index either.
  sem::build_index();
  EXPECT_FALSE(sem::index_stats().exists);
  EXPECT_TRUE(sem::semantic_search("anything").empty());
  EXPECT_EQ(sem::embedding_slot().published(), nullptr);
}

TEST_F(VectorIndex, StaleAndRemoteEntriesAreNeverReturned) {
  auto db = storage::get_db();
  auto a = add_page(*db, "https://a.example/"), b = add_page(*db, "https://b.example/"),
       gone = add_page(*db, "https://gone.example/");
  auto r = add_remote_page(*db, "https://remote.example/");
  add_chunk(*db, std::nullopt, r, "remote text", vec(0));          // the nearest of all
  // A tilt of 0.05 makes this the second nearest, behind the remote chunk. Both rank ahead of
  // every chunk that may be returned, which is what lets the last check count candidates.
  add_chunk(*db, gone, std::nullopt, "deleted page", vec(0, 1, 0.05f));
  add_chunk(*db, a, std::nullopt, "a far", vec(0, 1, 0.6f), 0);
  add_chunk(*db, a, std::nullopt, "a near", vec(0, 1, 0.2f), 1);   // a's best chunk, met first
  add_chunk(*db, b, std::nullopt, "b", vec(0, 1, 0.4f));
  sem::build_index(&*db);
  // A small build still gets room for 1024 entries, so later adds need not grow it at once.
  EXPECT_EQ(sem::index_stats().room, 1024u);
  EXPECT_EQ(sem::index_stats().count, 5u);

  db->execute("DELETE FROM pages WHERE id = ?", {gone});  // cascades to its chunk; the label stays
  db->commit();
  auto hits = sem::search_by_vector(vec(0).data(), 10, &*db);
  // Page a has two chunks in the index but appears once, with the text and score of its better
  // one.
  ASSERT_EQ(pages_of(hits), (std::vector<std::int64_t>{a, b}));
  EXPECT_EQ(hits[0].chunk_text, "a near");
  // Scores are cosine similarities, higher being nearer, not distances.
  EXPECT_NEAR(hits[0].score, std::cos(0.2f), 1e-4);
  EXPECT_NEAR(hits[1].score, std::cos(0.4f), 1e-4);
  // Searching skips stale labels without removing them, so the deleted page's entry is still
  // counted.
  EXPECT_EQ(sem::index_stats().count, 5u);

  // Stale and remote entries take places among the 3 x limit candidates.
  EXPECT_TRUE(sem::search_by_vector(vec(0).data(), 0, &*db).empty());
  // Limit 1 asks for 3 candidates: the remote chunk, the deleted page's chunk and "a near". The
  // first two are discarded, and a still fits as the third. One more unusable entry nearer than a
  // would have pushed it out.
  EXPECT_EQ(pages_of(sem::search_by_vector(vec(0).data(), 1, &*db)), (std::vector<std::int64_t>{a}));
}

TEST_F(VectorIndex, EveryPageComesBackWhenTheLimitExceedsTheEntries) {
  auto db = storage::get_db();
  // The fixed seed repeats the same vectors on every run, so a failure can be reproduced.
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  auto random_vec = [&] {
    std::vector<float> v(sem::DIMS);
    for (auto& x : v) x = normal(rng);
    return v;
  };
  std::vector<std::int64_t> pages;
  for (int i = 0; i < 50; ++i) {
    pages.push_back(add_page(*db, "https://p" + std::to_string(i) + ".example/"));
    add_chunk(*db, pages.back(), std::nullopt, "chunk", random_vec());
  }
  sem::build_index(&*db);
  // With limit 100 the neighbour query asks for all 50 entries.
  auto query = random_vec();
  auto hits = sem::search_by_vector(query.data(), 100, &*db);
  // Each page has one chunk, so the 50 entries give 50 distinct pages, well under the limit.
  ASSERT_EQ(hits.size(), 50u);
  for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score);
}

TEST_F(VectorIndex, LargeBuildsMapEveryLabelToItsRow) {
  auto db = storage::get_db();
  std::mt19937 rng(9);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> stored;
  // This page has no chunk and shifts the numbering: chunk row i + 1 belongs to page i + 2. Taking
  // a chunk's label for a page id would therefore show up as a wrong page.
  db->execute("INSERT INTO pages (id, url) VALUES (1, 'https://first.example/')");
  for (int i = 0; i < 1000; ++i) {  // large enough for the build to add from several threads
    std::vector<float> v(sem::DIMS);
    for (auto& x : v) x = normal(rng);
    stored.push_back(v);
    db->execute("INSERT INTO pages (id, url) VALUES (?, ?)", {i + 2, "https://p" + std::to_string(i) + ".example/"});
    db->execute("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, 0, ?, ?)",
                {i + 2, "chunk " + std::to_string(i), sem::encode_embedding(v.data())});
  }
  db->commit();
  sem::build_index(&*db);
  EXPECT_EQ(sem::index_stats().count, 1000u);
  EXPECT_EQ(sem::index_stats().room, 1024u);
  // The first two rows, the last two and one from the middle are probed, so a label shifted at
  // either end of the table is noticed.
  for (int i : {0, 1, 499, 998, 999}) {
    // A stored vector is its own nearest neighbour, so the top hit must be the very row it was
    // written to.
    auto hits = sem::search_by_vector(stored[i].data(), 3, &*db);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].page_id, i + 2);
    EXPECT_EQ(hits[0].chunk_text, "chunk " + std::to_string(i));
    // The random vectors are not of unit length; a score of 1 shows that length does not enter
    // into the similarity.
    EXPECT_NEAR(hits[0].score, 1.0f, 1e-5);
  }
}

TEST(BestChunkPerPage, TiesKeepTheOrderFirstMet) {
  // Keys are chunk labels. The flag is true for a chunk of a local page and false for a remote
  // one, whose page id is then not used. Label 7 is left out on purpose, to stand for a deleted
  // row.
  std::unordered_map<std::int64_t, sem::ChunkOwner> rows = {
      {1, {true, 10, "p10 first"}}, {2, {true, 20, "p20"}},  {3, {true, 10, "p10 tie"}},
      {4, {false, 0, "remote"}},    {5, {true, 30, "p30"}},  {6, {true, 30, "p30 better"}}};
  // Traced in order: 4 is remote and skipped, 1 opens page 10, 2 opens page 20, 3 only ties for
  // page 10, 7 has no row, 5 opens page 30 at 0.5 and 6 raises it to 0.9. Three pages then tie at
  // 0.9 and keep the order in which they were met: 10, 20, 30.
  std::vector<sem::Neighbour> neighbours = {{4, 0.99f}, {1, 0.9f}, {2, 0.9f}, {3, 0.9f}, {7, 0.95f}, {5, 0.5f},
                                            {6, 0.9f}};
  auto hits = sem::best_chunk_per_page(neighbours, rows, 10);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].page_id, 10);
  EXPECT_EQ(hits[0].chunk_text, "p10 first");  // a tie does not replace the first chunk met
  EXPECT_EQ(hits[1].page_id, 20);
  EXPECT_EQ(hits[2].page_id, 30);  // raised to 0.9 by a strictly better chunk, after the others
  EXPECT_EQ(hits[2].chunk_text, "p30 better");
  // The limit counts pages after grouping, not chunks.
  EXPECT_EQ(sem::best_chunk_per_page(neighbours, rows, 2).size(), 2u);
}

TEST_F(VectorIndex, BadStoredVectorFailsTheBuildAndKeepsTheLiveIndex) {
  auto db = storage::get_db();
  auto a = add_page(*db, "https://a.example/");
  add_chunk(*db, a, std::nullopt, "good", vec(0));
  sem::build_index(&*db);
  // 1532 bytes hold 383 floats and the 1540 below hold 385, one too few and one too many.
  db->execute("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, 1, 'short', ?)",
              {a, storage::Blob(1532)});
  db->execute("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, 2, 'long', ?)",
              {a, storage::Blob(1540)});
  db->commit();
  EXPECT_THROW(sem::build_index(&*db), std::runtime_error);
  // The failed build must not touch the index in use, so the one good entry from the first build
  // is still there and still answers.
  EXPECT_EQ(sem::index_stats().count, 1u);
  EXPECT_EQ(sem::search_by_vector(vec(0).data(), 5, &*db).size(), 1u);
}

TEST_F(VectorIndex, StoringAPageReplacesItsRowsAndLeavesOldLabelsStale) {
  install_model();
  auto db = storage::get_db();
  auto p = add_page(*db, "https://solar.example/");
  // The blank line separates two paragraphs, which become two chunks.
  sem::store_embeddings(p, "Solar", "Panels on the roof make electricity.\n\nBatteries store it for the night.", *db);
  EXPECT_EQ(db->query_one("SELECT COUNT(*) AS n FROM chunks WHERE page_id = ?", {p})->integer("n"), 2);
  sem::store_embeddings(p, "Solar", "One paragraph only, about inverters and panels.", *db);
  auto rows = db->query("SELECT chunk_index, chunk_text FROM chunks WHERE page_id = ?", {p});
  ASSERT_EQ(rows.size(), 1u);
  // A chunk's text is the title, a colon and the paragraph, so the title is embedded with it.
  EXPECT_EQ(rows[0].text("chunk_text"), "Solar: One paragraph only, about inverters and panels.");
  // Two labels from the first call and one from the second.
  EXPECT_EQ(sem::index_stats().count, 3u);  // the two old labels stay until the next build

  auto hits = sem::semantic_search("inverters", 10, &*db);
  // Three labels are searched, but the two stale ones have no row any more and drop out.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].page_id, p);
  EXPECT_EQ(hits[0].chunk_text, rows[0].text("chunk_text"));

  // No chunks: the earlier rows stay.
  sem::store_embeddings(p, "", "   ", *db);
  EXPECT_EQ(db->query("SELECT id FROM chunks WHERE page_id = ?", {p}).size(), 1u);

  // Remote pages: one row of "title: note"; a blank text stores nothing and keeps the row.
  auto r = add_remote_page(*db, "https://remote.example/");
  sem::store_remote_embeddings(r, "Wind", "turbines", *db);
  EXPECT_EQ(db->query_one("SELECT chunk_text FROM chunks WHERE remote_page_id = ?", {r})->text("chunk_text"),
            "Wind: turbines");
  sem::store_remote_embeddings(r, " ", "", *db);
  sem::store_remote_embeddings(r, "", "", *db);
  EXPECT_EQ(db->query_one("SELECT chunk_text FROM chunks WHERE remote_page_id = ?", {r})->text("chunk_text"),
            "Wind: turbines");
  // With an empty note the text is the bare title, without a trailing colon, and it replaces the
  // earlier row.
  sem::store_remote_embeddings(r, "Wind", "", *db);
  EXPECT_EQ(db->query_one("SELECT chunk_text FROM chunks WHERE remote_page_id = ?", {r})->text("chunk_text"), "Wind");
  // The remote row is indexed but never returned.
  for (const auto& h : sem::semantic_search("Wind", 10, &*db)) EXPECT_EQ(h.page_id, p);
}

TEST_F(VectorIndex, FailedEmbeddingDeletesNothing) {
  auto db = storage::get_db();
  auto p = add_page(*db, "https://kept.example/");
  add_chunk(*db, p, std::nullopt, "kept: earlier chunk", vec(3));
  // No model files and the hub unreachable: embedding fails before any deletion.
  EXPECT_ANY_THROW(sem::store_embeddings(p, "kept", "a body that would make a new chunk", *db));
  EXPECT_EQ(db->query_one("SELECT chunk_text FROM chunks WHERE page_id = ?", {p})->text("chunk_text"),
            "kept: earlier chunk");
  // A transaction left open by the failure would go back to the pool with the connection and could
  // affect its next user.
  EXPECT_FALSE(db->in_transaction());
}

TEST_F(VectorIndex, ReindexReportsProgressAndLeavesNoStaleEntries) {
  install_model();
  auto db = storage::get_db();
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  sem::reindex_all(&*db, [&](std::size_t i, std::size_t n) { calls.emplace_back(i, n); });
  EXPECT_TRUE(calls.empty());  // no pages: never called

  for (int i = 0; i < 4; ++i) {
    auto p = add_page(*db, "https://r" + std::to_string(i) + ".example/", "Page " + std::to_string(i),
                      "Body text number " + std::to_string(i) + " with enough characters.");
    // The first page starts with an earlier chunk, which the reindex has to replace rather than
    // add to.
    if (i == 0) add_chunk(*db, p, std::nullopt, "old chunk", vec(9));
  }
  // It yields no row but still counts as a progress step, which makes the total 5.
  add_page(*db, "https://empty.example/", "", "");  // no chunks at all
  auto r = add_remote_page(*db, "https://remote.example/");
  sem::_add_to_index({999}, matrix(1));  // a label for a row that never existed
  // If the pool is empty now, the reindex opens a connection that stays idle afterwards, so the
  // count ends at 1; otherwise it borrows an idle one and the count is unchanged.
  const std::size_t idle_before = storage::pool().idle_count();
  // A null connection makes the reindex take one from the pool itself.
  sem::reindex_all(nullptr, [&](std::size_t i, std::size_t n) { calls.emplace_back(i, n); });
  // Steps count from 1 and cover the five local pages; the remote page is embedded too but not
  // reported.
  EXPECT_EQ(calls, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}));
  auto rows = db->query("SELECT id FROM chunks ORDER BY id");
  EXPECT_EQ(rows.size(), 5u);  // four pages and the remote page
  // Equal counts mean that label 999 and the old chunk's entry have gone.
  EXPECT_EQ(sem::index_stats().count, rows.size());
  EXPECT_FALSE(db->query_one("SELECT id FROM chunks WHERE chunk_text = 'old chunk'"));
  EXPECT_TRUE(db->query_one("SELECT id FROM chunks WHERE remote_page_id = ?", {r}));
  // The reindex gave its pooled connection back.
  EXPECT_EQ(storage::pool().idle_count(), std::max<std::size_t>(idle_before, 1));
}

}  // namespace

namespace {

// A rebuild fills its graph without holding the index lock: searches answer from the old graph
// meanwhile, and vectors added during the rebuild are in the new one exactly once.
TEST_F(VectorIndex, SearchesAndAddsGoOnWhileARebuildRuns) {
  auto db = storage::get_db();
  const std::int64_t page = add_page(*db, "https://big.example/");
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  // Enough vectors for the rebuild to outlast the adds and the search below; with few, it could
  // finish first and the test would show nothing.
  const int stored = 4000;
  for (int i = 0; i < stored; ++i) {
    std::vector<float> v(sem::DIMS);
    for (auto& x : v) x = normal(rng);
    add_chunk(*db, page, std::nullopt, "chunk", v, i);
  }
  const std::int64_t probe = add_chunk(*db, page, std::nullopt, "probe", vec(5), stored);
  sem::build_index(&*db);

  // Written by the rebuild thread and read by this one, hence atomic.
  std::atomic<bool> done{false};
  std::thread rebuild([&] {
    // Called without a connection, so that db stays with this thread alone.
    sem::build_index();
    done = true;
  });
  // Added while the rebuild runs: stored first, as store_embeddings does, then indexed.
  std::vector<std::int64_t> added;
  for (int i = 0; i < 20 && !done; ++i) {
    // The row is committed before its label is added, so the rebuild may meet the vector in the
    // table, as a live add, or both ways; it must still end up with one entry.
    added.push_back(add_chunk(*db, page, std::nullopt, "late", vec(7), stored + 1 + i));
    sem::_add_to_index({added.back()}, matrix(1, 7));
  }
  // The probe matches the query exactly, while the late vectors lie along another axis and score
  // 0, so the expected hit does not depend on how many were added.
  auto hits = sem::search_by_vector(vec(5).data(), 1, &*db);
  // Must be read between the search and the join; after the join the flag is true in any case.
  const bool answered_during_rebuild = !done;
  // Joined before the first ASSERT, because a failing ASSERT returns from the test, and destroying
  // a thread that is still joinable ends the process.
  rebuild.join();

  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].chunk_text, "probe");
  EXPECT_TRUE(answered_during_rebuild) << "the search waited for the whole rebuild";
  // Without at least one late vector the count below would say nothing about adds during a
  // rebuild.
  EXPECT_FALSE(added.empty());
  // With 20 late vectors this is 4001 + 20 = 4021; a lost one would make it smaller.
  EXPECT_EQ(sem::index_stats().count, static_cast<std::size_t>(stored + 1) + added.size())
      << "every vector added during the rebuild is in the new graph, none twice";
  (void)probe;
}

}  // namespace
