/*
 * Merges a keyword ranking with semantic search results into one list of pages, and can reorder
 * the top of that list with a cross-encoder. hybrid_search runs the semantic query and hands both
 * rankings to rank_hybrid, which fuses them and either cuts the result at the limit or sends the
 * head through rerank. rerank takes the model from the shared reranker slot and scores query and
 * document pairs. Data passes between these steps as indices into parallel vectors, so their order
 * must be kept. Failures while reranking are absorbed; those of the searches and page lookup reach
 * the caller.
 */
#include "semantic/hybrid.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "storage/db.h"

namespace wrenlet::semantic {

namespace fs = std::filesystem;

namespace {

constexpr double kFusionK = 60;
constexpr std::size_t kSemanticCandidates = 100;
constexpr std::size_t kRerankHead = 20;
constexpr std::size_t kTailEnd = 30;  // the tail is fused positions 21 to 30
constexpr std::size_t kPreviewChars = 200;

// The first n characters (code points) of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
  // Only bytes that start a character are counted, and the cut falls at the start of character n +
  // 1, so no character is split. For "é!" (bytes C3 A9 21) and n = 1, the loop passes A9, stops at
  // 21 and returns the two bytes of "é".
  std::size_t count = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
  }
  return text.substr(0, i);
}

}  // namespace

std::shared_ptr<const LoadedModel> _get_reranker() {
  ModelSlot& slot = reranker_slot();
  if (auto m = slot.published()) return m;
  std::lock_guard guard(slot.load_lock());
  // Another thread may have published the model while this one waited for the lock; without this
  // second look it would be loaded twice.
  if (auto m = slot.published()) return m;
  const fs::path dir = RERANKER_DIR();
  // Absent files are not remembered: files placed while the program runs are used from the next call.
  if (!fs::exists(dir / "model.onnx") || !fs::exists(dir / "tokenizer.json")) return nullptr;
  auto loaded = load_model_dir(dir);
  slot.publish(loaded);
  return loaded;
}

std::vector<std::pair<std::size_t, float>> rank_by_score(const std::vector<float>& scores, std::size_t limit) {
  std::vector<std::pair<std::size_t, float>> ranked;
  for (std::size_t i = 0; i < scores.size(); ++i) ranked.emplace_back(i, scores[i]);
  // Entries were added in index order, so a stable sort leaves ties that way: scores {0.2, 0.9,
  // 0.2} with limit 2 give (1, 0.9), (0, 0.2).
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (ranked.size() > limit) ranked.resize(limit);
  return ranked;
}

std::vector<std::pair<std::size_t, float>> rerank(std::string_view query, const std::vector<std::string>& documents,
                                                  std::size_t limit) {
  auto model = _get_reranker();
  if (!model) {
    std::vector<std::pair<std::size_t, float>> unscored;
    for (std::size_t i = 0; i < std::min(limit, documents.size()); ++i) unscored.emplace_back(i, 0.0f);
    return unscored;
  }
  if (documents.empty()) return {};
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(documents.size());
  for (const auto& d : documents) pairs.emplace_back(std::string(query), d);
  auto encodings = model->tokenizer.encode_pair_batch(pairs);
  auto output = model->session->run(encodings, /*zero_type_ids=*/false);
  // Scores are matched to documents by position alone, so any other count would make the indices
  // meaningless. rank_hybrid catches this throw and falls back to fused order.
  if (output.values.size() != documents.size()) {
    throw std::runtime_error("The cross-encoder gave " + std::to_string(output.values.size()) + " scores for " +
                             std::to_string(documents.size()) + " documents");
  }
  return rank_by_score(output.values, limit);
}

std::vector<HybridHit> hybrid_search(std::string_view query_text, const std::vector<std::int64_t>& bm25_ranked_ids,
                                     std::size_t limit, storage::Connection* db, bool use_reranker) {
  // The candidate count is independent of limit, so a page low in the semantic list can still rise
  // through its keyword rank.
  const auto semantic = semantic_search(query_text, kSemanticCandidates, db);
  return rank_hybrid(query_text, bm25_ranked_ids, semantic, limit, db, use_reranker);
}

