// The process's model slots, the embedding model's load (fetch, load, publish or record the
// failure) and the failure record that paces background retries.
#include "semantic/model_slots.h"

#include "semantic/model_files.h"

namespace wrenlet::semantic {

namespace fs = std::filesystem;

ModelSlot& embedding_slot() {
  static ModelSlot slot;
  return slot;
}

ModelSlot& reranker_slot() {
  static ModelSlot slot;
  return slot;
}

std::shared_ptr<LoadedModel> load_model_dir(const fs::path& dir, int session_threads) {
  auto loaded = std::make_shared<LoadedModel>();
  loaded->session = std::make_unique<OnnxModel>(dir / "model.onnx", session_threads);
  loaded->tokenizer = Tokenizer::from_file(dir / "tokenizer.json");
  loaded->tokenizer.enable_truncation(MAX_TOKENS);
  loaded->tokenizer.enable_padding(0, "[PAD]");
  return loaded;
}

namespace {

// The last failed load of the embedding model. Its own lock, never held with another, lets
// request threads read it while a download holds the slot's lock.
struct FailureRecord {
  std::mutex lock;
  std::optional<ModelFailure> last;
};

FailureRecord& failure_record() {
  static FailureRecord record;
  return record;
}

// Fetches what is missing, loads and publishes. REQUIRES: the embedding slot's load lock held.
std::shared_ptr<const LoadedModel> load_and_publish(ModelSlot& slot) {
  FailureRecord& record = failure_record();
  try {
    _ensure_model();
    // One thread a run: embed runs its batches side by side on threads of the caller's
    // priority, so a background reindex never borrows a request's share of the cores.
    auto loaded = load_model_dir(MODEL_DIR(), 1);
    slot.publish(loaded);
    std::lock_guard guard(record.lock);
    record.last.reset();
    return loaded;
  } catch (const std::exception& e) {
    std::lock_guard guard(record.lock);
    record.last = ModelFailure{std::chrono::steady_clock::now(), e.what()};
    throw;
  }
}

}  // namespace

std::shared_ptr<const LoadedModel> _get_session() {
  ModelSlot& slot = embedding_slot();
  if (auto m = slot.published()) return m;
  std::lock_guard guard(slot.load_lock());
  if (auto m = slot.published()) return m;
  return load_and_publish(slot);
}

std::optional<ModelFailure> last_model_failure() {
  FailureRecord& record = failure_record();
  std::lock_guard guard(record.lock);
  return record.last;
}

bool model_failed_recently() {
  auto failure = last_model_failure();
  return failure && std::chrono::steady_clock::now() - failure->when < MODEL_RETRY_INTERVAL;
}

std::shared_ptr<const LoadedModel> _session_if_local() {
  ModelSlot& slot = embedding_slot();
  if (auto m = slot.published()) return m;
  // A download holds this lock for as long as the hub takes: never wait for it here.
  std::unique_lock guard(slot.load_lock(), std::try_to_lock);
  if (!guard.owns_lock()) return nullptr;
  if (auto m = slot.published()) return m;
  if (!model_files_present()) return nullptr;
  return load_and_publish(slot);
}

std::shared_ptr<const LoadedModel> _get_session_if_due() {
  ModelSlot& slot = embedding_slot();
  if (auto m = slot.published()) return m;
  std::lock_guard guard(slot.load_lock());
  if (auto m = slot.published()) return m;
  // Checked under the load lock: an attempt that failed while this one waited counts.
  if (model_failed_recently()) return nullptr;
  return load_and_publish(slot);
}

void forget_models_for_tests() {
  for (ModelSlot* slot : {&embedding_slot(), &reranker_slot()}) {
    std::lock_guard guard(slot->load_lock());
    slot->publish(nullptr);
  }
  std::lock_guard guard(failure_record().lock);
  failure_record().last.reset();
}

void age_model_failure_for_tests(std::chrono::seconds age) {
  std::lock_guard guard(failure_record().lock);
  if (failure_record().last) failure_record().last->when -= age;
}

}  // namespace wrenlet::semantic
