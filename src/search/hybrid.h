// Hybrid ranking: the keyword (BM25) ranking fused with the semantic ranking by reciprocal rank,
// and optionally the head of the fused list reordered by the cross-encoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "semantic/vector_index.h"
#include "storage/connection.h"

namespace wrenlet::search {

// The semantic pages hybrid_search fuses with the keyword ranking, at most.
inline constexpr std::size_t kSemanticCandidates = 100;

// A page of the hybrid ranking with its best chunk text (empty when semantic search did not
// return the page).
struct HybridHit {
  std::int64_t page_id;
  std::string chunk_text;
};

// Keyword ids (best first) fused with semantic_search's 100 best pages for the query: at most
// limit pages, or with use_reranker the reranked head of 20 and the tail of 10 (at most 30
// whatever limit is). db is used for the semantic search and page rows, else a pooled connection.
std::vector<HybridHit> hybrid_search(std::string_view query_text, const std::vector<std::int64_t>& bm25_ranked_ids,
                                     std::size_t limit = 10, storage::Connection* db = nullptr,
                                     bool use_reranker = false);

// hybrid_search's work once the semantic results are known.
std::vector<HybridHit> rank_hybrid(std::string_view query_text, const std::vector<std::int64_t>& bm25_ranked_ids,
                                   const std::vector<semantic::SemanticHit>& semantic, std::size_t limit,
                                   storage::Connection* db, bool use_reranker);

}  // namespace wrenlet::search
