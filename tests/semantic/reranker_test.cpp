// The cross-encoder reranker: its model looked up until its files appear, scores, the reranked
// head of a fused ranking and its tail, missing rows, and the cross-encoder's failures.
#include <gtest/gtest.h>

#include "numbered_pages.h"
#include "semantic/reranker.h"

namespace sem = wrenlet::semantic;
namespace storage = wrenlet::storage;
namespace fs = std::filesystem;

namespace {

class Reranker : public sem::testing::NumberedPages {
 protected:
  // rerank_fused of fused (no semantic results) for "gardens".
  std::vector<std::int64_t> reranked(const std::vector<std::int64_t>& fused) {
    auto db = storage::get_db();
    return sem::rerank_fused("gardens", fused, {}, &*db);
  }
};

TEST_F(Reranker, MissingRowsInTheHeadAndTail) {
  add_pages(40);
  auto db = storage::get_db();
  db->execute("DELETE FROM pages WHERE id IN (3, 25)");
  db->commit();
  auto got = reranked(range(1, 40));
  std::vector<std::int64_t> expected = range(1, 30);
  expected.erase(std::find(expected.begin(), expected.end(), 3));  // a head page without a row goes
  EXPECT_EQ(got, expected);                                        // a tail page without one stays (25)

  // No head page has a row: nothing, although tail pages exist.
  EXPECT_TRUE(reranked(range(1000, 1040)).empty());
}

TEST(RankByScore, HighestFirstTiesInDocumentOrder) {
  auto r = sem::rank_by_score({0.1f, 0.9f, 0.9f}, 10);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].first, 1u);
  EXPECT_EQ(r[1].first, 2u);
  EXPECT_EQ(r[2].first, 0u);
  EXPECT_EQ(sem::rank_by_score({0.1f, 0.9f, 0.9f}, 2).size(), 2u);
}

TEST_F(Reranker, CrossEncoderIsLookedUpUntilItsFilesAppear) {
  EXPECT_EQ(sem::_get_reranker(), nullptr);
  auto unscored = sem::rerank("q", {"a", "b", "c"}, 2);
  ASSERT_EQ(unscored.size(), 2u);
  EXPECT_EQ(unscored[1], (std::pair<std::size_t, float>{1, 0.0f}));

  fs::create_directories(sem::RERANKER_DIR());
  fs::copy_file(sem::testing::fixtures_dir() / "cross-encoder" / "model.onnx", sem::RERANKER_DIR() / "model.onnx");
  EXPECT_EQ(sem::_get_reranker(), nullptr);  // one file is not enough
  fs::copy_file(sem::testing::fixtures_dir() / "cross-encoder" / "tokenizer.json",
                sem::RERANKER_DIR() / "tokenizer.json");
  auto loaded = sem::_get_reranker();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(sem::_get_reranker(), loaded);

  const std::vector<std::string> docs = {"licence terms", "the software is provided as is",
                                         "gardens", "copyright notice and permission", "warranty"};
  auto scored = sem::rerank("copyright licence", docs, 10);
  ASSERT_EQ(scored.size(), docs.size());
  for (std::size_t i = 1; i < scored.size(); ++i) EXPECT_GE(scored[i - 1].second, scored[i].second);
  EXPECT_NE(scored[0].second, scored[4].second);
  EXPECT_EQ(sem::rerank("copyright licence", docs, 3).size(), 3u);
}

TEST_F(Reranker, CrossEncoderWithoutTypeIdsIsFedTheOtherTwoInputs) {
  fs::create_directories(sem::RERANKER_DIR());
  fs::copy_file(sem::testing::fixtures_dir() / "cross-encoder-no-types" / "model.onnx", sem::RERANKER_DIR() / "model.onnx");
  fs::copy_file(sem::testing::fixtures_dir() / "tokenizer.json", sem::RERANKER_DIR() / "tokenizer.json");
  auto scored = sem::rerank("copyright", {"licence", "warranty", "gardens"}, 10);
  ASSERT_EQ(scored.size(), 3u);
  EXPECT_NE(scored[0].second, scored[2].second);
}

TEST_F(Reranker, RerankedHeadThenTail) {
  add_pages(35);
  install_reranker();
  auto db = storage::get_db();
  // The expected head order is the cross-encoder's order of the same documents.
  std::vector<std::string> docs;
  for (int i = 1; i <= 20; ++i) {
    docs.push_back("page " + std::to_string(i) + ". body of page " + std::to_string(i) + " about gardens and bicycles");
  }
  std::vector<std::int64_t> expected;
  for (const auto& [index, score] : sem::rerank("gardens", docs, 20)) expected.push_back(static_cast<std::int64_t>(index) + 1);
  ASSERT_NE(expected, range(1, 20));  // the cross-encoder really reorders
  for (auto id : range(21, 30)) expected.push_back(id);
  EXPECT_EQ(reranked(range(1, 35)), expected);
}

TEST_F(Reranker, FailingCrossEncoderKeepsTheFusedHead) {
  add_pages(25);
  // The embedding model in the cross-encoder's place: 384 numbers per token, not one per pair.
  fs::create_directories(sem::RERANKER_DIR());
  fs::copy_file(sem::testing::fixtures_dir() / "model.onnx", sem::RERANKER_DIR() / "model.onnx");
  fs::copy_file(sem::testing::fixtures_dir() / "tokenizer.json", sem::RERANKER_DIR() / "tokenizer.json");
  EXPECT_THROW(sem::rerank("q", {"a", "b"}), std::runtime_error);
  EXPECT_EQ(reranked(range(1, 25)), range(1, 25));
}

}  // namespace
