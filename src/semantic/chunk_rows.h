// The rows of the chunks table: each holds one passage of a saved page (page_id) or the single
// text of a friend's page (remote_page_id), with its vector as a BLOB. The rows are the lasting
// record from which the in-memory index (vector_index.h) is built. Nothing here commits: the
// caller decides when its writes become one transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "semantic/embeddings.h"
#include "storage/connection.h"

namespace wrenlet::semantic {

// Size of a stored vector: DIMS 32-bit IEEE-754 floats, little-endian, in order.
inline constexpr std::size_t EMBEDDING_BYTES = DIMS * 4;

// The BLOB of one vector.
storage::Blob encode_embedding(const float* vector);
// Reads a BLOB back into DIMS floats. Throws when it is not EMBEDDING_BYTES long.
void decode_embedding(const storage::Blob& blob, float* vector);

// What a chunk row says about its owner.
struct ChunkOwner {
  bool local;  // a saved page's chunk, not a remote page's
  std::int64_t page_id;
  std::string chunk_text;
};

// Every chunk id, ascending. Reads only an index of the chunks table, never the vectors.
std::vector<std::int64_t> stored_chunk_ids(storage::Connection& db);

// Every stored vector with its chunk id, ascending by id.
struct StoredVectors {
  std::vector<std::int64_t> ids;
  std::vector<float> vectors;  // DIMS floats for each id, in the same order
};
// Reads every row's vector. Throws, naming the chunk, when a vector is not a BLOB of
// EMBEDDING_BYTES.
StoredVectors read_stored_vectors(storage::Connection& db);

// The stored BLOB of one chunk; nothing when the row is gone or holds no BLOB.
std::optional<storage::Blob> stored_embedding(storage::Connection& db, std::int64_t chunk_id);

// The owners of those of chunk_ids that still have a row.
std::unordered_map<std::int64_t, ChunkOwner> chunk_owners(storage::Connection& db,
                                                          const std::vector<std::int64_t>& chunk_ids);

// Replaces a saved page's rows by chunks, chunk i with row i of vectors, and returns the new ids
// in order.
std::vector<std::int64_t> replace_page_chunks(storage::Connection& db, std::int64_t page_id,
                                              const std::vector<std::string>& chunks, const Matrix& vectors);

// Writes a saved page's rows as replace_page_chunks does, but only if the page has no rows and
// still has this title and body: the first insert carries the check, so the test and the write
// share the one write lock. Returns the new ids, none when the page was passed over.
// REQUIRES: chunks not empty.
std::vector<std::int64_t> insert_page_chunks_if_missing(storage::Connection& db, std::int64_t page_id,
                                                        std::string_view title, std::string_view body,
                                                        const std::vector<std::string>& chunks,
                                                        const Matrix& vectors);

// Replaces a remote page's row by text with the given vector, and returns the new id.
std::int64_t replace_remote_chunk(storage::Connection& db, std::int64_t remote_page_id, const std::string& text,
                                  const float* vector);

// Deletes a saved page's rows.
void delete_page_chunks(storage::Connection& db, std::int64_t page_id);

// Deletes every chunk row, local and remote.
void delete_all_chunks(storage::Connection& db);

}  // namespace wrenlet::semantic
