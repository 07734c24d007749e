// The keyword query: the saved pages holding the query's words, ranked by BM25 with a word in the
// title weighing most; first those holding every word, then those holding some of them. Also the
// query's tag, site and exclusion filters over any list of pages, and the listing of a query made
// of filters alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "search/query_syntax.h"
#include "storage/connection.h"

namespace wrenlet::search {

// The most pages the keyword query returns; also how many fused pages a search keeps.
inline constexpr int kKeywordLimit = 100;

// The keyword ranking: ids best first, the first all_terms of them holding every word.
struct KeywordRanking {
  std::vector<std::int64_t> ids;
  std::size_t all_terms = 0;
};

// Up to kKeywordLimit pages matching q and its filters: those holding every word and phrase, and
// after them, while there is room, those holding some of the words (every phrase still required),
// never one twice. Each tier is ordered by BM25 over the words a page holds, columns weighing
// title 10, address 5, note 3, body 1. An expression FTS5 rejects finds nothing.
KeywordRanking keyword_ranking(storage::Connection& db, const ParsedQuery& q);

// Up to kKeywordLimit pages carrying q's tags, on its sites and without its excluded words, the
// most recently saved first: the answer to a query of filters alone.
std::vector<std::int64_t> filtered_pages(storage::Connection& db, const ParsedQuery& q);

// ids (in their order) without the pages that fail q's tags, sites or exclusions, or that no
// longer exist; ids unchanged when q has none of them.
std::vector<std::int64_t> keep_filtered(storage::Connection& db, const ParsedQuery& q,
                                        const std::vector<std::int64_t>& ids);

}  // namespace wrenlet::search
