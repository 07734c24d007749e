// Reciprocal rank fusion of the keyword and semantic rankings.
#include "search/fusion.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace wrenlet::search {

namespace {

// Damps the head of each list: with 60, the first place is worth little more than the fifth,
// so a page near the top of both lists beats one at the very top of only one.
constexpr double kFusionK = 60;

}  // namespace

std::vector<std::int64_t> fuse(const std::vector<std::int64_t>& keyword, const std::vector<std::int64_t>& semantic) {
  if (keyword.empty()) return semantic;
  std::vector<std::pair<std::int64_t, double>> table;  // in order of first appearance
  std::unordered_map<std::int64_t, std::size_t> row_of;
  auto add = [&](std::int64_t id, std::size_t rank) {
    auto [it, fresh] = row_of.try_emplace(id, table.size());
    if (fresh) table.emplace_back(id, 0.0);
    table[it->second].second += 1.0 / (kFusionK + static_cast<double>(rank) + 1.0);
  };
  for (std::size_t r = 0; r < keyword.size(); ++r) add(keyword[r], r);
  for (std::size_t r = 0; r < semantic.size(); ++r) add(semantic[r], r);
  std::stable_sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::int64_t> fused;
  fused.reserve(table.size());
  for (const auto& [id, score] : table) fused.push_back(id);
  return fused;
}

}  // namespace wrenlet::search
