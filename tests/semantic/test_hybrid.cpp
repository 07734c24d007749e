// Hybrid ranking: reciprocal rank fusion, the reranked head and the tail, missing rows, and the
// cross-encoder's absence and failures.
#include <gtest/gtest.h>

#include "semantic/hybrid.h"
#include "semantic_home.h"

namespace sem = wrenlet::semantic;
namespace storage = wrenlet::storage;
namespace fs = std::filesystem;

namespace {

// Every test starts with an empty database and no model files, as SemanticHome sets them up. The
// helpers turn rows and result lists into plain page ids, so an expected ranking can be written as
// a list of numbers.
class Hybrid : public sem::testing::SemanticHome {
 protected:
  // Pages with ids 1..n (titles "page i").
  void add_pages(int n) {
    auto db = storage::get_db();
    for (int i = 1; i <= n; ++i) {
      // RerankedHeadThenTail rebuilds the reranker's documents from this title and body wording,
      // so the two must change together.
      db->execute("INSERT INTO pages (id, url, title, body) VALUES (?, ?, ?, ?)",
                  {i, "https://p" + std::to_string(i) + ".example/", "page " + std::to_string(i),
                   "body of page " + std::to_string(i) + " about gardens and bicycles"});
    }
    // ranked() takes its own connection from the pool, which need not be this one, so the rows
    // must be committed to be visible there.
    db->commit();
  }

  static std::vector<sem::SemanticHit> semantic(std::vector<std::int64_t> ids) {
    std::vector<sem::SemanticHit> hits;
    float score = 0.9f;
    // The score drops before it is stored, so the list runs best first: ids {3, 4} get 0.89 and
    // 0.88.
    for (auto id : ids) hits.push_back({id, score -= 0.01f, "page " + std::to_string(id) + ": chunk"});
    return hits;
  }

  static std::vector<std::int64_t> ids(const std::vector<sem::HybridHit>& hits) {
    std::vector<std::int64_t> out;
    for (const auto& h : hits) out.push_back(h.page_id);
    return out;
  }

  // Both ends are included: range(1, 30) holds 30 ids, and from > to gives an empty list.
  static std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> out;
    for (auto i = from; i <= to; ++i) out.push_back(i);
    return out;
  }

  std::vector<std::int64_t> ranked(const std::vector<std::int64_t>& keyword, const std::vector<std::int64_t>& sem_ids,
                                   bool rerank, std::size_t limit = 10) {
    auto db = storage::get_db();
    // Drops scores and chunk texts and keeps the ids; tests that need the texts call rank_hybrid
    // themselves.
    return ids(sem::rank_hybrid("gardens", keyword, semantic(sem_ids), limit, &*db, rerank));
  }
};

TEST_F(Hybrid, FusionOrdersWithoutACrossEncoder) {
  add_pages(120);
  const std::int64_t A = 1, B = 2, C = 3, D = 4;
  struct Case {
    const char* name;
    std::vector<std::int64_t> keyword, semantic, expected;
  };
  // Fusion adds a reciprocal-rank share from each list a page is in. With keywords {A, B} and
  // semantic {C, A}, A collects a first and a second place, C one first place and B one second
  // place, hence A, C, B. With {A, B} and {C}, A and C tie on one first place each and A stays
  // ahead.
  const std::vector<Case> cases = {
      {"keywords alone", {5, 9, 2}, {}, {5, 9, 2}},
      {"semantic alone", {}, {C, D}, {C, D}},
      {"nothing", {}, {}, {}},
      {"A in both lists wins", {A, B}, {C, A}, {A, C, B}},
      {"equal scores keep table order", {A, B}, {C}, {A, C, B}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ranked(c.keyword, c.semantic, false), c.expected) << c.name;
    // With reranking on but no cross-encoder files the order is the same.
    EXPECT_EQ(ranked(c.keyword, c.semantic, true), c.expected) << c.name << " (rerank)";
  }
  auto db = storage::get_db();
  // Page 9 is third by keyword and first by meaning, which beats page 5's single first place, so
  // it leads. The chunk text comes from the semantic hit, so a page found by keyword alone has an
  // empty one.
  auto hits = sem::rank_hybrid("q", {5, 9, 2}, semantic({9}), 10, &*db, false);
  EXPECT_EQ(hits[0].chunk_text, "page 9: chunk");  // 9 is in both lists
  EXPECT_EQ(hits[1].chunk_text, "");

  // With reranking on, 100 candidates come back as 30 whether the limit is 10, as here, or 100, as
  // below. With it off the limit itself cuts the list, here to 5.
  EXPECT_EQ(ranked(range(1, 100), {}, true), range(1, 30));
  EXPECT_EQ(ranked(range(1, 100), {}, false, 5), range(1, 5));
  EXPECT_EQ(ranked(range(1, 100), {}, true, 100).size(), 30u);
  // The reranking calls above found no files, so nothing may have been loaded.
  EXPECT_EQ(sem::reranker_slot().published(), nullptr);
}

