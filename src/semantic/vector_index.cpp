#include "semantic/vector_index.h"

#include <hnswlib/hnswlib.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "storage/db.h"

namespace wrenlet::semantic {

namespace {

constexpr std::size_t kM = 16;
constexpr std::size_t kEfConstruction = 200;
constexpr std::size_t kEfSearch = 50;
constexpr std::size_t kInitialRoom = 1024;
constexpr std::size_t kCandidatesPerPage = 3;

// Cosine similarity as an inner product: vectors are scaled to unit length before they enter the
// graph (a zero vector stays zero), and the distance is 1 - dot product.
struct Graph {
  hnswlib::InnerProductSpace space{DIMS};
  hnswlib::HierarchicalNSW<float> hnsw;

  explicit Graph(std::size_t room) : hnsw(&space, room, kM, kEfConstruction) { hnsw.setEf(kEfSearch); }
  // An empty shell for loadIndex. hnswlib leaves its members unset here; they are set so that
  // destroying a shell that was never filled frees nothing.
  Graph() : hnsw(&space) {
    hnsw.data_level0_memory_ = nullptr;
    hnsw.linkLists_ = nullptr;
    hnsw.visited_list_pool_ = nullptr;
    hnsw.cur_element_count = 0;
    hnsw.num_deleted_ = 0;
  }
};

void unit_length(const float* in, float* out) {
  double sum = 0;
  for (std::size_t k = 0; k < DIMS; ++k) sum += static_cast<double>(in[k]) * in[k];
  const double norm = std::sqrt(sum) + 1e-30;
  for (std::size_t k = 0; k < DIMS; ++k) out[k] = static_cast<float>(in[k] / norm);
}

// The live index (_hnsw_index) and the chunk id of every label (_hnsw_ids), guarded by
// _hnsw_lock. The lock is never held during embedding or database work, and no other lock is
// taken while it is held.
struct LiveIndex {
  std::mutex lock;
  std::unique_ptr<Graph> graph;
  std::vector<std::int64_t> ids;
  // While a build fills its graph outside the lock, every vector added to the live index is also
  // kept here, so the build can add the ones its snapshot of the rows missed before it publishes.
  int builds_running = 0;
  std::vector<std::pair<std::int64_t, std::vector<float>>> added_during_build;
  // Whether the graph holds every stored row (made by a build or loaded from the saved graph),
  // not just the vectors added since start; only such a graph is saved at shut-down.
  bool complete = false;
  // The labels the graph had and the rows they stood for when it was last saved or loaded, so
  // that a shut-down with nothing changed writes nothing.
  std::size_t labels_when_saved = 0;
  std::optional<std::pair<std::size_t, std::uint64_t>> rows_when_saved;  // (count, id checksum)
};

// Adds unit vectors under the given chunk ids to graph (created when absent), growing it when
// it is full. REQUIRES: the caller holds the lock of the index the graph belongs to, or the graph
// is not published yet.
void add_units(std::unique_ptr<Graph>& graph, std::vector<std::int64_t>& ids, const std::vector<std::int64_t>& chunk_ids,
               const std::vector<const float*>& units) {
  if (!graph) {
    graph = std::make_unique<Graph>(kInitialRoom);
    ids.clear();
  }
  auto& hnsw = graph->hnsw;
  const std::size_t room = hnsw.max_elements_;
  const std::size_t needed = ids.size() + chunk_ids.size();
  if (needed > room) hnsw.resizeIndex(std::max(2 * needed, 2 * room));
  for (std::size_t i = 0; i < chunk_ids.size(); ++i) {
    hnsw.addPoint(units[i], ids.size());
    ids.push_back(chunk_ids[i]);
  }
}

LiveIndex& live() {
  static LiveIndex index;
  return index;
}

// The given connection, or one from the pool for the duration of the call.
class BorrowedConnection {
 public:
  explicit BorrowedConnection(storage::Connection* given) : conn_(given) {
    if (!conn_) {
      pooled_.emplace(storage::get_db());
      conn_ = &**pooled_;
    }
  }
  storage::Connection& operator*() const { return *conn_; }
  storage::Connection* operator->() const { return conn_; }

