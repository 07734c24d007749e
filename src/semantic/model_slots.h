// The models loaded in this process: each held in a slot that loads it at most once and publishes
// it for lock-free readers, and the record of the embedding model's last failed load, which keeps
// background retries from asking a hub that is down more than once in MODEL_RETRY_INTERVAL.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "semantic/onnx_model.h"
#include "semantic/tokenizer.h"

namespace wrenlet::semantic {

// A model with its configured tokenizer, published together and never changed afterwards.
struct LoadedModel {
  std::unique_ptr<OnnxModel> session;
  Tokenizer tokenizer;
};

// Loads dir/model.onnx and dir/tokenizer.json, the tokenizer set to truncate at MAX_TOKENS and
// pad with "[PAD]", the session with that many threads a run (OnnxModel). Throws when either
// cannot be read.
std::shared_ptr<LoadedModel> load_model_dir(const std::filesystem::path& dir, int session_threads = 0);

// A model loaded at most once per process: the lock serialises the first load (downloads
// included); readers take the published model without locking.
class ModelSlot {
 public:
  std::shared_ptr<const LoadedModel> published() const { return model_.load(std::memory_order_acquire); }
  std::mutex& load_lock() { return lock_; }
  // REQUIRES: load_lock() held; m complete and configured.
  void publish(std::shared_ptr<const LoadedModel> m) { model_.store(std::move(m), std::memory_order_release); }

 private:
  std::mutex lock_;
  std::atomic<std::shared_ptr<const LoadedModel>> model_;
};

// The embedding model's slot.
ModelSlot& embedding_slot();
// The cross-encoder's slot.
ModelSlot& reranker_slot();

// The embedding model and tokenizer, loaded (and downloaded) at the first call; later calls return
// the same pair without locking. A failed load publishes nothing, is recorded (last_model_failure)
// and throws. May wait minutes on the network: not for request threads.
std::shared_ptr<const LoadedModel> _get_session();

// How long after a failed attempt to fetch and load the model no background attempt starts, so
// that a hub that is down or silent is asked at most once in this time.
inline constexpr std::chrono::seconds MODEL_RETRY_INTERVAL = std::chrono::minutes(5);

// The last failed attempt to fetch and load the model: when, and why. Cleared by a success.
struct ModelFailure {
  std::chrono::steady_clock::time_point when;
  std::string what;
};
std::optional<ModelFailure> last_model_failure();
// Whether the last attempt failed less than MODEL_RETRY_INTERVAL ago.
bool model_failed_recently();

// The model without touching the network or waiting: the published one, or one loaded now from
// the files already in MODEL_DIR when no other thread is loading. nullptr when the files are not
// all there or another thread holds the load lock. Throws when present files cannot be loaded.
std::shared_ptr<const LoadedModel> _session_if_local();

// _get_session for background retries: nullptr without any attempt when the last attempt failed
// less than MODEL_RETRY_INTERVAL ago.
std::shared_ptr<const LoadedModel> _get_session_if_due();

// Forgets the loaded models and the last failure so that the next use loads again from the
// current HOME. For tests only: the caller makes sure no other thread uses the models meanwhile.
void forget_models_for_tests();
// Moves the last failure's time back by age, as if it had happened that much earlier. For tests.
void age_model_failure_for_tests(std::chrono::seconds age);

}  // namespace wrenlet::semantic