TEST_F(Hybrid, MissingRowsInTheHeadAndTail) {
  add_pages(40);
  auto db = storage::get_db();
  db->execute("DELETE FROM pages WHERE id IN (3, 25)");
  db->commit();
  // Of 40 candidates the first 30 are kept: 1 to 20 are the head, 21 to 30 the tail. Dropping 3
  // leaves 29 results, as page 31 does not move up to fill the gap.
  auto got = ranked(range(1, 40), {}, true);
  std::vector<std::int64_t> expected = range(1, 30);
  expected.erase(std::find(expected.begin(), expected.end(), 3));  // a head page without a row goes
  EXPECT_EQ(got, expected);                                        // a tail page without one stays (25)

  // No head page has a row: nothing, although tail pages exist.
  EXPECT_TRUE(ranked(range(1000, 1040), {}, true).empty());
}

// The pairs hold a document's index and its score, so {0.1, 0.9, 0.9} gives the indices 1, 2, 0.
TEST(RankByScore, HighestFirstTiesInDocumentOrder) {
  auto r = sem::rank_by_score({0.1f, 0.9f, 0.9f}, 10);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].first, 1u);
  EXPECT_EQ(r[1].first, 2u);
  EXPECT_EQ(r[2].first, 0u);
  EXPECT_EQ(sem::rank_by_score({0.1f, 0.9f, 0.9f}, 2).size(), 2u);
}

TEST_F(Hybrid, CrossEncoderIsLookedUpUntilItsFilesAppear) {
  EXPECT_EQ(sem::_get_reranker(), nullptr);
  // Without a model, documents keep their input order, are cut to the limit and carry a score of
  // 0.
  auto unscored = sem::rerank("q", {"a", "b", "c"}, 2);
  ASSERT_EQ(unscored.size(), 2u);
  EXPECT_EQ(unscored[1], (std::pair<std::size_t, float>{1, 0.0f}));

  fs::create_directories(sem::RERANKER_DIR());
  fs::copy_file(sem::testing::fixtures_dir() / "cross-encoder" / "model.onnx", sem::RERANKER_DIR() / "model.onnx");
  EXPECT_EQ(sem::_get_reranker(), nullptr);  // one file is not enough
  fs::copy_file(sem::testing::fixtures_dir() / "cross-encoder" / "tokenizer.json",
                sem::RERANKER_DIR() / "tokenizer.json");
  // The two failed lookups above must not be remembered: the model is picked up as soon as both
  // files exist, with no reset in between. Later calls return the same object.
  auto loaded = sem::_get_reranker();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(sem::_get_reranker(), loaded);

  const std::vector<std::string> docs = {"licence terms", "the software is provided as is",
                                         "gardens", "copyright notice and permission", "warranty"};
  auto scored = sem::rerank("copyright licence", docs, 10);
  ASSERT_EQ(scored.size(), docs.size());
  for (std::size_t i = 1; i < scored.size(); ++i) EXPECT_GE(scored[i - 1].second, scored[i].second);
  // The loop above would pass if all scores were equal; this shows that the model tells the
  // documents apart.
  EXPECT_NE(scored[0].second, scored[4].second);
  EXPECT_EQ(sem::rerank("copyright licence", docs, 3).size(), 3u);
}

