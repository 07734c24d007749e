// The cross-encoder reranker: the model the user placed in RERANKER_DIR (the program never
// downloads one), the scoring of documents against a query, and the reordering of the head of a
// fused ranking by those scores.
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

// A fused ranking (page ids, best first) with its head of 20 reordered by rerank and its tail,
// positions 21 to 30, after it: at most 30 pages. A head page is read as its title and the first
// 200 characters of its best chunk in semantic (else of its body); head pages without a row are
// left out, and nothing is returned when no head page has one. Any failure of the cross-encoder
// keeps the head in fused order. db reads the page rows, else a pooled connection.
std::vector<std::int64_t> rerank_fused(std::string_view query, const std::vector<std::int64_t>& fused,
                                       const std::vector<SemanticHit>& semantic, storage::Connection* db);

}  // namespace wrenlet::semantic
