// Reciprocal rank fusion: one ranking made of the keyword ranking and the semantic ranking, each
// page scored by its positions in both.
#pragma once

#include <cstdint>
#include <vector>

namespace wrenlet::search {

// The pages of keyword and semantic (ids, best first) by fused score, best first: position r
// (from 0) in either list is worth 1 / (60 + r + 1), summed over both. Equal scores keep the
// order in which pages first appear, keyword ids first, then the semantic pages not among them.
// With no keyword ids the semantic list is returned as it is.
std::vector<std::int64_t> fuse(const std::vector<std::int64_t>& keyword, const std::vector<std::int64_t>& semantic);

}  // namespace wrenlet::search
