/*
 * Writes a graph image and its labels file as a pair that vouch for each other, and judges whether
 * bytes read back may be used. seal_saved_graph maps the temporary image, has image_is_sound walk
 * it, records its size and fingerprint in a SavedLabels, and renames both files into place after
 * syncing them. encode_labels and decode_labels mirror each other: the order and width of the
 * fields must change in both together. Numbers are stored as the machine holds them in memory.
 */
#include "semantic/saved_graph.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "semantic/model_files.h"
#include "storage/db.h"

namespace wrenlet::semantic {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kM = GRAPH_M;
constexpr std::size_t kEfConstruction = GRAPH_EF_CONSTRUCTION;
constexpr char kLabelsMagic[8] = {'W', 'R', 'N', 'L', 'A', 'B', 'E', 'L'};
// decode_labels refuses any other value, so a change to the layout of the labels file needs a new
// number here.
constexpr std::uint32_t kLabelsFormat = 1;
// hnswlib's image: its header, then every element's level-0 block, then every element's upper
// levels, each preceded by their size.
constexpr std::size_t kImageHeaderBytes = 6 * 8 + 4 + 4 + 5 * 8;
// With kM = 16 this is 132 bytes: a 4-byte head and room for 32 neighbour ids of 4 bytes each. An
// upper-level list has room for 16, which makes 68 bytes.
constexpr std::size_t kLevel0LinkBytes = 2 * kM * 4 + 4;
constexpr std::size_t kUpperLinkBytes = kM * 4 + 4;

class ByteWriter {
 public:
  // Copies the object's bytes as they lie in memory, so T must be a plain value without pointers
  // or padding. The type of the argument decides the width in the file, which is why callers cast
  // sizes to a fixed-width integer first.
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
    // at_ never passes the end, so this subtraction cannot wrap, whereas at_ + n could for a huge
    // n read from a file. On failure neither the position nor the output changes.
    if (bytes_.size() - at_ < sizeof value) return false;
    std::memcpy(&value, bytes_.data() + at_, sizeof value);
    at_ += sizeof value;
    return true;
  }
  bool get_bytes(std::size_t n, std::string_view& out) {
    if (bytes_.size() - at_ < n) return false;
    // A view into the caller's bytes, valid only as long as they are.
    out = bytes_.substr(at_, n);
    at_ += n;
    return true;
  }
  std::size_t left() const { return bytes_.size() - at_; }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Reads through memcpy because p may have any alignment; a cast pointer would require that of T.
template <typename T>
T load_pod(const unsigned char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// A read-only descriptor is enough for fsync and can also be opened on a directory, which
// seal_saved_graph relies on. The result is kept in rc so that the descriptor is closed before
// anything is thrown.
void fsync_path(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("Cannot open " + path.string() + " to sync it");
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) throw std::runtime_error("Cannot sync " + path.string());
}

}  // namespace

std::filesystem::path saved_graph_path() {
  auto path = storage::database_path();
  // Appends to the name without a separator: "x.db" becomes "x.db.hnsw". The file thus stays in
  // the database's directory.
  path += ".hnsw";
  return path;
}

std::filesystem::path saved_labels_path() {
  auto path = storage::database_path();
  path += ".hnsw.labels";
  return path;
}

std::uint64_t fingerprint(const unsigned char* data, std::size_t size) {
  std::uint64_t h = 14695981039346656037ull;
  constexpr std::uint64_t kPrime = 1099511628211ull;
  std::size_t i = 0;
  // Whole words first, then the remaining bytes one at a time: 20 bytes take two word steps and
  // four byte steps.
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    h = (h ^ word) * kPrime;
  }
  for (; i < size; ++i) h = (h ^ data[i]) * kPrime;
  return h;
}

RowStamp stamp_of(const std::vector<std::int64_t>& sorted_ids) {
  RowStamp stamp;
  // The ids must already be ascending: back() is taken as the largest, and the checksum depends on
  // order, so the same ids in another order would give a different stamp. An empty list gives
  // count 0 and max_id 0.
  stamp.count = sorted_ids.size();
  stamp.max_id = sorted_ids.empty() ? 0 : sorted_ids.back();
  stamp.checksum = fingerprint(reinterpret_cast<const unsigned char*>(sorted_ids.data()), sorted_ids.size() * 8);
  return stamp;
}

