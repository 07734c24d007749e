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

// One unit-length row per text, in order (all zero when the model gives all zeros). Queries get
// QUERY_PREFIX. The texts go to the model sorted by token count, in batches of up to BATCH_SIZE
// of like length (little padding), run side by side on up to one thread a core, the caller's
// included; the helpers inherit the caller's priority. An empty list loads nothing. Thread-safe.
Matrix embed(const std::vector<std::string>& texts, bool is_query = false);

// Scales every row to length 1; a row shorter than 1e-12 is divided by 1e-12 instead.
void normalize_rows(Matrix& m);

}  // namespace wrenlet::semantic
