// The files of a saved vector graph, beside the database: hnswlib's own image of the graph, and
// its labels file (the chunk id of every label and what the graph was built from: a stamp of the
// stored rows, the model, vector width and graph parameters, a checksum of the image). Here they
// are checked before anything trusts them, and written so that a crash never leaves part of one
// under its real name. What to save and when to load: vector_index.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "semantic/model_files.h"

namespace wrenlet::semantic {

// The graph's parameters (hnswlib's M and ef_construction); a saved graph made with others is
// not used.
inline constexpr std::size_t GRAPH_M = 16;
inline constexpr std::size_t GRAPH_EF_CONSTRUCTION = 200;
// Bytes of one element's level-0 block in the image: links, vector, label.
inline constexpr std::size_t IMAGE_ELEMENT_BYTES = (2 * GRAPH_M * 4 + 4) + DIMS * 4 + 8;
// The chunk id saved for a label whose row was deleted before the save.
inline constexpr std::int64_t DELETED_LABEL = -1;

// The saved graph in hnswlib's own format, and its labels file.
std::filesystem::path saved_graph_path();
std::filesystem::path saved_labels_path();
// Where each is written before it is renamed into place.
std::filesystem::path temporary_name(const std::filesystem::path& path);

// 64-bit FNV-1a over 8-byte words: each step is one-to-one in the running value, so any one
// changed word changes the result. It guards against damage, not against a forger.
std::uint64_t fingerprint(const unsigned char* data, std::size_t size);

// What a graph stands for: the stored rows with a vector in it.
struct RowStamp {
  std::uint64_t count = 0;
  std::int64_t max_id = 0;
  std::uint64_t checksum = 0;
  bool operator==(const RowStamp&) const = default;
};

// The stamp of ascending chunk ids.
RowStamp stamp_of(const std::vector<std::int64_t>& sorted_ids);

// The live ids of a label list (deleted labels left out), ascending.
std::vector<std::int64_t> live_ids_of(const std::vector<std::int64_t>& label_ids);

// What the labels file holds.
struct SavedLabels {
  std::uint64_t image_bytes = 0;
  std::uint64_t image_checksum = 0;
  RowStamp rows;
  std::vector<std::int64_t> ids;  // by label; DELETED_LABEL for a label whose row was gone
};


std::string encode_labels(const SavedLabels& saved);
// The labels file, or nothing when it is damaged or was written for another model, vector width,
// graph parameters or format.
std::optional<SavedLabels> decode_labels(std::string_view bytes);

// A whole file mapped read-only, and the descriptor it came from.
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool ok() const { return data_ != nullptr; }
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  // A name that opens this very file even if another has been renamed over its path since (the
  // path itself where /proc is not mounted).
  std::string fd_path(const std::filesystem::path& path) const;

 private:
  int fd_ = -1;
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// hnswlib's loader believes every size, count and neighbour id in its file, and allocates and
// indexes by them. Everything it will read is checked here against this program's own graph
// parameters: an image that passes loads without a fault. marked gets each label's deletion mark.
bool image_is_sound(const unsigned char* p, std::size_t size, std::size_t labels, std::vector<bool>& marked);

// Completes a save whose image hnswlib has written to the temporary name of the graph file: the
// image is checked as a load would check it, the labels written beside it, both synced and then
// renamed over the real names, image first. A crash between the two renames leaves an image
// whose checksum the old labels file does not carry, so it is never used. Throws on failure.
void seal_saved_graph(const std::vector<std::int64_t>& label_ids, const RowStamp& rows);

}  // namespace wrenlet::semantic