// The live ids of a label list (deleted labels left out), ascending.
std::vector<std::int64_t> live_ids_of(const std::vector<std::int64_t>& label_ids) {
  std::vector<std::int64_t> live;
  live.reserve(label_ids.size());
  for (std::int64_t id : label_ids) {
    if (id != DELETED_LABEL) live.push_back(id);
  }
  std::sort(live.begin(), live.end());
  return live;
}

// Does not throw: a file that is missing, empty, not regular or cannot be mapped leaves data_
// null, which callers see through ok(). The destructor still closes the descriptor in those cases.
MappedFile::MappedFile(const fs::path& path) {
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

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
  // The mapping would survive an earlier close, but the name fd_path builds from the descriptor
  // would not.
  if (fd_ >= 0) ::close(fd_);
}

std::string MappedFile::fd_path(const fs::path& path) const {
  const std::string by_fd = "/proc/self/fd/" + std::to_string(fd_);
  std::error_code ec;
  return fs::exists(by_fd, ec) ? by_fd : path.string();
}

std::string encode_labels(const SavedLabels& saved) {
  ByteWriter w;
  w.put_bytes(std::string_view(kLabelsMagic, sizeof kLabelsMagic));
  w.put(kLabelsFormat);
  w.put(static_cast<std::uint32_t>(DIMS));
  w.put(static_cast<std::uint32_t>(kM));
  w.put(static_cast<std::uint32_t>(kEfConstruction));
  // The length goes before the text so that the reader knows where the model id ends.
  w.put(static_cast<std::uint32_t>(MODEL_ID.size()));
  w.put_bytes(MODEL_ID);
  w.put(saved.image_bytes);
  w.put(saved.image_checksum);
  w.put(saved.rows.count);
  w.put(saved.rows.max_id);
  w.put(saved.rows.checksum);
  w.put(static_cast<std::uint64_t>(saved.ids.size()));
  for (std::int64_t id : saved.ids) w.put(id);
  // Covers everything written so far, so it must remain the last field; decode_labels takes the
  // final 8 bytes as the sum.
  const std::uint64_t sum = fingerprint(reinterpret_cast<const unsigned char*>(w.bytes().data()), w.bytes().size());
  w.put(sum);
  return std::move(w.bytes());
}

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
  // Each value is compared only after its own get succeeded, and the short circuit stops at the
  // first failure, so none of these uninitialised variables is read unset.
  if (!r.get(format) || format != kLabelsFormat || !r.get(dims) || dims != DIMS || !r.get(m) || m != kM ||
      !r.get(ef_construction) || ef_construction != kEfConstruction || !r.get(model_size) ||
      !r.get_bytes(model_size, model) || model != MODEL_ID) {
    return std::nullopt;
  }
  SavedLabels saved;
  std::uint64_t labels;
  // The label count must match the bytes left exactly: 24 bytes left require a count of 3. This is
  // settled before resize, so a damaged count cannot cause a huge allocation, and dividing instead
  // of multiplying by 8 avoids overflow.
  if (!r.get(saved.image_bytes) || !r.get(saved.image_checksum) || !r.get(saved.rows.count) ||
      !r.get(saved.rows.max_id) || !r.get(saved.rows.checksum) || !r.get(labels) || labels != r.left() / 8 ||
      r.left() % 8 != 0) {
    return std::nullopt;
  }
  saved.ids.resize(labels);
  for (auto& id : saved.ids) r.get(id);
  return saved;
}