TEST_F(Hybrid, CrossEncoderWithoutTypeIdsIsFedTheOtherTwoInputs) {
  fs::create_directories(sem::RERANKER_DIR());
  fs::copy_file(sem::testing::fixtures_dir() / "cross-encoder-no-types" / "model.onnx", sem::RERANKER_DIR() / "model.onnx");
  fs::copy_file(sem::testing::fixtures_dir() / "tokenizer.json", sem::RERANKER_DIR() / "tokenizer.json");
  auto scored = sem::rerank("copyright", {"licence", "warranty", "gardens"}, 10);
  ASSERT_EQ(scored.size(), 3u);
  // Differing scores rule out the zeros that rerank() gives when there is no model, so the model
  // ran on these inputs.
  EXPECT_NE(scored[0].second, scored[2].second);
}

TEST_F(Hybrid, RerankedHeadThenTail) {
  add_pages(35);
  install_reranker();
  auto db = storage::get_db();
  // The expected head order is the cross-encoder's order of the same documents.
  std::vector<std::string> docs;
  for (int i = 1; i <= 20; ++i) {
    // The text must match what rank_hybrid gives the reranker, title, full stop and body, or the
    // two orders could differ.
    docs.push_back("page " + std::to_string(i) + ". body of page " + std::to_string(i) + " about gardens and bicycles");
  }
  std::vector<std::int64_t> expected;
  // Indices count from 0 and page ids from 1, so index 4 stands for page 5.
  for (const auto& [index, score] : sem::rerank("gardens", docs, 20)) expected.push_back(static_cast<std::int64_t>(index) + 1);
  ASSERT_NE(expected, range(1, 20));  // the cross-encoder really reorders
  // The tail follows in fused order, and pages 31 to 35 fall outside the 30 candidates.
  for (auto id : range(21, 30)) expected.push_back(id);
  EXPECT_EQ(ranked(range(1, 35), {}, true), expected);
}

TEST_F(Hybrid, FailingCrossEncoderKeepsTheFusedHead) {
  add_pages(25);
  // The embedding model in the cross-encoder's place: 384 numbers per token, not one per pair.
  fs::create_directories(sem::RERANKER_DIR());
  fs::copy_file(sem::testing::fixtures_dir() / "model.onnx", sem::RERANKER_DIR() / "model.onnx");
  fs::copy_file(sem::testing::fixtures_dir() / "tokenizer.json", sem::RERANKER_DIR() / "tokenizer.json");
  // Called directly, rerank() lets the error through; rank_hybrid below absorbs it and returns the
  // 25 pages in fused order.
  EXPECT_THROW(sem::rerank("q", {"a", "b"}), std::runtime_error);
  EXPECT_EQ(ranked(range(1, 25), {}, true), range(1, 25));
}

TEST_F(Hybrid, SearchesStoredPagesEndToEnd) {
  install_model();
  add_pages(3);
  auto db = storage::get_db();
  EXPECT_TRUE(sem::hybrid_search("gardens", {}, 10, &*db).empty());  // no index yet
  // A missing index costs the semantic half alone: keyword results still come back in the order
  // given.
  EXPECT_EQ(ids(sem::hybrid_search("gardens", {2, 1}, 10, &*db)), (std::vector<std::int64_t>{2, 1}));
  for (int i = 1; i <= 3; ++i) {
    auto row = db->query_one("SELECT title, body FROM pages WHERE id = ?", {i});
    // This also adds the vectors to the live index, so no build_index() is needed before the
    // search below.
    sem::store_embeddings(i, row->text("title"), row->text("body"), *db);
  }
  auto hits = sem::hybrid_search("gardens", {}, 10, &*db, true);
  ASSERT_EQ(hits.size(), 3u);
  // rfind with position 0 tests for a prefix: each chunk text starts with its page's title and a
  // colon.
  for (const auto& h : hits) EXPECT_EQ(h.chunk_text.rfind("page " + std::to_string(h.page_id) + ": ", 0), 0u);
}

}  // namespace
