// Reciprocal rank fusion alone: scores by position in both lists, ties, and a list that is
// empty or lacks a page on one side.
#include <gtest/gtest.h>

#include "search/fusion.h"

namespace wrenlet::search {
namespace {

TEST(Fusion, PositionsInBothListsDecideAndTiesKeepFirstAppearance) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> keyword, semantic, expected;
  };
  const std::vector<Case> cases = {
      // 1 and 3 score 1/61 + 1/63 alike and stay in keyword order; 2 scores 2/62, just less.
      {"mirrored lists", {1, 2, 3}, {3, 2, 1}, {1, 3, 2}},
      // 9 is first among the semantic pages only: it ties with the keyword page first and follows it.
      {"a page on one side only", {1, 2, 3}, {9}, {1, 9, 2, 3}},
      {"two pages on the semantic side only", {1, 2}, {8, 9}, {1, 8, 2, 9}},
      {"in both beats first in one", {1, 2, 3}, {3}, {3, 1, 2}},
      {"no semantic pages", {4, 2, 7}, {}, {4, 2, 7}},
      // Without keyword pages the semantic list answers as it came, repeats and all.
      {"no keyword pages", {}, {5, 3, 5}, {5, 3, 5}},
      {"neither", {}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(fuse(c.keyword, c.semantic), c.expected) << c.name;
}

TEST(Fusion, ALongListSinksBelowPagesNearTheTopOfBoth) {
  std::vector<std::int64_t> keyword, semantic;
  for (std::int64_t id = 1; id <= 100; ++id) keyword.push_back(id);
  semantic = {50, 60};
  const auto fused = fuse(keyword, semantic);
  ASSERT_EQ(fused.size(), 100u);
  // 50 (1/110 + 1/61) and 60 (1/120 + 1/62) climb above 1 (1/61), the rest keep their order.
  EXPECT_EQ(std::vector<std::int64_t>(fused.begin(), fused.begin() + 4), (std::vector<std::int64_t>{50, 60, 1, 2}));
  EXPECT_EQ(fused.back(), 100);
}

}  // namespace
}  // namespace wrenlet::search
