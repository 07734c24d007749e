#include "semantic/embeddings.h"

#include <algorithm>
#include <cmath>

#include <utf8proc.h>

#include "semantic/hub_download.h"
#include "storage/db.h"
#include "text/code_points.h"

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

constexpr std::size_t kBatchSize = 32;
constexpr std::size_t kWindowOverlap = 50;
constexpr std::size_t kMinParagraphChars = 20;

// --- Text in code points, split at Unicode white space -------------------------------------------

// White space as the rest of the program counts it (text/unicode.h): separators of
// category Zs (the no-break space included) and characters whose bidirectional class is white
// space, segment or paragraph separator (tabs, line and paragraph breaks).
bool is_space(char32_t c) {
  if (c == U' ' || c == U'\n' || c == U'\t' || c == U'\r') return true;
  if (c < 0x80 && c > U' ') return false;
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  return p->category == UTF8PROC_CATEGORY_ZS || p->bidi_class == UTF8PROC_BIDI_CLASS_WS ||
         p->bidi_class == UTF8PROC_BIDI_CLASS_B || p->bidi_class == UTF8PROC_BIDI_CLASS_S;
}

std::u32string trim(const std::u32string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && is_space(s[a])) ++a;
  while (b > a && is_space(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// Words: runs of non-white-space characters, as [begin, end) offsets.
std::vector<std::pair<std::size_t, std::size_t>> words_of(const std::u32string& s) {
  std::vector<std::pair<std::size_t, std::size_t>> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) words.emplace_back(start, i);
  }
  return words;
}

// Paragraphs of a trimmed body: separated by a line feed, any white space, and a line feed (the
// longest such run, as a greedy "\n\s*\n" finds it).
std::vector<std::u32string> paragraphs_of(const std::u32string& body) {
  std::vector<std::u32string> out;
  std::size_t start = 0, i = 0;
  while (i < body.size()) {
    if (body[i] != U'\n') {
      ++i;
      continue;
    }
    std::size_t run_end = i + 1;
    while (run_end < body.size() && is_space(body[run_end])) ++run_end;
    std::size_t last_lf = std::u32string::npos;
    for (std::size_t k = run_end; k > i + 1; --k) {
      if (body[k - 1] == U'\n') {
        last_lf = k - 1;
        break;
      }
    }
    if (last_lf == std::u32string::npos) {
      i = run_end;
      continue;
    }
    out.push_back(body.substr(start, i - start));
    start = i = last_lf + 1;
  }
  out.push_back(body.substr(start));
  return out;
}

// Sentences of a paragraph, split at white space that directly follows ".", "!" or "?"
// (SENTENCE_RE); the white space goes, the punctuation stays with its sentence.
std::vector<std::u32string> sentences_of(const std::u32string& para) {
  std::vector<std::u32string> out;
  std::size_t start = 0, i = 0;
  while (i < para.size()) {
    if (is_space(para[i]) && i > 0 && (para[i - 1] == U'.' || para[i - 1] == U'!' || para[i - 1] == U'?')) {
      std::size_t end = i;
      while (i < para.size() && is_space(para[i])) ++i;
      out.push_back(para.substr(start, end - start));
      start = i;
    } else {
      ++i;
    }
  }
  out.push_back(para.substr(start));
  return out;
}

}  // namespace

fs::path MODEL_DIR() { return storage::data_dir() / "models" / "snowflake-arctic-embed-s"; }
fs::path RERANKER_DIR() { return storage::data_dir() / "models" / "cross-encoder"; }

ModelSlot& embedding_slot() {
  static ModelSlot slot;
  return slot;
}

ModelSlot& reranker_slot() {
  static ModelSlot slot;
  return slot;
}

