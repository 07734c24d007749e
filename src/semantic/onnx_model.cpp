/*
 * Loads an ONNX graph into a session once, then runs padded batches through it. The constructor
 * notes in takes_ which of the three known inputs the graph declares, and run lays the encodings
 * out as flat row-by-row int64 buffers and feeds just those inputs. The session and takes_ are set
 * during construction, and run only reads takes_. Results are copied out of the runtime's memory
 * before they are returned.
 */
#include "semantic/onnx_model.h"

#include <onnxruntime_cxx_api.h>

#include <array>
#include <stdexcept>
#include <string_view>

namespace wrenlet::semantic {

namespace {

// takes_ and the sources array in run use the same order, so index k must mean the same input in
// all three.
constexpr const char* kInputNames[3] = {"input_ids", "attention_mask", "token_type_ids"};

// One runtime environment for the whole process, created at the first model load.
Ort::Env& runtime() {
  static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "wrenlet");
  return env;
}

}  // namespace

OnnxModel::OnnxModel(const std::filesystem::path& file, int threads) {
  if (!std::filesystem::is_regular_file(file)) {
    throw std::runtime_error("Model file not found: " + file.string());
  }
  Ort::SessionOptions options;
  // Worker threads sleep between batches instead of spinning: the program shares the machine
  // with its owner's browser, and inference comes in short bursts.
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  options.AddConfigEntry("session.inter_op.allow_spinning", "0");
  if (threads > 0) {
    options.SetIntraOpNumThreads(threads);
    options.SetInterOpNumThreads(1);
  }
  session_ = std::make_unique<Ort::Session>(runtime(), file.c_str(), options);
  Ort::AllocatorWithDefaultOptions allocator;
  // An input with any other name is passed over here, and run will not feed it.
  for (std::size_t i = 0; i < session_->GetInputCount(); ++i) {
    auto name = session_->GetInputNameAllocated(i, allocator);
    for (int k = 0; k < 3; ++k) {
      if (std::string_view(name.get()) == kInputNames[k]) takes_[k] = true;
    }
  }
  if (!takes_[0]) throw std::runtime_error("The model has no input_ids input: " + file.string());
}

// Defined here because the header only forward-declares Ort::Session, and unique_ptr needs the
// complete type to delete it.
OnnxModel::~OnnxModel() = default;

OnnxModel::Output OnnxModel::run(const std::vector<Encoding>& batch, bool zero_type_ids) const {
  if (batch.empty()) return {};
  const std::size_t rows = batch.size(), cols = batch.front().ids.size();
  std::vector<std::int64_t> ids, mask, types;
  ids.reserve(rows * cols);
  mask.reserve(rows * cols);
  types.reserve(rows * cols);
  for (const auto& e : batch) {
    if (e.ids.size() != cols || e.attention_mask.size() != cols || e.type_ids.size() != cols) {
      throw std::logic_error("a model batch must be padded to one length");
    }
    ids.insert(ids.end(), e.ids.begin(), e.ids.end());
    mask.insert(mask.end(), e.attention_mask.begin(), e.attention_mask.end());
    if (zero_type_ids) types.insert(types.end(), cols, 0);
    else types.insert(types.end(), e.type_ids.begin(), e.type_ids.end());
  }
  const std::array<std::int64_t, 2> shape{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols)};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The tensors wrap these vectors' memory without copying it, so the vectors must neither grow
  // nor go out of scope until Run has returned.
  std::vector<std::int64_t>* sources[3] = {&ids, &mask, &types};
  std::vector<Ort::Value> inputs;
  std::vector<const char*> input_names;
  for (int k = 0; k < 3; ++k) {
    if (!takes_[k]) continue;
    inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, sources[k]->data(), sources[k]->size(),
                                                            shape.data(), shape.size()));
    input_names.push_back(kInputNames[k]);
  }

  Ort::AllocatorWithDefaultOptions allocator;
  auto output_name = session_->GetOutputNameAllocated(0, allocator);
  // output_name owns the characters this pointer refers to, so it has to outlive the Run call.
  const char* output_names[] = {output_name.get()};
  auto outputs = session_->Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), inputs.size(),
                               output_names, 1);
  if (outputs.empty() || !outputs[0].IsTensor()) throw std::runtime_error("model output 0 is not a tensor");
  auto info = outputs[0].GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    throw std::runtime_error("model output 0 is not a tensor of 32-bit floats");
  }
  Output out;
  out.shape = info.GetShape();
  const float* data = outputs[0].GetTensorData<float>();
  // The floats belong to outputs and are freed with it at the end of this function, hence the
  // copy.
  out.values.assign(data, data + info.GetElementCount());
  return out;
}

}  // namespace wrenlet::semantic
