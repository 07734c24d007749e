// embed on the generated test model: shape, unit length, the query prefix, batching, zero rows
// and concurrent first use.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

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

// Batches are bounded by tokens as well as by texts, so long texts cannot fill BATCH_SIZE rows of
// MAX_TOKENS each.
TEST(BatchBounds, EveryBatchStaysWithinItsTextsAndTokens) {
  static_assert(sem::BATCH_TOKENS / sem::MAX_TOKENS == 4, "the cases below are worked out for four");
  struct Case {
    const char* name;
    std::vector<std::size_t> lengths;  // longest first
    std::size_t max_rows;
    std::vector<std::size_t> bounds;
  };
  const std::vector<std::size_t> long_then_short = [] {
    std::vector<std::size_t> v(10, sem::MAX_TOKENS);
    v.insert(v.end(), 40, 16);
    return v;
  }();
  const std::vector<Case> cases = {
      {"none", {}, 32, {0}},
      {"short texts fill the rows", std::vector<std::size_t>(70, 16), 32, {0, 32, 64, 70}},
      {"rows shared among threads", std::vector<std::size_t>(10, 16), 5, {0, 5, 10}},
      // Four of MAX_TOKENS fit; the third batch pads two short texts to its long first one.
      {"long texts take fewer rows", long_then_short, 32, {0, 4, 8, 12, 44, 50}},
      {"a text over the budget goes alone", {sem::BATCH_TOKENS * 2, sem::BATCH_TOKENS * 2, 1}, 32, {0, 1, 2, 3}},
      {"empty encodings count as one token", {0, 0, 0}, 2, {0, 2, 3}},
  };
  for (const auto& c : cases) {
    const auto bounds = sem::batch_bounds(c.lengths, c.max_rows);
    ASSERT_FALSE(bounds.empty()) << c.name;
    EXPECT_EQ(bounds.back(), c.lengths.size()) << c.name;
    for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
      const std::size_t rows = bounds[b + 1] - bounds[b];
      EXPECT_GE(rows, 1u) << c.name;
      EXPECT_LE(rows, c.max_rows) << c.name;
      if (rows > 1) EXPECT_LE(rows * c.lengths[bounds[b]], sem::BATCH_TOKENS) << c.name << " batch " << b;
    }
    EXPECT_EQ(bounds, c.bounds) << c.name;
  }
}

// The background paths run the model on helpers of background priority: the same vectors, and the
// caller keeps its own priority for the writes that follow.
TEST_F(Embed, BackgroundThreadsGiveTheSameVectorsAndLeaveTheCallersPriority) {
  install_model();
  auto callers_policy = [] {
    int policy = 0;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    return std::make_pair(policy, getpriority(PRIO_PROCESS, 0));
  };
  const auto before = callers_policy();
  for (std::size_t n : {1u, 5u, 70u}) {
    const auto texts = sample_texts(n);
    const auto here = sem::embed(texts);
    const auto background = sem::embed(texts, false, sem::ModelThreads::kBackground);
    ASSERT_EQ(background.rows, n);
    for (std::size_t r = 0; r < n; ++r) EXPECT_LT(max_diff(here.row(r), background.row(r)), 1e-6) << n << " " << r;
    EXPECT_EQ(callers_policy(), before) << n;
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