namespace {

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

std::shared_ptr<LoadedModel> load_model_dir(const fs::path& dir) {
  auto loaded = std::make_shared<LoadedModel>();
  loaded->session = std::make_unique<OnnxModel>(dir / "model.onnx");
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
    auto loaded = load_model_dir(MODEL_DIR());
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
  const fs::path dir = MODEL_DIR();
  std::error_code ec;
  if (!fs::exists(dir / "model.onnx", ec) || !fs::exists(dir / "tokenizer.json", ec)) return nullptr;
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

std::vector<std::string> chunk_text(std::string_view title_text, std::string_view body_text) {
  const std::u32string body = trim(text::decode_utf8(body_text));
  std::vector<std::string> chunks;
  if (body.empty()) {
    if (!title_text.empty()) chunks.emplace_back(title_text);
    return chunks;
  }
  const std::string prefix = title_text.empty() ? std::string() : std::string(title_text) + ": ";
  const long long prefix_words = static_cast<long long>(words_of(text::decode_utf8(prefix)).size());
  const long long max_words = static_cast<long long>(MAX_TOKENS) - prefix_words;
  // The window step is the budget less the overlap. A title so long that no positive step is left
  // gets windows of at least 50 words without overlap, so long sentences still end in few chunks.
  long long window = max_words, step = max_words - static_cast<long long>(kWindowOverlap);
  if (step < 1) {
    window = std::max<long long>(max_words, kWindowOverlap);
    step = window;
  }

  auto emit = [&](const std::u32string& text) {
    std::string chunk = prefix;
    text::append_utf8(chunk, text);
    chunks.push_back(std::move(chunk));
  };

  for (const std::u32string& raw : paragraphs_of(body)) {
    const std::u32string para = trim(raw);
    if (para.size() < kMinParagraphChars) continue;
    if (static_cast<long long>(words_of(para).size()) <= max_words) {
      emit(para);
      continue;
    }
    std::vector<std::u32string> accumulated;
    long long count = 0;
    auto flush = [&] {
      std::u32string joined;
      for (std::size_t k = 0; k < accumulated.size(); ++k) {
        if (k) joined.push_back(U' ');
        joined += accumulated[k];
      }
      emit(joined);
      accumulated.clear();
      count = 0;
    };
    for (const std::u32string& sentence : sentences_of(para)) {
      const auto words = words_of(sentence);
      const long long n = static_cast<long long>(words.size());
      if (!accumulated.empty() && count + n > max_words) flush();
      if (n > max_words) {
        for (long long s = 0; s < n; s += step) {
          std::u32string piece;
          for (long long w = s; w < std::min(n, s + window); ++w) {
            if (w > s) piece.push_back(U' ');
            piece.append(sentence, words[w].first, words[w].second - words[w].first);
          }
          emit(piece);
        }
      } else {
        accumulated.push_back(sentence);
        count += n;
      }
    }
    if (!accumulated.empty()) flush();
  }
  if (chunks.empty() && !title_text.empty()) chunks.emplace_back(title_text);
  return chunks;
}

bool is_blank(std::string_view text) { return trim(text::decode_utf8(text)).empty(); }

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
  out.rows = texts.size();
  out.values.resize(out.rows * DIMS);
  std::vector<std::string> batch;
  for (std::size_t first = 0; first < texts.size(); first += kBatchSize) {
    const std::size_t n = std::min(kBatchSize, texts.size() - first);
    batch.clear();
    for (std::size_t i = first; i < first + n; ++i) {
      batch.push_back(is_query ? std::string(QUERY_PREFIX) + texts[i] : texts[i]);
    }
    auto encodings = model->tokenizer.encode_batch(batch);
    auto result = model->session->run(encodings, /*zero_type_ids=*/true);
    const auto& shape = result.shape;
    if (shape.size() != 3 || shape[0] != static_cast<std::int64_t>(n) || shape[1] < 1 ||
        shape[2] != static_cast<std::int64_t>(DIMS)) {
      throw std::runtime_error("The embedding model's output is not batch x positions x 384");
    }
    const std::size_t stride = static_cast<std::size_t>(shape[1]) * DIMS;
    for (std::size_t b = 0; b < n; ++b) {
      // First-token pooling: the vector at position 0 stands for the whole text.
      std::copy_n(result.values.data() + b * stride, DIMS, out.row(first + b));
    }
  }
  normalize_rows(out);
  return out;
}

}  // namespace wrenlet::semantic
