// The chunk vectors of pages and of subscribed peers' pages: stored as rows of the chunks table,
// and kept in an in-memory approximate nearest-neighbour index (hnswlib, cosine similarity) that
// is built from those rows and grows as vectors are stored. The graph is saved beside the
// database after each build and at shut-down, and a start loads it instead of building again
// while it still stands for exactly the stored rows; the rows remain the lasting record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "semantic/chunk_rows.h"
#include "semantic/embeddings.h"
#include "storage/connection.h"

namespace wrenlet::semantic {

// A local page found by similarity: its best chunk's cosine similarity and text.
struct SemanticHit {
  std::int64_t page_id;
  float score;
  std::string chunk_text;
};

// Replaces the live index by one built from every stored chunk row (none when there are no rows),
// and saves its graph (a failed save is reported on stderr and changes nothing else).
// A stored vector of the wrong size fails the build and leaves the live index as it was. With
// background, the graph is filled on helpers at background priority (lower_thread_priority) while
// the caller waits at its own, which it keeps for the moment it takes the live index's lock.
void build_index(storage::Connection* db = nullptr, bool background = false);

// Makes the live index from the saved graph when it stands for exactly the stored rows (none added
// or deleted since), was made for this model and these graph parameters, and its files are whole.
// Returns false, leaving the live index as it was, when there is no such graph.
bool load_saved_index(storage::Connection* db = nullptr);

// Saves the live index's graph when it holds every stored row (made by a build or loaded) and has
// changed since it was last saved. Labels whose rows are gone are saved as deleted. For a clean
// shut-down; a failure is reported on stderr.
void save_index(storage::Connection* db = nullptr);

// Adds the rows of embeddings, in order, to the live index under the given chunk ids, creating
// the index when there is none and growing it when it is full.
void _add_to_index(const std::vector<std::int64_t>& chunk_ids, const Matrix& embeddings);

// Chunks, embeds and stores a local page's vectors in place of its earlier ones, commits on db
// (with whatever the caller had pending there) and adds them to the live index. A page without
// chunks, or a failed embedding, leaves its earlier rows alone.
void store_embeddings(std::int64_t page_id, std::string_view title, std::string_view body,
                      storage::Connection& db);

// store_embeddings for a page saved while the model was not ready: its vectors are written only if
// the page still has no vectors and still this title and body, checked and written in one
// transaction, so vectors a later save or a reindex stored meanwhile are kept as they are. Returns
// whether vectors were stored. REQUIRES: nothing of the caller's pending on db (a page that is
// passed over is rolled back).
bool store_embeddings_if_missing(std::int64_t page_id, std::string_view title, std::string_view body,
                                 storage::Connection& db);

// Embeds "title: note" (or the title alone) as the single vector of a remote page in place of its
// earlier one, commits and adds it to the live index. A blank text stores nothing.
void store_remote_embeddings(std::int64_t remote_page_id, std::string_view title,
                             std::string_view note, storage::Connection& db);

// Up to limit local pages most similar to the query, best first, each with its best chunk. Without
// an index (or with an empty one) returns nothing and loads no model.
std::vector<SemanticHit> semantic_search(std::string_view query_text, std::size_t limit = 100,
                                         storage::Connection* db = nullptr);

// semantic_search's work once the query is a vector.
std::vector<SemanticHit> search_by_vector(const float* query, std::size_t limit,
                                          storage::Connection* db = nullptr);

// One neighbour of a query: a chunk id and its similarity, nearest first in a list.
struct Neighbour {
  std::int64_t chunk_id;
  float score;
};
// The pages of the neighbours, each with its best chunk (the first met, replaced only by a
// strictly higher score), by score with ties in the order first met, at most limit. Neighbours
// without a row (stale) or of remote pages are skipped.
std::vector<SemanticHit> best_chunk_per_page(const std::vector<Neighbour>& neighbours,
                                             const std::unordered_map<std::int64_t, ChunkOwner>& rows,
                                             std::size_t limit);

// Called after each page of a reindex with (pages done, pages in all).
using ReindexProgress = std::function<void(std::size_t current, std::size_t total)>;

// Deletes every stored vector, stores them again for every page and remote page, and rebuilds the
// index. The pages' chunks are embedded in groups across pages (bulk_embedding.h), each group
// written in one transaction; progress is reported page by page as each group is written. The
// model runs and the graph is filled at background priority; the caller's thread, which writes the
// rows and the live index, keeps its own. Errors end the run and propagate; groups done keep their
// new rows.
void reindex_all(storage::Connection* db = nullptr, const ReindexProgress& progress_callback = {});

// What the live index holds, for the about page and tests.
struct IndexStats {
  bool exists = false;
  std::size_t count = 0;  // vectors (labels) in the index
  std::size_t room = 0;   // vectors it can hold before it grows
};
IndexStats index_stats();

// Drops the live index. For tests only.
void reset_index_for_tests();

}  // namespace wrenlet::semantic
