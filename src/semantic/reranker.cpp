// The cross-encoder reranker: loading the model, scoring documents, reordering a fused head.
#include "semantic/reranker.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "storage/db.h"

namespace wrenlet::semantic {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRerankHead = 20;
constexpr std::size_t kTailEnd = 30;  // the tail is fused positions 21 to 30
constexpr std::size_t kPreviewChars = 200;

// The first n characters (code points) of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t count = 0, i = 0;
  // Only bytes that are not UTF-8 continuation bytes (10xxxxxx) are counted, and the loop stops at
  // the first byte of character n + 1, so no character is cut in half. For "aéb" and n = 2, the
  // bytes are 61 C3 A9 62: 61 and C3 are counted, A9 is skipped, and the loop breaks at 62 with i
  // = 3, giving "aé". Shorter text comes back whole.
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
  }
  return text.substr(0, i);
}

struct PageRow {
  std::string title, body;
};

// The title and body of each page of ids that still has a row.
std::unordered_map<std::int64_t, PageRow> page_rows(const std::vector<std::int64_t>& ids, storage::Connection* db) {
  std::unordered_map<std::int64_t, PageRow> rows;
  // Declared outside the if so that a pooled connection stays held until the rows have been read.
  std::optional<storage::Db> pooled;
  storage::Connection* conn = db;
  if (!conn) conn = &*pooled.emplace(storage::get_db());
  // The ids travel as one JSON array in a single parameter, so the statement is the same for any
  // number of ids. The rows come back in no promised order, which is why they go into a map.
  for (const auto& r : conn->query("SELECT id, title, body FROM pages WHERE id IN (SELECT value FROM json_each(?))",
                                   {nlohmann::json(ids).dump()})) {
    rows[r[0].integer()] = {r[1].text(), r[2].text()};
  }
  return rows;
}

}  // namespace

std::shared_ptr<const LoadedModel> _get_reranker() {
  ModelSlot& slot = reranker_slot();
  if (auto m = slot.published()) return m;
  std::lock_guard guard(slot.load_lock());
  // Checked again under the lock: another thread may have published the model while this one
  // waited, and it must not be loaded twice.
  if (auto m = slot.published()) return m;
  const fs::path dir = RERANKER_DIR();
  // Absent files are not remembered: files placed while the program runs are used from the next call.
  if (!fs::exists(dir / "model.onnx") || !fs::exists(dir / "tokenizer.json")) return nullptr;
  // If loading throws, publish is not reached, so this call leaves nothing half-loaded in the
  // slot.
  auto loaded = load_model_dir(dir);
  slot.publish(loaded);
  return loaded;
}

std::vector<std::pair<std::size_t, float>> rank_by_score(const std::vector<float>& scores, std::size_t limit) {
  std::vector<std::pair<std::size_t, float>> ranked;
  for (std::size_t i = 0; i < scores.size(); ++i) ranked.emplace_back(i, scores[i]);
  // The sort must be stable to keep equal scores in document order. Scores 0.2, 0.9, 0.2 with
  // limit 2 give (1, 0.9), (0, 0.2).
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
  // The model must give exactly one number per pair. A classifier with two outputs per pair would
  // give 2n values, and indexing those as documents would be meaningless.
  if (output.values.size() != documents.size()) {
    throw std::runtime_error("The cross-encoder gave " + std::to_string(output.values.size()) + " scores for " +
                             std::to_string(documents.size()) + " documents");
  }
  return rank_by_score(output.values, limit);
}

std::vector<std::int64_t> rerank_fused(std::string_view query, const std::vector<std::int64_t>& fused,
                                       const std::vector<SemanticHit>& semantic, storage::Connection* db) {
  if (fused.empty()) return {};
  const std::vector<std::int64_t> head(fused.begin(), fused.begin() + std::min(kRerankHead, fused.size()));
  // Starts where the head really ended: 25 fused ids give a head of 20 and a tail of 5, while 12
  // ids give a head of 12 and an empty tail.
  const std::vector<std::int64_t> tail(fused.begin() + head.size(), fused.begin() + std::min(kTailEnd, fused.size()));

  std::unordered_map<std::int64_t, const std::string*> best_text;
  // try_emplace keeps the first hit of a page and ignores later ones, so semantic has to list the
  // best chunk first. The map holds pointers into semantic and copies no text.
  for (const auto& hit : semantic) best_text.try_emplace(hit.page_id, &hit.chunk_text);
  const auto rows = page_rows(head, db);
  std::vector<std::int64_t> documented;  // head pages that still have a row, in head order
  std::vector<std::string> documents;
  for (std::int64_t id : head) {
    auto row = rows.find(id);
    if (row == rows.end()) continue;
    auto text = best_text.find(id);
    const std::string& source = text != best_text.end() ? *text->second : row->second.body;
    documented.push_back(id);
    documents.push_back(row->second.title + ". " + first_chars(source, kPreviewChars));
  }
  if (documents.empty()) return {};

  std::vector<std::int64_t> result;
  try {
    // The indices count documents, which skips head pages without a row, so they are mapped
    // through documented and not through head.
    for (const auto& [index, score] : rerank(query, documents, kRerankHead)) result.push_back(documented.at(index));
  } catch (const std::exception&) {
    // Assigning replaces whatever the loop had already pushed, so no page appears twice after a
    // failure halfway.
    result = documented;  // the head in fused order
  }
  for (std::int64_t id : tail) {
    if (std::find(result.begin(), result.end(), id) == result.end()) result.push_back(id);
  }
  if (result.size() > kTailEnd) result.resize(kTailEnd);
  return result;
}

}  // namespace wrenlet::semantic
