// Embedding in batches of the loaded model's first-token vectors, scaled to unit length. Texts of
// like length share a batch, and batches run side by side on threads of the caller's priority.
#include "semantic/embeddings.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace wrenlet::semantic {

namespace {

// Most threads one call runs batches on: past a few, the runs only contend for memory bandwidth.
constexpr std::size_t kMaxWorkers = 4;

std::size_t worker_count() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxWorkers);
}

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
  const std::size_t n = texts.size();
  out.rows = n;
  out.values.resize(n * DIMS);

  std::vector<Encoding> encodings;
  encodings.reserve(n);
  for (const auto& text : texts) {
    encodings.push_back(model->tokenizer.encode(is_query ? std::string(QUERY_PREFIX) + text : text));
  }
  // Longest first: a batch pads only to the longest of its neighbours, and the slowest batches
  // start first, so the threads finish close together.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return encodings[a].ids.size() > encodings[b].ids.size();
  });
  // A few texts are still shared out among the threads rather than left to one.
  const std::size_t workers = std::min(worker_count(), n);
  const std::size_t batch_size = std::min(BATCH_SIZE, (n + workers - 1) / workers);
  const std::size_t batches = (n + batch_size - 1) / batch_size;

  std::atomic<std::size_t> next{0};
  std::mutex failure_lock;
  std::exception_ptr failure;
  auto run_batches = [&] {
    try {
      for (std::size_t b; (b = next.fetch_add(1)) < batches;) {
        const std::size_t first = b * batch_size, last = std::min(n, first + batch_size);
        std::vector<Encoding> batch;
        batch.reserve(last - first);
        for (std::size_t i = first; i < last; ++i) batch.push_back(std::move(encodings[order[i]]));
        model->tokenizer.pad(batch);
        const auto result = model->session->run(batch, /*zero_type_ids=*/true);
        const auto& shape = result.shape;
        if (shape.size() != 3 || shape[0] != static_cast<std::int64_t>(last - first) || shape[1] < 1 ||
            shape[2] != static_cast<std::int64_t>(DIMS)) {
          throw std::runtime_error("The embedding model's output is not batch x positions x 384");
        }
        const std::size_t stride = static_cast<std::size_t>(shape[1]) * DIMS;
        for (std::size_t i = first; i < last; ++i) {
          // First-token pooling: the vector at position 0 stands for the whole text.
          std::copy_n(result.values.data() + (i - first) * stride, DIMS, out.row(order[i]));
        }
      }
    } catch (...) {
      std::lock_guard guard(failure_lock);
      if (!failure) failure = std::current_exception();
      next = batches;  // the other threads stop after their current batch
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t w = 1; w < std::min(workers, batches); ++w) {
    try {
      helpers.emplace_back(run_batches);
    } catch (const std::system_error&) {
      break;  // no thread to spare: the ones running take the remaining batches
    }
  }
  run_batches();
  for (auto& t : helpers) t.join();
  if (failure) std::rethrow_exception(failure);
  normalize_rows(out);
  return out;
}

}  // namespace wrenlet::semantic
