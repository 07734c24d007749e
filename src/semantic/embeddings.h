// The sentence-embedding model and the chunker: fetches the model files from the Hub on first
// use, loads them once per process, cuts a page's title and text into word-bounded chunks, and
// turns texts into unit-length vectors of DIMS floats.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "semantic/onnx_model.h"
#include "semantic/tokenizer.h"

namespace wrenlet::semantic {

// Hub repository of the embedding model.
inline constexpr std::string_view MODEL_ID = "Snowflake/snowflake-arctic-embed-s";
// Width of every vector.
inline constexpr std::size_t DIMS = 384;
// Tokenizer truncation length, and the chunker's word budget before the title prefix.
inline constexpr std::size_t MAX_TOKENS = 512;
// Put before every query text.
inline constexpr std::string_view QUERY_PREFIX = "Represent this sentence for searching relevant passages: ";

// ~/.wrenlet/models/snowflake-arctic-embed-s: the local copy of the model files.
std::filesystem::path MODEL_DIR();
// ~/.wrenlet/models/cross-encoder: where the user may place a cross-encoder.
std::filesystem::path RERANKER_DIR();

// Rows of DIMS floats, row-major.
struct Matrix {
  std::size_t rows = 0;
  std::vector<float> values;

  const float* row(std::size_t i) const { return values.data() + i * DIMS; }
  float* row(std::size_t i) { return values.data() + i * DIMS; }
};

// A model with its configured tokenizer, published together and never changed afterwards.
struct LoadedModel {
  std::unique_ptr<OnnxModel> session;
  Tokenizer tokenizer;
};

// Loads dir/model.onnx and dir/tokenizer.json, the tokenizer set to truncate at MAX_TOKENS and
// pad with "[PAD]". Throws when either cannot be read.
std::shared_ptr<LoadedModel> load_model_dir(const std::filesystem::path& dir);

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

// The embedding model's slot (_session, _tokenizer and _lock) and the cross-encoder's.
ModelSlot& embedding_slot();
ModelSlot& reranker_slot();

// Makes sure MODEL_DIR holds model.onnx and tokenizer.json, downloading what is missing (and
// tokenizer_config.json with them). Presence is the only test. Throws when a download fails.
void _ensure_model();

// The model files' download while it runs: the file being fetched (its local name), its place
// among the files still missing, and its bytes so far and as announced (-1 while unknown).
struct ModelDownload {
  std::string file;
  std::size_t index = 0;  // from 1
  std::size_t count = 0;
  long long received = 0;
  long long total = -1;
};
// The download in progress, or nothing when no model file is being fetched.
std::optional<ModelDownload> model_download_status();
// Whether MODEL_DIR holds the files the model loads from (presence only; nothing is read).
bool model_files_present();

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

// The chunks of a page: paragraphs at blank lines, long ones packed by sentences into at most
// MAX_TOKENS minus the prefix words, over-long sentences cut into windows sharing 50 words. Each
// chunk begins with "title: " when there is a title.
std::vector<std::string> chunk_text(std::string_view title, std::string_view body);

// One unit-length row per text, in order (all zero when the model gives all zeros). Queries get
// QUERY_PREFIX. An empty list loads nothing. Thread-safe.
Matrix embed(const std::vector<std::string>& texts, bool is_query = false);

// Whether text is empty or only Unicode white space (the no-break space included).
bool is_blank(std::string_view text);

// Scales every row to length 1; a row shorter than 1e-12 is divided by 1e-12 instead.
void normalize_rows(Matrix& m);

// Forgets the loaded models and the last failure so that the next use loads again from the
// current HOME. For tests only: the caller makes sure no other thread uses the models meanwhile.
void forget_models_for_tests();
// Moves the last failure's time back by age, as if it had happened that much earlier. For tests.
void age_model_failure_for_tests(std::chrono::seconds age);

}  // namespace wrenlet::semantic
