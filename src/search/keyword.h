// The keyword query: the saved pages matching an FTS5 MATCH expression, ranked by BM25 with a
// word in the title weighing most.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/connection.h"

namespace wrenlet::search {

// The most pages the keyword query returns; also how many fused pages a search keeps.
inline constexpr int kKeywordLimit = 100;

// Up to kKeywordLimit ids of the pages matching match (an expression from _sanitize_fts_query), best
// first. Columns weigh title 10, address 5, note 3, body 1. An expression FTS5 rejects finds
// nothing.
std::vector<std::int64_t> keyword_ids(storage::Connection& db, const std::string& match);

}  // namespace wrenlet::search
