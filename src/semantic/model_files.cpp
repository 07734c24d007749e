// The embedding model's local files and their download from the Hub, with the record of the
// download in progress.
#include "semantic/model_files.h"

#include <mutex>
#include <vector>

#include "semantic/hub_download.h"
#include "storage/db.h"

namespace wrenlet::semantic {

namespace fs = std::filesystem;

namespace {

// Local name in MODEL_DIR and path in the Hub repository, in the order they are fetched.
struct ModelFile {
  const char* local;
  const char* remote;
};
constexpr ModelFile kModelFiles[] = {
    {"model.onnx", "onnx/model_quantized.onnx"},
    {"tokenizer.json", "tokenizer.json"},
    {"tokenizer_config.json", "tokenizer_config.json"},
};

// What the download in progress has reached, for pages that show it. Only _ensure_model writes
// it, under the model's load lock; the lock here guards the reads against those writes.
struct DownloadRecord {
  std::mutex lock;
  std::optional<ModelDownload> current;
};

DownloadRecord& download_record() {
  static DownloadRecord record;
  return record;
}

// Clears the record however the download ends.
struct DownloadInProgress {
  ~DownloadInProgress() {
    std::lock_guard guard(download_record().lock);
    download_record().current.reset();
  }
};

}  // namespace

fs::path MODEL_DIR() { return storage::data_dir() / "models" / "snowflake-arctic-embed-s"; }
fs::path RERANKER_DIR() { return storage::data_dir() / "models" / "cross-encoder"; }

std::optional<ModelDownload> model_download_status() {
  std::lock_guard guard(download_record().lock);
  return download_record().current;
}

bool model_files_present() {
  const fs::path dir = MODEL_DIR();
  std::error_code ec;
  return fs::exists(dir / "model.onnx", ec) && fs::exists(dir / "tokenizer.json", ec);
}

void _ensure_model() {
  const fs::path dir = MODEL_DIR();
  fs::create_directories(dir);
  if (model_files_present()) return;
  std::vector<const ModelFile*> missing;
  for (const auto& f : kModelFiles) {
    if (!fs::exists(dir / f.local)) missing.push_back(&f);
  }
  DownloadInProgress in_progress;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    const ModelFile& f = *missing[i];
    {
      std::lock_guard guard(download_record().lock);
      download_record().current = ModelDownload{f.local, i + 1, missing.size(), 0, -1};
    }
    fs::path cached = hub_download(MODEL_ID, f.remote, "main", [](long long received, long long total) {
      std::lock_guard guard(download_record().lock);
      if (!download_record().current) return;
      download_record().current->received = received;
      download_record().current->total = total;
    });
    copy_with_timestamps(cached, dir / f.local);
  }
}

}  // namespace wrenlet::semantic
