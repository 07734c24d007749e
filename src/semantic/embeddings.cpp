// Embedding in batches of the loaded model's first-token vectors, scaled to unit length.
#include "semantic/embeddings.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace wrenlet::semantic {

namespace {

constexpr std::size_t kBatchSize = 32;

}  // namespace

void normalize_rows(Matrix& m) {
  for (std::size_t r = 0; r < m.rows; ++r) {
    float* row = m.row(r);
    double sum = 0;
    for (std::size_t k = 0; k < DIMS; ++k) sum += static_cast<double>(row[k]) * row[k];
    const double norm = std::max(std::sqrt(sum), 1e-12);
    for (std::size_t k = 0; k < DIMS; ++k) row[k] = static_cast<float>(row[k] / norm);
  }
}

Matrix embed(const std::vector<std::string>& texts, bool is_query) {
  Matrix out;
  if (texts.empty()) return out;
  auto model = _get_session();
  out.rows = texts.size();
  out.values.resize(out.rows * DIMS);
  std::vector<std::string> batch;
  for (std::size_t first = 0; first < texts.size(); first += kBatchSize) {
    const std::size_t n = std::min(kBatchSize, texts.size() - first);
    batch.clear();
    for (std::size_t i = first; i < first + n; ++i) {
      batch.push_back(is_query ? std::string(QUERY_PREFIX) + texts[i] : texts[i]);
    }
    auto encodings = model->tokenizer.encode_batch(batch);
    auto result = model->session->run(encodings, /*zero_type_ids=*/true);
    const auto& shape = result.shape;
    if (shape.size() != 3 || shape[0] != static_cast<std::int64_t>(n) || shape[1] < 1 ||
        shape[2] != static_cast<std::int64_t>(DIMS)) {
      throw std::runtime_error("The embedding model's output is not batch x positions x 384");
    }
    const std::size_t stride = static_cast<std::size_t>(shape[1]) * DIMS;
    for (std::size_t b = 0; b < n; ++b) {
      // First-token pooling: the vector at position 0 stands for the whole text.
      std::copy_n(result.values.data() + b * stride, DIMS, out.row(first + b));
    }
  }
  normalize_rows(out);
  return out;
}

}  // namespace wrenlet::semantic
