// The SQL of the chunks table and the BLOB layout of its vectors.
#include "semantic/chunk_rows.h"

#include <bit>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <variant>

namespace wrenlet::semantic {

namespace {

// Inserts chunks[from..] of a saved page with their rows of vectors, numbered by their place in
// chunks, and appends their ids to ids.
void insert_page_chunks(storage::Connection& db, std::int64_t page_id, const std::vector<std::string>& chunks,
                        const Matrix& vectors, std::size_t from, std::vector<std::int64_t>& ids) {
  // The index i serves as chunk_index, as the position in chunks and as the row of vectors, so the
  // three must stay aligned. A from of 1 continues after a first chunk that the caller has already
  // inserted.
  for (std::size_t i = from; i < chunks.size(); ++i) {
    db.execute(
        "INSERT INTO chunks (page_id, remote_page_id, chunk_index, chunk_text, embedding) "
        "VALUES (?, NULL, ?, ?, ?)",
        {page_id, static_cast<long long>(i), chunks[i], encode_embedding(vectors.row(i))});
    // Must be read before the connection inserts anything else, since it reports only the latest
    // insert.
    ids.push_back(db.last_insert_rowid());
  }
}

std::string id_list_json(const std::vector<std::int64_t>& ids) {
  // A whole list travels as one bound parameter, so the SQL stays the same for any number of ids
  // and does not meet SQLite's limit on bound variables. The ids 3 and 7 become [3,7]; an empty
  // list becomes [], which matches no row.
  return nlohmann::json(ids).dump();
}

}  // namespace

storage::Blob encode_embedding(const float* vector) {
  storage::Blob blob(EMBEDDING_BYTES);
  for (std::size_t k = 0; k < DIMS; ++k) {
    auto bits = std::bit_cast<std::uint32_t>(vector[k]);
    // Shifting the bits out, lowest byte first, gives the same BLOB whatever the byte order of the
    // machine. For example, 1.0f has the bits 0x3F800000 and is stored as 00 00 80 3F.
    for (int b = 0; b < 4; ++b) blob[k * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return blob;
}

void decode_embedding(const storage::Blob& blob, float* vector) {
  // Checked before any byte is read, as the loop below indexes the BLOB up to EMBEDDING_BYTES
  // without further tests.
  if (blob.size() != EMBEDDING_BYTES) {
    throw std::runtime_error("A stored embedding has " + std::to_string(blob.size()) + " bytes instead of " +
                             std::to_string(EMBEDDING_BYTES));
  }
  for (std::size_t k = 0; k < DIMS; ++k) {
    std::uint32_t bits = 0;
    // The byte is widened to 32 unsigned bits before the shift; left as a promoted int, a top byte
    // of 0x80 or more would be shifted into the sign bit.
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(blob[k * 4 + b]) << (8 * b);
    vector[k] = std::bit_cast<float>(bits);
  }
}

std::vector<std::int64_t> stored_chunk_ids(storage::Connection& db) {
  std::vector<std::int64_t> ids;
  storage::Statement rows(db, "SELECT id FROM chunks ORDER BY id");
  rows.bind({});
  while (rows.step()) ids.push_back(rows.row()[0].integer());
  return ids;
}

StoredVectors read_stored_vectors(storage::Connection& db) {
  StoredVectors stored;
  std::vector<std::int64_t>& ids = stored.ids;
  std::vector<float>& vectors = stored.vectors;
  storage::Statement rows(db, "SELECT id, embedding FROM chunks ORDER BY id");
  rows.bind({});
  while (rows.step()) {
    storage::Row row = rows.row();
    const storage::Value& blob = row[1];
    // The type is tested on the raw value first, so that a NULL or text in the column is reported
    // with its chunk id.
    if (!std::holds_alternative<storage::Blob>(blob.raw())) {
      throw std::runtime_error("The stored embedding of chunk " + row[0].text() + " is not a BLOB");
    }
    ids.push_back(row[0].integer());
    // Makes room first, then decodes straight into the new last row: for the third id the vector
    // starts at 2 * DIMS. The pointer is taken anew for each row because resize may move the
    // storage.
    vectors.resize(ids.size() * DIMS);
    try {
      decode_embedding(blob.blob(), vectors.data() + (ids.size() - 1) * DIMS);
    } catch (const std::runtime_error& e) {
      // Adds the chunk id, which decode_embedding does not know. One bad row ends the whole read,
      // and the vectors gathered so far are discarded.
      throw std::runtime_error("Cannot build the index: chunk " + row[0].text() + ": " + e.what());
    }
  }
  return stored;
}

std::optional<storage::Blob> stored_embedding(storage::Connection& db, std::int64_t chunk_id) {
  auto row = db.query_one("SELECT embedding FROM chunks WHERE id = ?", {chunk_id});
  // A missing row and a value that is no BLOB give the same answer here, where read_stored_vectors
  // throws for the latter. The length is not checked; decode_embedding does that.
  if (!row || !std::holds_alternative<storage::Blob>((*row)[0].raw())) return std::nullopt;
  return (*row)[0].blob();
}

std::unordered_map<std::int64_t, ChunkOwner> chunk_owners(storage::Connection& db,
                                                          const std::vector<std::int64_t>& chunk_ids) {
  std::unordered_map<std::int64_t, ChunkOwner> owners;
  // Ids without a row simply get no entry in the map, so callers must look them up rather than
  // assume they are present.
  for (const auto& r : db.query(
           "SELECT id, page_id, chunk_text FROM chunks WHERE id IN (SELECT value FROM json_each(?))",
           {id_list_json(chunk_ids)})) {
    owners[r[0].integer()] = {!r[1].is_null(), r[1].integer(), r[2].text()};
  }
  return owners;
}

std::vector<std::int64_t> replace_page_chunks(storage::Connection& db, std::int64_t page_id,
                                              const std::vector<std::string>& chunks, const Matrix& vectors) {
  // The delete and the inserts share the caller's transaction, so a rollback brings the earlier
  // rows back. With no chunks, the page is left without rows.
  db.execute("DELETE FROM chunks WHERE page_id = ?", {page_id});
  std::vector<std::int64_t> ids;
  ids.reserve(chunks.size());
  insert_page_chunks(db, page_id, chunks, vectors, 0, ids);
  return ids;
}

std::vector<std::int64_t> insert_page_chunks_if_missing(storage::Connection& db, std::int64_t page_id,
                                                        std::string_view title, std::string_view body,
                                                        const std::vector<std::string>& chunks,
                                                        const Matrix& vectors) {
  // The SELECT yields one row when both conditions hold and none otherwise, so chunk 0 is written
  // or skipped within a single statement. A separate check beforehand would let another connection
  // change the page in between.
  db.execute(
      "INSERT INTO chunks (page_id, remote_page_id, chunk_index, chunk_text, embedding) "
      "SELECT ?, NULL, 0, ?, ? WHERE EXISTS (SELECT 1 FROM pages WHERE id = ? AND title = ? AND body = ?) "
      "AND NOT EXISTS (SELECT 1 FROM chunks WHERE page_id = ?)",
      {page_id, chunks[0], encode_embedding(vectors.row(0)), page_id, std::string(title), std::string(body), page_id});
  // Zero changes means the page is gone, has another title or body, or already has rows; the
  // caller cannot tell which from the empty result.
  if (db.changes() == 0) return {};
  std::vector<std::int64_t> ids{db.last_insert_rowid()};
  // Chunks from 1 on need no check of their own: within the caller's transaction, the first insert
  // already holds the write lock. They could not repeat it either, as the page now has a row.
  insert_page_chunks(db, page_id, chunks, vectors, 1, ids);
  return ids;
}

std::int64_t replace_remote_chunk(storage::Connection& db, std::int64_t remote_page_id, const std::string& text,
                                  const float* vector) {
  // Deleting first keeps a remote page at a single row, which is why its chunk_index can be fixed
  // at 0. The new row gets an id of its own, to be used from here on.
  db.execute("DELETE FROM chunks WHERE remote_page_id = ?", {remote_page_id});
  db.execute(
      "INSERT INTO chunks (page_id, remote_page_id, chunk_index, chunk_text, embedding) "
      "VALUES (NULL, ?, 0, ?, ?)",
      {remote_page_id, text, encode_embedding(vector)});
  return db.last_insert_rowid();
}

void delete_page_chunks(storage::Connection& db, std::int64_t page_id) {
  // Remote rows have a NULL page_id, which equals no bound value, so they are left alone.
  db.execute("DELETE FROM chunks WHERE page_id = ?", {page_id});
}

void delete_all_chunks(storage::Connection& db) { db.execute("DELETE FROM chunks"); }

}  // namespace wrenlet::semantic