// Works in three passes, each relying on the one before: the header against the fixed parameters,
// the level-0 blocks, then the variable-length upper levels. It stops at the first mismatch, when
// marked may be only partly filled, so marked means something only after a true result.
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
  // The level multiplier is compared for exact equality, so its expression must stay the same as
  // the one hnswlib computes it with.
  if (offset_level0 != 0 || count != labels || element_bytes != IMAGE_ELEMENT_BYTES ||
      label_offset != kLevel0LinkBytes + DIMS * 4 || data_offset != kLevel0LinkBytes || max_m != kM ||
      max_m0 != 2 * kM || m != kM || mult != 1 / std::log(1.0 * kM) ||
      ef_construction != std::max(kEfConstruction, kM) || entry_point >= count || max_level < 0) {
    return false;
  }
  // size is at least the header here, so the subtraction cannot wrap, and the division avoids the
  // overflow that count * IMAGE_ELEMENT_BYTES might have.
  if ((size - kImageHeaderBytes) / IMAGE_ELEMENT_BYTES < count) return false;

  std::vector<bool> seen(count, false);
  marked.assign(count, false);
  const unsigned char* level0 = p + kImageHeaderBytes;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* element = level0 + i * IMAGE_ELEMENT_BYTES;
    const auto head = load_pod<std::uint32_t>(element);
    // The low 16 bits hold the number of links, the next byte the deletion mark, and the top byte
    // must be zero. 0x00010005 is an element with 5 links that is marked deleted.
    const std::size_t links = head & 0xffff;
    const std::uint32_t mark = (head >> 16) & 0xff;
    if (links > 2 * kM || mark > 1 || (head >> 24) != 0) return false;
    for (std::size_t j = 0; j < links; ++j) {
      if (load_pod<std::uint32_t>(element + 4 + 4 * j) >= count) return false;
    }
    const auto label = load_pod<std::size_t>(element + label_offset);
    // count labels, all below count and none repeated, are exactly 0 to count - 1, so a label can
    // index the saved ids. marked follows labels, not the position of the element in the image.
    if (label >= count || seen[label]) return false;
    seen[label] = true;
    marked[label] = mark != 0;
  }

  std::size_t at = kImageHeaderBytes + count * IMAGE_ELEMENT_BYTES;
  std::vector<std::size_t> levels(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (size - at < 4) return false;
    const auto bytes = load_pod<std::uint32_t>(p + at);
    at += 4;
    // Each level above 0 takes 68 bytes: 136 means two upper levels, and 0 an element that exists
    // only on level 0.
    if (bytes % kUpperLinkBytes != 0 || bytes > size - at) return false;
    levels[i] = bytes / kUpperLinkBytes;
    if (levels[i] > static_cast<std::size_t>(max_level)) return false;
    for (std::size_t l = 0; l < levels[i]; ++l) {
      const unsigned char* list = p + at + l * kUpperLinkBytes;
      const auto head = load_pod<std::uint32_t>(list);
      // The whole word is taken as the count here, so any bit set in its upper half also makes it
      // too large and fails the image.
      if (head > kM) return false;
      for (std::size_t j = 0; j < head; ++j) {
        if (load_pod<std::uint32_t>(list + 4 + 4 * j) >= count) return false;
      }
    }
    at += bytes;
  }
  // No bytes may be left over, and the entry point must reach the top level, because a search
  // starts there and descends.
  return at == size && levels[entry_point] == static_cast<std::size_t>(max_level);
}

fs::path temporary_name(const fs::path& path) {
  fs::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

void seal_saved_graph(const std::vector<std::int64_t>& label_ids, const RowStamp& rows) {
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
    // Closed before the test, because a write error may only surface when the buffer is flushed.
    out.close();
    if (!out) throw std::runtime_error("Cannot write " + labels_tmp.string());
  }
  // Both files are synced before either rename; otherwise a crash could leave a real name pointing
  // at contents that never reached the disk.
  fsync_path(image_tmp);
  fsync_path(labels_tmp);
  fs::rename(image_tmp, saved_graph_path());
  fs::rename(labels_tmp, saved_labels_path());
  // The renames are changes to the directory, so the directory itself must be synced for them to
  // survive a power loss.
  fsync_path(saved_graph_path().parent_path());
}

}  // namespace wrenlet::semantic
