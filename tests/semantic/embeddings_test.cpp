// embed on the generated test model: shape, unit length, the query prefix, batching, zero rows
// and concurrent first use.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "semantic_home.h"

namespace sem = wrenlet::semantic;
namespace fs = std::filesystem;

namespace {

class Embed : public sem::testing::SemanticHome {};

double norm(const float* row) {
  double s = 0;
  for (std::size_t k = 0; k < sem::DIMS; ++k) s += double(row[k]) * row[k];
  return std::sqrt(s);
}

double max_diff(const float* a, const float* b) {
  double d = 0;
  for (std::size_t k = 0; k < sem::DIMS; ++k) d = std::max(d, double(std::fabs(a[k] - b[k])));
  return d;
}

std::vector<std::string> sample_texts(std::size_t n) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < n; ++i) {
    std::string t = "text number " + std::to_string(i);
    for (std::size_t k = 0; k < i % 7; ++k) t += " with the licence terms and conditions";
    texts.push_back(t);
  }
  return texts;
}

TEST_F(Embed, EmptyListLoadsNoModel) {
  auto m = sem::embed({});
  EXPECT_EQ(m.rows, 0u);
  EXPECT_TRUE(m.values.empty());
  EXPECT_EQ(sem::embedding_slot().published(), nullptr);
  EXPECT_FALSE(fs::exists(sem::MODEL_DIR()));
}

TEST_F(Embed, RowsAreUnitLengthAndQueriesGetThePrefix) {
  install_model();
  const auto texts = sample_texts(70);  // three batches, the last partial
  auto m = sem::embed(texts);
  ASSERT_EQ(m.rows, 70u);
  ASSERT_EQ(m.values.size(), 70u * sem::DIMS);
  for (std::size_t r = 0; r < m.rows; ++r) EXPECT_NEAR(norm(m.row(r)), 1.0, 1e-5);

  // Batching and padding do not change a text's vector.
  for (std::size_t r : {0u, 33u, 69u}) {
    auto alone = sem::embed({texts[r]});
    EXPECT_LT(max_diff(alone.row(0), m.row(r)), 1e-5) << r;
  }

  auto as_query = sem::embed({"solar panels"}, true);
  auto prefixed = sem::embed({std::string(sem::QUERY_PREFIX) + "solar panels"});
  auto passage = sem::embed({"solar panels"});
  EXPECT_LT(max_diff(as_query.row(0), prefixed.row(0)), 1e-6);
  EXPECT_GT(max_diff(as_query.row(0), passage.row(0)), 1e-3);
}

TEST_F(Embed, TextsSortedIntoBatchesOfLikeLengthKeepTheirOwnVectors) {
  install_model();
  // Lengths from one word to past the truncation, in no order, so every batch pads its texts by
  // other amounts than a text alone is, and the sort moves every text away from its place.
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < 75; ++i) {
    std::string t = "passage " + std::to_string(i);
    for (std::size_t k = 0; k < (i * 37) % 80; ++k) t += " word" + std::to_string((i + k) % 13);
    if (i % 25 == 3) {
      for (int k = 0; k < 700; ++k) t += " long";
    }
    texts.push_back(t);
  }
  const auto together = sem::embed(texts);
  ASSERT_EQ(together.rows, texts.size());
  for (std::size_t r = 0; r < texts.size(); ++r) {
    const auto alone = sem::embed({texts[r]});
    double dot = 0;
    for (std::size_t k = 0; k < sem::DIMS; ++k) dot += double(alone.row(0)[k]) * together.row(r)[k];
    EXPECT_GE(dot, 0.9999) << r;
    EXPECT_LT(max_diff(alone.row(0), together.row(r)), 1e-4) << r;
  }
}

TEST(NormalizeRows, ZeroRowsStayZeroAndOthersGetUnitLength) {
  sem::Matrix m;
  m.rows = 3;
  m.values.assign(3 * sem::DIMS, 0.0f);
  m.row(1)[5] = 3.0f;
  m.row(1)[7] = 4.0f;
  m.row(2)[0] = 1e-20f;  // shorter than 1e-12: divided by 1e-12, stays tiny
  sem::normalize_rows(m);
  for (std::size_t k = 0; k < sem::DIMS; ++k) EXPECT_EQ(m.row(0)[k], 0.0f);
  EXPECT_FLOAT_EQ(m.row(1)[5], 0.6f);
  EXPECT_FLOAT_EQ(m.row(1)[7], 0.8f);
  EXPECT_NEAR(m.row(2)[0], 1e-8f, 1e-12f);
}

TEST_F(Embed, AllZeroModelOutputStaysZero) {
  fs::create_directories(sem::MODEL_DIR());
  fs::copy_file(sem::testing::fixtures_dir() / "zero" / "model.onnx", sem::MODEL_DIR() / "model.onnx");
  fs::copy_file(sem::testing::fixtures_dir() / "tokenizer.json", sem::MODEL_DIR() / "tokenizer.json");
  auto m = sem::embed({"anything", ""}, true);
  ASSERT_EQ(m.rows, 2u);
  for (float x : m.values) EXPECT_EQ(x, 0.0f);
}

TEST_F(Embed, ConcurrentFirstUseLoadsOnceAndAgrees) {
  install_model();
  const auto texts = sample_texts(40);
  std::vector<sem::Matrix> results(4);
  std::vector<std::shared_ptr<const sem::LoadedModel>> sessions(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      results[t] = sem::embed(texts, t % 2 == 1);
      sessions[t] = sem::_get_session();
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 1; t < 4; ++t) EXPECT_EQ(sessions[t], sessions[0]);
  for (std::size_t r = 0; r < texts.size(); ++r) {
    EXPECT_LT(max_diff(results[2].row(r), results[0].row(r)), 1e-6);
    EXPECT_LT(max_diff(results[3].row(r), results[1].row(r)), 1e-6);
  }
}

}  // namespace
