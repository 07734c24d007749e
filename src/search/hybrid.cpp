// Hybrid ranking: fusion, then either the first pages or the cross-encoder's order of the head.
#include "search/hybrid.h"

#include <unordered_map>

#include "search/fusion.h"
#include "semantic/reranker.h"

namespace wrenlet::search {

// Merges keyword and semantic results into one list of pages with chunk texts. hybrid_search
// fetches the semantic hits and passes them to rank_hybrid, which can also be called directly with
// hits already filtered. Both inputs must come best first, because fusion scores positions alone.
std::vector<HybridHit> hybrid_search(std::string_view query_text, const std::vector<std::int64_t>& bm25_ranked_ids,
                                     std::size_t limit, storage::Connection* db, bool use_reranker) {
  const auto semantic = semantic::semantic_search(query_text, kSemanticCandidates, db);
  return rank_hybrid(query_text, bm25_ranked_ids, semantic, limit, db, use_reranker);
}

std::vector<HybridHit> rank_hybrid(std::string_view query_text, const std::vector<std::int64_t>& bm25_ranked_ids,
                                   const std::vector<semantic::SemanticHit>& semantic, std::size_t limit,
                                   storage::Connection* db, bool use_reranker) {
  std::vector<std::int64_t> semantic_ids;
  std::unordered_map<std::int64_t, std::string> best_text;
  for (const auto& hit : semantic) {
    semantic_ids.push_back(hit.page_id);
    // The first hit's text stays if a page repeats.
    best_text.try_emplace(hit.page_id, hit.chunk_text);
  }
  // First by keyword and third by meaning scores 1/61 + 1/63, about 0.032.
  std::vector<std::int64_t> ranked = fuse(bm25_ranked_ids, semantic_ids);
  if (use_reranker) {
    ranked = semantic::rerank_fused(query_text, ranked, semantic, db);
  } else if (ranked.size() > limit) {
    // Without the size check, resize would pad a short list with zero ids.
    ranked.resize(limit);
  }
  std::vector<HybridHit> hits;
  hits.reserve(ranked.size());
  for (std::int64_t id : ranked) {
    auto text = best_text.find(id);
    hits.push_back({id, text == best_text.end() ? std::string() : text->second});
  }
  return hits;
}

}  // namespace wrenlet::search