 private:
  storage::Connection* conn_;
  std::optional<storage::Db> pooled_;
};

std::string id_list_json(const std::vector<std::int64_t>& ids) {
  return nlohmann::json(ids).dump();
}

// --- The saved graph -------------------------------------------------------------------------
// Two files beside the database: hnswlib's own image of the graph, and what it was built from
// (the chunk id of every label, a stamp of the stored rows it stands for, the model and
// parameters, and a checksum of the image). A start loads them instead of rebuilding only when
// they still stand for exactly the stored rows.

namespace fs = std::filesystem;

constexpr char kLabelsMagic[8] = {'W', 'R', 'N', 'L', 'A', 'B', 'E', 'L'};
constexpr std::uint32_t kLabelsFormat = 1;
constexpr std::int64_t kDeletedLabel = -1;  // the label's row was deleted before the save
// hnswlib's image: its header, then every element's level-0 block, then every element's upper
// levels, each preceded by their size.
constexpr std::size_t kImageHeaderBytes = 6 * 8 + 4 + 4 + 5 * 8;
constexpr std::size_t kLevel0LinkBytes = 2 * kM * 4 + 4;
constexpr std::size_t kUpperLinkBytes = kM * 4 + 4;
constexpr std::size_t kElementBytes = kLevel0LinkBytes + DIMS * 4 + 8;
constexpr std::size_t kSampledVectors = 32;

// Held for the whole of a save, so two (a build's and a shut-down's, or two builds') never write
// the same temporary files. Taken before the index lock, never while holding it.
std::mutex& save_lock() {
  static std::mutex lock;
  return lock;
}

// 64-bit FNV-1a over 8-byte words: each step is one-to-one in the running value, so any one
// changed word changes the result. It guards against damage, not against a forger.
std::uint64_t fingerprint(const unsigned char* data, std::size_t size,
                          std::uint64_t h = 14695981039346656037ull) {
  constexpr std::uint64_t kPrime = 1099511628211ull;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    h = (h ^ word) * kPrime;
  }
  for (; i < size; ++i) h = (h ^ data[i]) * kPrime;
  return h;
}

// What a graph stands for: the stored rows with a vector in it.
struct RowStamp {
  std::uint64_t count = 0;
  std::int64_t max_id = 0;
  std::uint64_t checksum = 0;
  bool operator==(const RowStamp&) const = default;
};

RowStamp stamp_of(const std::vector<std::int64_t>& sorted_ids) {
  RowStamp stamp;
  stamp.count = sorted_ids.size();
  stamp.max_id = sorted_ids.empty() ? 0 : sorted_ids.back();
  stamp.checksum = fingerprint(reinterpret_cast<const unsigned char*>(sorted_ids.data()), sorted_ids.size() * 8);
  return stamp;
}

// Every chunk id, ascending. Reads only an index of the chunks table, never the vectors.
std::vector<std::int64_t> stored_chunk_ids(storage::Connection& db) {
  std::vector<std::int64_t> ids;
  storage::Statement rows(db, "SELECT id FROM chunks ORDER BY id");
  rows.bind({});
  while (rows.step()) ids.push_back(rows.row()[0].integer());
  return ids;
}

struct SavedLabels {
  std::uint64_t image_bytes = 0;
  std::uint64_t image_checksum = 0;
  RowStamp rows;
  std::vector<std::int64_t> ids;  // by label; kDeletedLabel for a label whose row was gone
};

class ByteWriter {
 public:
  template <typename T>
  void put(const T& value) {
    const auto* p = reinterpret_cast<const char*>(&value);
    bytes_.append(p, sizeof value);
  }
  void put_bytes(std::string_view b) { bytes_.append(b); }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}
  template <typename T>
  bool get(T& value) {
    if (bytes_.size() - at_ < sizeof value) return false;
    std::memcpy(&value, bytes_.data() + at_, sizeof value);
    at_ += sizeof value;
    return true;
  }
  bool get_bytes(std::size_t n, std::string_view& out) {
    if (bytes_.size() - at_ < n) return false;
    out = bytes_.substr(at_, n);
    at_ += n;
    return true;
  }
  std::size_t left() const { return bytes_.size() - at_; }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

std::string encode_labels(const SavedLabels& saved) {
  ByteWriter w;
  w.put_bytes(std::string_view(kLabelsMagic, sizeof kLabelsMagic));
  w.put(kLabelsFormat);
  w.put(static_cast<std::uint32_t>(DIMS));
  w.put(static_cast<std::uint32_t>(kM));
  w.put(static_cast<std::uint32_t>(kEfConstruction));
  w.put(static_cast<std::uint32_t>(MODEL_ID.size()));
  w.put_bytes(MODEL_ID);
  w.put(saved.image_bytes);
  w.put(saved.image_checksum);
  w.put(saved.rows.count);
  w.put(saved.rows.max_id);
  w.put(saved.rows.checksum);
  w.put(static_cast<std::uint64_t>(saved.ids.size()));
  for (std::int64_t id : saved.ids) w.put(id);
  const std::uint64_t sum = fingerprint(reinterpret_cast<const unsigned char*>(w.bytes().data()), w.bytes().size());
  w.put(sum);
  return std::move(w.bytes());
}

// The labels file, or nothing when it is damaged or was written for another model, vector width,
// graph parameters or format.
std::optional<SavedLabels> decode_labels(std::string_view bytes) {
  if (bytes.size() < 8) return std::nullopt;
  std::uint64_t sum;
  std::memcpy(&sum, bytes.data() + bytes.size() - 8, 8);
  bytes.remove_suffix(8);
  if (fingerprint(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != sum) return std::nullopt;
  ByteReader r(bytes);
  std::string_view magic, model;
  std::uint32_t format, dims, m, ef_construction, model_size;
  if (!r.get_bytes(sizeof kLabelsMagic, magic) || magic != std::string_view(kLabelsMagic, sizeof kLabelsMagic)) {
    return std::nullopt;
  }
  if (!r.get(format) || format != kLabelsFormat || !r.get(dims) || dims != DIMS || !r.get(m) || m != kM ||
      !r.get(ef_construction) || ef_construction != kEfConstruction || !r.get(model_size) ||
      !r.get_bytes(model_size, model) || model != MODEL_ID) {
    return std::nullopt;
  }
  SavedLabels saved;
  std::uint64_t labels;
  if (!r.get(saved.image_bytes) || !r.get(saved.image_checksum) || !r.get(saved.rows.count) ||
      !r.get(saved.rows.max_id) || !r.get(saved.rows.checksum) || !r.get(labels) || labels != r.left() / 8 ||
      r.left() % 8 != 0) {
    return std::nullopt;
  }
  saved.ids.resize(labels);
  for (auto& id : saved.ids) r.get(id);
  return saved;
}

// A whole file mapped read-only, and the descriptor it came from.
class MappedFile {
 public:
  explicit MappedFile(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return;
    size_ = static_cast<std::size_t>(st.st_size);
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) {
      size_ = 0;
      return;
    }
    data_ = static_cast<const unsigned char*>(p);
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool ok() const { return data_ != nullptr; }
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  // A name that opens this very file even if another has been renamed over its path since (the
  // path itself where /proc is not mounted).
  std::string fd_path(const fs::path& path) const {
    const std::string by_fd = "/proc/self/fd/" + std::to_string(fd_);
    std::error_code ec;
    return fs::exists(by_fd, ec) ? by_fd : path.string();
  }

 private:
  int fd_ = -1;
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

template <typename T>
T load_pod(const unsigned char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// hnswlib's loader believes every size, count and neighbour id in its file, and allocates and
// indexes by them. Everything it will read is checked here against this program's own graph
// parameters: an image that passes loads without a fault. marked gets each label's deletion mark.
bool image_is_sound(const unsigned char* p, std::size_t size, std::size_t labels, std::vector<bool>& marked) {
  if (labels == 0 || size < kImageHeaderBytes) return false;
  const auto offset_level0 = load_pod<std::size_t>(p);
  const auto count = load_pod<std::size_t>(p + 16);
  const auto element_bytes = load_pod<std::size_t>(p + 24);
  const auto label_offset = load_pod<std::size_t>(p + 32);
  const auto data_offset = load_pod<std::size_t>(p + 40);
  const auto max_level = load_pod<int>(p + 48);
  const auto entry_point = load_pod<std::uint32_t>(p + 52);
  const auto max_m = load_pod<std::size_t>(p + 56);
  const auto max_m0 = load_pod<std::size_t>(p + 64);
  const auto m = load_pod<std::size_t>(p + 72);
  const auto mult = load_pod<double>(p + 80);
  const auto ef_construction = load_pod<std::size_t>(p + 88);
  if (offset_level0 != 0 || count != labels || element_bytes != kElementBytes ||
      label_offset != kLevel0LinkBytes + DIMS * 4 || data_offset != kLevel0LinkBytes || max_m != kM ||
      max_m0 != 2 * kM || m != kM || mult != 1 / std::log(1.0 * kM) ||
      ef_construction != std::max(kEfConstruction, kM) || entry_point >= count || max_level < 0) {
    return false;
  }
  if ((size - kImageHeaderBytes) / kElementBytes < count) return false;

  std::vector<bool> seen(count, false);
  marked.assign(count, false);
  const unsigned char* level0 = p + kImageHeaderBytes;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* element = level0 + i * kElementBytes;
    const auto head = load_pod<std::uint32_t>(element);
    const std::size_t links = head & 0xffff;
    const std::uint32_t mark = (head >> 16) & 0xff;
    if (links > 2 * kM || mark > 1 || (head >> 24) != 0) return false;
    for (std::size_t j = 0; j < links; ++j) {
      if (load_pod<std::uint32_t>(element + 4 + 4 * j) >= count) return false;
    }
    const auto label = load_pod<std::size_t>(element + label_offset);
    if (label >= count || seen[label]) return false;
    seen[label] = true;
    marked[label] = mark != 0;
  }

  std::size_t at = kImageHeaderBytes + count * kElementBytes;
  std::vector<std::size_t> levels(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (size - at < 4) return false;
    const auto bytes = load_pod<std::uint32_t>(p + at);
    at += 4;
    if (bytes % kUpperLinkBytes != 0 || bytes > size - at) return false;
    levels[i] = bytes / kUpperLinkBytes;
    if (levels[i] > static_cast<std::size_t>(max_level)) return false;
    for (std::size_t l = 0; l < levels[i]; ++l) {
      const unsigned char* list = p + at + l * kUpperLinkBytes;
      const auto head = load_pod<std::uint32_t>(list);
      if (head > kM) return false;
      for (std::size_t j = 0; j < head; ++j) {
        if (load_pod<std::uint32_t>(list + 4 + 4 * j) >= count) return false;
      }
    }
    at += bytes;
  }
  return at == size && levels[entry_point] == static_cast<std::size_t>(max_level);
}

void fsync_path(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("Cannot open " + path.string() + " to sync it");
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) throw std::runtime_error("Cannot sync " + path.string());
}

fs::path temporary_name(const fs::path& path) {
  fs::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

// Completes a save whose image hnswlib has written to the temporary name of the graph file: the
// image is checked as a load would check it, the labels written beside it, both synced and then
// renamed over the real names, image first. A crash between the two renames leaves an image
// whose checksum the old labels file does not carry, so it is never used.
void finish_save(const std::vector<std::int64_t>& label_ids, const RowStamp& rows) {
  const fs::path image_tmp = temporary_name(saved_graph_path());
  const fs::path labels_tmp = temporary_name(saved_labels_path());
  SavedLabels saved;
  {
    MappedFile image(image_tmp);
    std::vector<bool> marked;
    if (!image.ok() || !image_is_sound(image.data(), image.size(), label_ids.size(), marked)) {
      throw std::runtime_error("the graph image was not written in full");
    }
    saved.image_bytes = image.size();
    saved.image_checksum = fingerprint(image.data(), image.size());
  }
  saved.rows = rows;
  saved.ids = label_ids;
  {
    const std::string bytes = encode_labels(saved);
    std::ofstream out(labels_tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("Cannot write " + labels_tmp.string());
  }
  fsync_path(image_tmp);
  fsync_path(labels_tmp);
  fs::rename(image_tmp, saved_graph_path());
  fs::rename(labels_tmp, saved_labels_path());
  fsync_path(saved_graph_path().parent_path());
}

// Saves a graph that nobody else changes meanwhile. Returns whether it was saved; a failure is
// reported and leaves the files that were there (the index itself is not affected).
bool save_graph(hnswlib::HierarchicalNSW<float>& hnsw, const std::vector<std::int64_t>& label_ids,
                const RowStamp& rows) {
  try {
    std::lock_guard guard(save_lock());
    hnsw.saveIndex(temporary_name(saved_graph_path()).string());
    finish_save(label_ids, rows);
    return true;
  } catch (const std::exception& e) {
    std::cerr << ("Could not save the vector graph: " + std::string(e.what()) + "\n") << std::flush;
    return false;
  }
}

// The live ids of a label list (deleted labels left out), ascending.
std::vector<std::int64_t> live_ids_of(const std::vector<std::int64_t>& label_ids) {
  std::vector<std::int64_t> live;
  live.reserve(label_ids.size());
  for (std::int64_t id : label_ids) {
    if (id != kDeletedLabel) live.push_back(id);
  }
  std::sort(live.begin(), live.end());
  return live;
}

// Why a saved graph that exists is not used.
struct UnusableGraph : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct LoadedGraph {
  std::unique_ptr<Graph> graph;
  std::vector<std::int64_t> ids;     // by label
  std::vector<std::int64_t> stored;  // the stored chunk ids it stands for, ascending
  RowStamp rows;
};

// The saved graph, when it stands for exactly the stored rows: no row added or deleted since,
// the same model and parameters, and an image that is whole. Nothing when there is none;
// UnusableGraph when there is one that does not qualify.
std::optional<LoadedGraph> read_saved_graph(storage::Connection& db) {
  std::error_code ec;
  const auto labels_size = fs::file_size(saved_labels_path(), ec);
  if (ec) return std::nullopt;
  MappedFile image(saved_graph_path());
  if (!image.ok()) throw UnusableGraph("the graph file cannot be read");
  // Eight bytes a label at most, one label for every element the image can hold.
  if (labels_size > 4096 + 8 * (image.size() / kElementBytes + 1)) throw UnusableGraph("the labels file is too long");
  std::string labels_bytes(labels_size, '\0');
  {
    std::ifstream in(saved_labels_path(), std::ios::binary);
    in.read(labels_bytes.data(), static_cast<std::streamsize>(labels_size));
    if (!in || in.gcount() != static_cast<std::streamsize>(labels_size)) throw UnusableGraph("the labels file cannot be read");
  }
  std::optional<SavedLabels> saved = decode_labels(labels_bytes);
  if (!saved) throw UnusableGraph("the labels file is damaged or was written for another model or format");

  // The rows first: they are cheap to read and the likeliest to differ.
  LoadedGraph loaded;
  loaded.stored = stored_chunk_ids(db);
  loaded.rows = stamp_of(loaded.stored);
  if (loaded.rows != saved->rows || live_ids_of(saved->ids) != loaded.stored) {
    throw UnusableGraph("vectors were stored or deleted since it was saved");
  }

  std::vector<bool> marked;
  if (saved->image_bytes != image.size() || fingerprint(image.data(), image.size()) != saved->image_checksum) {
    throw UnusableGraph("the graph file is not the one its labels were written for");
  }
  if (!image_is_sound(image.data(), image.size(), saved->ids.size(), marked)) {
    throw UnusableGraph("the graph file is damaged");
  }
  for (std::size_t label = 0; label < marked.size(); ++label) {
    if (marked[label] && saved->ids[label] != kDeletedLabel) throw UnusableGraph("the graph file is damaged");
  }

  auto graph = std::make_unique<Graph>();
  try {
    graph->hnsw.loadIndex(image.fd_path(saved_graph_path()), &graph->space, std::max(saved->ids.size(), kInitialRoom));
  } catch (...) {
    // A loader that gave up half-way leaves members its destructor would free: the shell is
    // left alone rather than freed.
    (void)graph.release();
    throw;
  }
  for (std::size_t label = 0; label < marked.size(); ++label) {
    if (saved->ids[label] == kDeletedLabel && !marked[label]) graph->hnsw.markDelete(label);
  }
  graph->hnsw.setEf(kEfSearch);

  // The same ids with other vectors (a database put back from elsewhere): compare a sample of
  // the stored vectors with the graph's.
  const std::size_t n = saved->ids.size();
  const std::size_t step = std::max<std::size_t>(1, n / kSampledVectors);
  float unit[DIMS];
  std::vector<float> stored_vector(DIMS);
  for (std::size_t label = 0; label < n; label += step) {
    const std::int64_t id = saved->ids[label];
    if (id == kDeletedLabel) continue;
    auto row = db.query_one("SELECT embedding FROM chunks WHERE id = ?", {id});
    if (!row || !std::holds_alternative<storage::Blob>((*row)[0].raw())) throw UnusableGraph("a stored vector is missing");
    decode_embedding((*row)[0].blob(), stored_vector.data());
    unit_length(stored_vector.data(), unit);
    const std::vector<float> in_graph = graph->hnsw.getDataByLabel<float>(label);
    if (std::memcmp(in_graph.data(), unit, sizeof unit) != 0) throw UnusableGraph("its vectors differ from the stored ones");
  }
  loaded.graph = std::move(graph);
  loaded.ids = std::move(saved->ids);
  return loaded;
}

}  // namespace

storage::Blob encode_embedding(const float* vector) {
  storage::Blob blob(EMBEDDING_BYTES);
  for (std::size_t k = 0; k < DIMS; ++k) {
    auto bits = std::bit_cast<std::uint32_t>(vector[k]);
    for (int b = 0; b < 4; ++b) blob[k * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return blob;
}

void decode_embedding(const storage::Blob& blob, float* vector) {
  if (blob.size() != EMBEDDING_BYTES) {
    throw std::runtime_error("A stored embedding has " + std::to_string(blob.size()) + " bytes instead of " +
                             std::to_string(EMBEDDING_BYTES));
  }
  for (std::size_t k = 0; k < DIMS; ++k) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(blob[k * 4 + b]) << (8 * b);
    vector[k] = std::bit_cast<float>(bits);
  }
}

namespace {

// Registers a build (or a load) with the live index for as long as it runs: every vector added
// meanwhile is kept, and the ones after replay_from are those the build's rows may miss.
class BuildRun {
 public:
  BuildRun() : index_(live()) {
    std::lock_guard guard(index_.lock);
    ++index_.builds_running;
    replay_from_ = index_.added_during_build.size();
  }
  ~BuildRun() {
    std::lock_guard guard(index_.lock);
    if (--index_.builds_running == 0) index_.added_during_build.clear();
  }
  BuildRun(const BuildRun&) = delete;
  BuildRun& operator=(const BuildRun&) = delete;

  // Replaces the live graph by one holding every row of a snapshot (sorted_rows), with the
  // vectors added since the snapshot was taken added to it first. saved: the rows the graph file
  // beside the database stands for, when it is this graph's.
  void publish(std::unique_ptr<Graph> graph, std::vector<std::int64_t> ids, const std::vector<std::int64_t>& sorted_rows,
               std::optional<RowStamp> saved) {
    std::lock_guard guard(index_.lock);
    // A vector added meanwhile whose row the snapshot already held is not added twice.
    std::vector<std::int64_t> missed_ids;
    std::vector<const float*> missed_units;
    for (std::size_t i = replay_from_; i < index_.added_during_build.size(); ++i) {
      const auto& [chunk_id, unit] = index_.added_during_build[i];
      if (std::binary_search(sorted_rows.begin(), sorted_rows.end(), chunk_id)) continue;
      missed_ids.push_back(chunk_id);
      missed_units.push_back(unit.data());
    }
    const std::size_t labels_saved = ids.size();
    if (!missed_ids.empty()) add_units(graph, ids, missed_ids, missed_units);
    index_.complete = true;
    index_.labels_when_saved = saved ? labels_saved : 0;
    index_.rows_when_saved.reset();
    if (saved) index_.rows_when_saved.emplace(saved->count, saved->checksum);
    if (ids.empty()) {
      index_.graph.reset();
      index_.ids.clear();
      return;
    }
    index_.graph = std::move(graph);
    index_.ids = std::move(ids);
  }

 private:
  LiveIndex& index_;
  std::size_t replay_from_ = 0;
};

}  // namespace

std::filesystem::path saved_graph_path() {
  auto path = storage::database_path();
  path += ".hnsw";
  return path;
}

std::filesystem::path saved_labels_path() {
  auto path = storage::database_path();
  path += ".hnsw.labels";
  return path;
}

void build_index(storage::Connection* db) {
  // The graph is filled without the lock, so searches and adds go on meanwhile (a large collection
  // takes minutes); what was added in the meantime is replayed before the new graph replaces the
  // live one. The build is registered before the rows are read, so no add falls between the two.
  BuildRun run;

  // Every vector is read and checked before the lock is taken, so a bad row leaves the live
  // index untouched.
  std::vector<std::int64_t> ids;
  std::vector<float> vectors;
  {
    BorrowedConnection conn(db);
    storage::Statement rows(*conn, "SELECT id, embedding FROM chunks ORDER BY id");
    rows.bind({});
    while (rows.step()) {
      storage::Row row = rows.row();
      const storage::Value& blob = row[1];
      if (!std::holds_alternative<storage::Blob>(blob.raw())) {
        throw std::runtime_error("The stored embedding of chunk " + row[0].text() + " is not a BLOB");
      }
      ids.push_back(row[0].integer());
      vectors.resize(ids.size() * DIMS);
      try {
        decode_embedding(blob.blob(), vectors.data() + (ids.size() - 1) * DIMS);
      } catch (const std::runtime_error& e) {
        throw std::runtime_error("Cannot build the index: chunk " + row[0].text() + ": " + e.what());
      }
    }
  }

  const std::size_t n = ids.size();
  std::unique_ptr<Graph> graph;
  std::optional<RowStamp> saved;
  if (n > 0) {
    graph = std::make_unique<Graph>(std::max(n, kInitialRoom));
    // The graph takes concurrent insertions; label i is always the i-th row by id.
    const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    auto add_range = [&](std::size_t worker, std::size_t step) {
      float unit[DIMS];
      for (std::size_t i = worker; i < n; i += step) {
        unit_length(vectors.data() + i * DIMS, unit);
        graph->hnsw.addPoint(unit, i);
      }
    };
    if (workers == 1 || n < 1000) {
      add_range(0, 1);
    } else {
      std::vector<std::thread> threads;
      for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(add_range, w, workers);
      for (auto& t : threads) t.join();
    }
    graph->hnsw.setEf(kEfSearch);
    // Saved while it is still this build's alone, so the next start can load it instead of
    // building again. ids are ascending (read ORDER BY id).
    const RowStamp rows = stamp_of(ids);
    if (save_graph(graph->hnsw, ids, rows)) saved = rows;
  }
  const std::vector<std::int64_t> sorted_rows = ids;
  run.publish(std::move(graph), std::move(ids), sorted_rows, saved);
}

bool load_saved_index(storage::Connection* db) {
  BuildRun run;
  std::optional<LoadedGraph> loaded;
  try {
    BorrowedConnection conn(db);
    loaded = read_saved_graph(*conn);
  } catch (const UnusableGraph& e) {
    std::cerr << ("The saved vector graph is not used (" + std::string(e.what()) + "); building it again.\n")
              << std::flush;
    return false;
  } catch (const std::exception&) {
    return false;  // a build reads the same rows and reports what is wrong with them
  }
  if (!loaded) return false;
  run.publish(std::move(loaded->graph), std::move(loaded->ids), loaded->stored, loaded->rows);
  return true;
}

void save_index(storage::Connection* db) {
  std::vector<std::int64_t> stored;
  {
    BorrowedConnection conn(db);
    stored = stored_chunk_ids(*conn);
  }
  std::lock_guard saving(save_lock());
  LiveIndex& index = live();
  std::vector<std::int64_t> label_ids;
  RowStamp rows;
  {
    std::lock_guard guard(index.lock);
    // An index made by adds alone lacks the rows of earlier runs, and one a build is about to
    // replace is out of date: neither is worth keeping.
    if (!index.graph || !index.complete || index.builds_running > 0) return;
    label_ids = index.ids;
    for (auto& id : label_ids) {
      if (!std::binary_search(stored.begin(), stored.end(), id)) id = kDeletedLabel;
    }
    rows = stamp_of(live_ids_of(label_ids));
    if (index.labels_when_saved == label_ids.size() &&
        index.rows_when_saved == std::make_pair(static_cast<std::size_t>(rows.count), rows.checksum)) {
      return;
    }
    // Written under the lock: adds change the graph in place.
    try {
      index.graph->hnsw.saveIndex(temporary_name(saved_graph_path()).string());
    } catch (const std::exception& e) {
      std::cerr << ("Could not save the vector graph: " + std::string(e.what()) + "\n") << std::flush;
      return;
    }
  }
  try {
    finish_save(label_ids, rows);
  } catch (const std::exception& e) {
    std::cerr << ("Could not save the vector graph: " + std::string(e.what()) + "\n") << std::flush;
    return;
  }
  std::lock_guard guard(index.lock);
  if (index.ids.size() == label_ids.size()) {
    index.labels_when_saved = label_ids.size();
    index.rows_when_saved.emplace(rows.count, rows.checksum);
  }
}

void _add_to_index(const std::vector<std::int64_t>& chunk_ids, const Matrix& embeddings) {
  if (chunk_ids.size() != embeddings.rows) {
    throw std::invalid_argument("_add_to_index: as many chunk ids as vectors are needed");
  }
  std::vector<std::vector<float>> units(chunk_ids.size(), std::vector<float>(DIMS));
  std::vector<const float*> unit_rows;
  for (std::size_t i = 0; i < chunk_ids.size(); ++i) {
    unit_length(embeddings.row(i), units[i].data());
    unit_rows.push_back(units[i].data());
  }
  LiveIndex& index = live();
  std::lock_guard guard(index.lock);
  add_units(index.graph, index.ids, chunk_ids, unit_rows);
  if (index.builds_running > 0) {
    for (std::size_t i = 0; i < chunk_ids.size(); ++i) index.added_during_build.emplace_back(chunk_ids[i], units[i]);
  }
}

void store_embeddings(std::int64_t page_id, std::string_view title, std::string_view body,
                      storage::Connection& db) {
  const std::vector<std::string> chunks = chunk_text(title, body);
  if (chunks.empty()) return;
  // Embedding comes before any deletion: a failure leaves the page's earlier rows in place.
  const Matrix vectors = embed(chunks);
  db.execute("DELETE FROM chunks WHERE page_id = ?", {page_id});
  std::vector<std::int64_t> ids;
  ids.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    db.execute(
        "INSERT INTO chunks (page_id, remote_page_id, chunk_index, chunk_text, embedding) "
        "VALUES (?, NULL, ?, ?, ?)",
        {page_id, static_cast<long long>(i), chunks[i], encode_embedding(vectors.row(i))});
    ids.push_back(db.last_insert_rowid());
  }
  db.commit();
  _add_to_index(ids, vectors);
}

bool store_embeddings_if_missing(std::int64_t page_id, std::string_view title, std::string_view body,
                                 storage::Connection& db) {
  const std::vector<std::string> chunks = chunk_text(title, body);
  if (chunks.empty()) return false;
  const Matrix vectors = embed(chunks);
  // The first insert carries the check, so the test and the write share the one write lock.
  db.execute(
      "INSERT INTO chunks (page_id, remote_page_id, chunk_index, chunk_text, embedding) "
      "SELECT ?, NULL, 0, ?, ? WHERE EXISTS (SELECT 1 FROM pages WHERE id = ? AND title = ? AND body = ?) "
      "AND NOT EXISTS (SELECT 1 FROM chunks WHERE page_id = ?)",
      {page_id, chunks[0], encode_embedding(vectors.row(0)), page_id, std::string(title), std::string(body), page_id});
  if (db.changes() == 0) {
    db.rollback();
    return false;
  }
  std::vector<std::int64_t> ids{db.last_insert_rowid()};
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    db.execute(
        "INSERT INTO chunks (page_id, remote_page_id, chunk_index, chunk_text, embedding) "
        "VALUES (?, NULL, ?, ?, ?)",
        {page_id, static_cast<long long>(i), chunks[i], encode_embedding(vectors.row(i))});
    ids.push_back(db.last_insert_rowid());
  }
  db.commit();
  _add_to_index(ids, vectors);
  return true;
}

void store_remote_embeddings(std::int64_t remote_page_id, std::string_view title, std::string_view note,
                             storage::Connection& db) {
  std::string text(title);
  if (!note.empty()) text += ": " + std::string(note);
  if (is_blank(text)) return;
  const Matrix vectors = embed({text});
  db.execute("DELETE FROM chunks WHERE remote_page_id = ?", {remote_page_id});
  db.execute(
      "INSERT INTO chunks (page_id, remote_page_id, chunk_index, chunk_text, embedding) "
      "VALUES (NULL, ?, 0, ?, ?)",
      {remote_page_id, text, encode_embedding(vectors.row(0))});
  const std::int64_t id = db.last_insert_rowid();
  db.commit();
  _add_to_index({id}, vectors);
}

std::vector<SemanticHit> semantic_search(std::string_view query_text, std::size_t limit, storage::Connection* db) {
  {
    LiveIndex& index = live();
    std::lock_guard guard(index.lock);
    if (!index.graph || index.ids.empty()) return {};
  }
  // The query is embedded without the lock, so a slow inference holds up no other search or add.
  const Matrix query = embed({std::string(query_text)}, /*is_query=*/true);
  return search_by_vector(query.row(0), limit, db);
}

std::vector<SemanticHit> best_chunk_per_page(const std::vector<Neighbour>& neighbours,
                                             const std::unordered_map<std::int64_t, ChunkOwner>& rows,
                                             std::size_t limit) {
  std::vector<SemanticHit> hits;
  std::unordered_map<std::int64_t, std::size_t> slot_of_page;
  for (const auto& n : neighbours) {
    auto row = rows.find(n.chunk_id);
    if (row == rows.end() || !row->second.local) continue;  // stale entry, or a remote page's row
    auto [it, fresh] = slot_of_page.try_emplace(row->second.page_id, hits.size());
    if (fresh) {
      hits.push_back({row->second.page_id, n.score, row->second.chunk_text});
    } else if (n.score > hits[it->second].score) {
      hits[it->second].score = n.score;
      hits[it->second].chunk_text = row->second.chunk_text;
    }
  }
  std::stable_sort(hits.begin(), hits.end(), [](const SemanticHit& a, const SemanticHit& b) { return a.score > b.score; });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

std::vector<SemanticHit> search_by_vector(const float* query, std::size_t limit, storage::Connection* db) {
  std::vector<Neighbour> neighbours;
  {
    LiveIndex& index = live();
    std::lock_guard guard(index.lock);
    if (!index.graph || index.ids.empty()) return {};
    const std::size_t entries = index.ids.size();
    const std::size_t k = limit >= entries / kCandidatesPerPage + 1 ? entries : kCandidatesPerPage * limit;
    if (k == 0) return {};
    float unit[DIMS];
    unit_length(query, unit);
    auto found = index.graph->hnsw.searchKnn(unit, k);
    neighbours.resize(found.size());
    // The queue yields the farthest first.
    for (std::size_t i = found.size(); i-- > 0;) {
      neighbours[i] = {index.ids.at(found.top().second), 1.0f - found.top().first};
      found.pop();
    }
  }

  std::vector<std::int64_t> chunk_ids;
  for (const auto& n : neighbours) chunk_ids.push_back(n.chunk_id);
  std::unordered_map<std::int64_t, ChunkOwner> rows;
  {
    BorrowedConnection conn(db);
    for (const auto& r : conn->query(
             "SELECT id, page_id, chunk_text FROM chunks WHERE id IN (SELECT value FROM json_each(?))",
             {id_list_json(chunk_ids)})) {
      rows[r[0].integer()] = {!r[1].is_null(), r[1].integer(), r[2].text()};
    }
  }
  return best_chunk_per_page(neighbours, rows, limit);
}

void reindex_all(storage::Connection* db, const ReindexProgress& progress_callback) {
  BorrowedConnection conn(db);
  conn->execute("DELETE FROM chunks");
  conn->commit();
  const auto pages = conn->query("SELECT id, title, body FROM pages ORDER BY id");
  const std::size_t total = pages.size();
  for (std::size_t i = 0; i < total; ++i) {
    store_embeddings(pages[i]["id"].integer(), pages[i]["title"].text(), pages[i]["body"].text(), *conn);
    if (progress_callback) progress_callback(i + 1, total);
  }
  for (const auto& r : conn->query("SELECT id, title, note FROM remote_pages ORDER BY id")) {
    store_remote_embeddings(r["id"].integer(), r["title"].text(), r["note"].text(), *conn);
  }
  build_index(&*conn);
}

IndexStats index_stats() {
  LiveIndex& index = live();
  std::lock_guard guard(index.lock);
  if (!index.graph) return {};
  return {true, index.ids.size(), index.graph->hnsw.max_elements_};
}

void reset_index_for_tests() {
  LiveIndex& index = live();
  std::lock_guard guard(index.lock);
  index.graph.reset();
  index.ids.clear();
  index.complete = false;
  index.labels_when_saved = 0;
  index.rows_when_saved.reset();
}

}  // namespace wrenlet::semantic
