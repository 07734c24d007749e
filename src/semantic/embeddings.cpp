// Embedding in batches of the loaded model's first-token vectors, scaled to unit length. Texts of
// like length share a batch, and batches run side by side on threads of the caller's priority or
// of background priority.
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

#include "semantic/bulk_embedding.h"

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

std::vector<std::size_t> batch_bounds(const std::vector<std::size_t>& lengths, std::size_t max_rows) {
  std::vector<std::size_t> bounds;
  const std::size_t n = lengths.size();
  // Each batch starts with its longest text, so its padded size is known as it is cut.
  for (std::size_t first = 0; first < n;) {
    bounds.push_back(first);
    const std::size_t longest = std::max<std::size_t>(1, lengths[first]);
    const std::size_t rows = std::clamp<std::size_t>(BATCH_TOKENS / longest, 1, std::max<std::size_t>(1, max_rows));
    first = std::min(n, first + rows);
  }
  bounds.push_back(n);
  return bounds;
}

Matrix embed(const std::vector<std::string>& texts, bool is_query, ModelThreads threads) {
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
  std::vector<std::size_t> lengths(n);
  for (std::size_t i = 0; i < n; ++i) lengths[i] = encodings[order[i]].ids.size();
  const std::vector<std::size_t> starts = batch_bounds(lengths, batch_size);
  const std::size_t batches = starts.size() - 1;

  std::atomic<std::size_t> next{0};
  std::mutex failure_lock;
  std::exception_ptr failure;
  auto run_batches = [&] {
    try {
      for (std::size_t b; (b = next.fetch_add(1)) < batches;) {
        const std::size_t first = starts[b], last = starts[b + 1];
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
  const bool background = threads == ModelThreads::kBackground;
  std::vector<std::thread> helpers;
  for (std::size_t w = background ? 0 : 1; w < std::min(workers, batches); ++w) {
    try {
      helpers.emplace_back([&run_batches, background] {
        if (background) lower_thread_priority();
        run_batches();
      });
    } catch (const std::system_error&) {
      break;  // no thread to spare: the ones running take the remaining batches
    }
  }
  // The caller runs batches itself when it is to, or when no helper could be started.
  if (!background || helpers.empty()) run_batches();
  for (auto& t : helpers) t.join();
  if (failure) std::rethrow_exception(failure);
  normalize_rows(out);
  return out;
}

}  // namespace wrenlet::semantic
