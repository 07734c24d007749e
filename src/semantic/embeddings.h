// The sentence embeddings: turns texts into unit-length vectors of DIMS floats with the embedding
// model, which is fetched from the Hub (model_files.h) and loaded once per process (model_slots.h)
// at the first use. Both come with this header, since whoever embeds also asks after the model.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "semantic/model_files.h"
#include "semantic/model_slots.h"

namespace wrenlet::semantic {

// Put before every query text.
inline constexpr std::string_view QUERY_PREFIX = "Represent this sentence for searching relevant passages: ";

// Rows of DIMS floats, row-major.
struct Matrix {
  std::size_t rows = 0;
  std::vector<float> values;

  const float* row(std::size_t i) const { return values.data() + i * DIMS; }
  float* row(std::size_t i) { return values.data() + i * DIMS; }
};

// Most texts the model reads in one run.
inline constexpr std::size_t BATCH_SIZE = 32;
// Most tokens of one run, padding included: the run's working memory grows with them, so long
// texts go in smaller batches (4 of MAX_TOKENS) while short ones still fill BATCH_SIZE.
inline constexpr std::size_t BATCH_TOKENS = 2048;

// How embed cuts texts sorted longest first (lengths: their token counts) into batches: the first
// text of each batch, then lengths.size(). A batch holds at most max_rows texts and, padded to
// its first, at most BATCH_TOKENS tokens; a text longer than that goes alone.
std::vector<std::size_t> batch_bounds(const std::vector<std::size_t>& lengths, std::size_t max_rows);

// Where embed runs the model.
enum class ModelThreads {
  // On the caller and helpers that inherit its priority.
  kCallers,
  // On helpers at background priority (lower_thread_priority) alone, while the caller waits at its
  // own. For the background paths: their thread writes the database and the live index between
  // runs, holding locks requests wait for, and a thread of the idle class would be starved while
  // holding them whenever other programs keep the cores busy.
  kBackground,
};

// One unit-length row per text, in order (all zero when the model gives all zeros). Queries get
// QUERY_PREFIX. The texts go to the model sorted by token count, in batches of like length (little
// padding) of up to BATCH_SIZE texts and BATCH_TOKENS tokens, run side by side on up to one thread
// a core as threads says. An empty list loads nothing. Thread-safe.
Matrix embed(const std::vector<std::string>& texts, bool is_query = false,
             ModelThreads threads = ModelThreads::kCallers);

// Scales every row to length 1; a row shorter than 1e-12 is divided by 1e-12 instead.
void normalize_rows(Matrix& m);

}  // namespace wrenlet::semantic