std::vector<HybridHit> rank_hybrid(std::string_view query_text, const std::vector<std::int64_t>& bm25_ranked_ids,
                                   const std::vector<SemanticHit>& semantic, std::size_t limit,
                                   storage::Connection* db, bool use_reranker) {
  std::unordered_map<std::int64_t, std::string> best_text;
  // try_emplace keeps the first text seen for a page, which is that of its best-ranked hit.
  for (const auto& hit : semantic) best_text.try_emplace(hit.page_id, hit.chunk_text);
  auto text_of = [&](std::int64_t id) {
    auto it = best_text.find(id);
    return it == best_text.end() ? std::string() : it->second;
  };

  // Reciprocal rank fusion: position r (from 0) of either list is worth 1 / (60 + r + 1). Pages
  // enter the table keyword ids first, then new semantic pages; ties keep table order.
  std::vector<std::int64_t> fused;
  if (bm25_ranked_ids.empty()) {
    for (const auto& hit : semantic) fused.push_back(hit.page_id);
  } else {
    std::vector<std::pair<std::int64_t, double>> table;
    std::unordered_map<std::int64_t, std::size_t> row_of;
    auto add = [&](std::int64_t id, std::size_t rank) {
      // row_of maps an id to its row in table, whose insertion order the stable sort below relies
      // on. An id met again adds to its existing row.
      auto [it, fresh] = row_of.try_emplace(id, table.size());
      if (fresh) table.emplace_back(id, 0.0);
      table[it->second].second += 1.0 / (kFusionK + static_cast<double>(rank) + 1.0);
    };
    // Keyword ids [7, 9] and semantic pages [9, 4] give 7 1/61 = 0.0164, 9 1/62 + 1/61 = 0.0325
    // and 4 1/62 = 0.0161, so the order is 9, 7, 4.
    for (std::size_t r = 0; r < bm25_ranked_ids.size(); ++r) add(bm25_ranked_ids[r], r);
    for (std::size_t r = 0; r < semantic.size(); ++r) add(semantic[r].page_id, r);
    std::stable_sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [id, score] : table) fused.push_back(id);
  }
  if (fused.empty()) return {};

  std::vector<HybridHit> result;
  if (!use_reranker) {
    for (std::size_t i = 0; i < std::min(limit, fused.size()); ++i) result.push_back({fused[i], text_of(fused[i])});
    return result;
  }

  const std::vector<std::int64_t> head(fused.begin(), fused.begin() + std::min(kRerankHead, fused.size()));
  // Starting at head.size() keeps the range valid for short lists: 25 fused pages give a tail of
  // 5, and 12 give an empty one.
  const std::vector<std::int64_t> tail(fused.begin() + head.size(), fused.begin() + std::min(kTailEnd, fused.size()));

  struct PageRow {
    std::string title, body;
  };
  std::unordered_map<std::int64_t, PageRow> rows;
  {
    // Declared in this block so that a pooled connection is given up before the slow cross-encoder
    // run.
    std::optional<storage::Db> pooled;
    storage::Connection* conn = db;
    if (!conn) conn = &*pooled.emplace(storage::get_db());
    // The ids travel as one JSON array in a single parameter. SQL promises no row order here,
    // hence the map by id and the later walk over head.
    for (const auto& r : conn->query("SELECT id, title, body FROM pages WHERE id IN (SELECT value FROM json_each(?))",
                                     {nlohmann::json(head).dump()})) {
      rows[r[0].integer()] = {r[1].text(), r[2].text()};
    }
  }

  std::vector<std::int64_t> documented;  // head pages that still have a row, in head order
  std::vector<std::string> documents;
  for (std::int64_t id : head) {
    auto row = rows.find(id);
    if (row == rows.end()) continue;
    auto text = best_text.find(id);
    const std::string& source = text != best_text.end() ? text->second : row->second.body;
    // Both vectors grow together, so an index returned by rerank for documents also names the page
    // in documented, even after pages without a row were skipped.
    documented.push_back(id);
    documents.push_back(row->second.title + ". " + first_chars(source, kPreviewChars));
  }
  if (documents.empty()) return {};

  try {
    std::vector<HybridHit> reranked;
    for (const auto& [index, score] : rerank(query_text, documents, kRerankHead)) {
      reranked.push_back({documented.at(index), text_of(documented.at(index))});
    }
    result = std::move(reranked);
  } catch (const std::exception&) {
    // Any failure of the cross-encoder keeps the head in fused order.
    result.clear();
    for (std::int64_t id : documented) result.push_back({id, text_of(id)});
  }
  for (std::int64_t id : tail) {
    // A semantic list used unfused may repeat a page, so each tail id is checked against
    // everything already in the result.
    bool present = std::any_of(result.begin(), result.end(), [&](const HybridHit& h) { return h.page_id == id; });
    if (!present) result.push_back({id, text_of(id)});
  }
  if (result.size() > kTailEnd) result.resize(kTailEnd);
  return result;
}

}  // namespace wrenlet::semantic
