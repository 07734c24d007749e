// Hybrid ranking: the keyword (BM25) ranking and the semantic ranking fused by reciprocal rank,
// and optionally the head of the fused list reordered by a cross-encoder that the user placed in
// RERANKER_DIR (the program never downloads one).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "semantic/embeddings.h"
#include "semantic/vector_index.h"
#include "storage/connection.h"

namespace wrenlet::semantic {

// The cross-encoder and its tokenizer, loaded at the first call that finds both "model.onnx" and
// "tokenizer.json" in RERANKER_DIR; nullptr while either is absent (looked up again at every call).
// Load failures throw.
std::shared_ptr<const LoadedModel> _get_reranker();

// Document indices by score, highest first, equal scores in document order, at most limit.
std::vector<std::pair<std::size_t, float>> rank_by_score(const std::vector<float>& scores, std::size_t limit);

// The documents' indices and cross-encoder scores for the query, best first, at most limit.
// Without a cross-encoder: the first min(limit, n) indices in order, each scored 0.
std::vector<std::pair<std::size_t, float>> rerank(std::string_view query, const std::vector<std::string>& documents,
                                                  std::size_t limit = 10);

// A page of the hybrid ranking with its best chunk text (empty when semantic search did not
// return the page).
struct HybridHit {
  std::int64_t page_id;
  std::string chunk_text;
};

// Keyword ids (best first) fused with semantic_search's results for the query: at most limit
// pages, or with use_reranker the reranked head of 20 and the tail of 10 (at most 30 whatever
// limit is). db is used for the semantic search and page rows, else a pooled connection.
std::vector<HybridHit> hybrid_search(std::string_view query_text, const std::vector<std::int64_t>& bm25_ranked_ids,
                                     std::size_t limit = 10, storage::Connection* db = nullptr,
                                     bool use_reranker = false);

// hybrid_search's work once the semantic results are known.
std::vector<HybridHit> rank_hybrid(std::string_view query_text, const std::vector<std::int64_t>& bm25_ranked_ids,
                                   const std::vector<SemanticHit>& semantic, std::size_t limit,
                                   storage::Connection* db, bool use_reranker);

}  // namespace wrenlet::semantic
