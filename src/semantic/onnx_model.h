// An ONNX Runtime inference session on the CPU for the BERT-shaped models of semantic search:
// three int64 inputs (input_ids, attention_mask, token_type_ids) built from a padded batch of
// encodings, and output number 0 read back as floats.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "semantic/tokenizer.h"

namespace Ort {
struct Session;
}

namespace wrenlet::semantic {

class OnnxModel {
 public:
  // Output number 0 of one run: its shape and values in row-major order.
  struct Output {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
  };

  // Opens a session with the CPU execution provider only. threads: ONNX Runtime's threads for
  // one run, 0 for one a core; with 1 a run stays on the calling thread and so at its priority,
  // and callers run batches side by side instead. Throws when the file is missing or is not a
  // model ONNX Runtime can load.
  explicit OnnxModel(const std::filesystem::path& file, int threads = 0);
  ~OnnxModel();
  OnnxModel(const OnnxModel&) = delete;
  OnnxModel& operator=(const OnnxModel&) = delete;

  // Runs one batch (all encodings of one length). With zero_type_ids the type ids are all zero
  // instead of the encodings' own. Safe to call from several threads at once.
  Output run(const std::vector<Encoding>& batch, bool zero_type_ids) const;

 private:
  std::unique_ptr<Ort::Session> session_;
  // Which of input_ids, attention_mask and token_type_ids the graph declares: exports without
  // token type ids (DistilBERT-style cross-encoders) get only the other two.
  bool takes_[3] = {false, false, false};
};

}  // namespace wrenlet::semantic
