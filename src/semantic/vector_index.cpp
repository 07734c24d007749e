#include "semantic/vector_index.h"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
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

void build_index(storage::Connection* db) {
  // The graph is filled without the lock, so searches and adds go on meanwhile (a large collection
  // takes minutes); what was added in the meantime is replayed before the new graph replaces the
  // live one. The build is registered before the rows are read, so no add falls between the two.
  LiveIndex& index = live();
  std::size_t replay_from = 0;
  {
    std::lock_guard guard(index.lock);
    ++index.builds_running;
    replay_from = index.added_during_build.size();
  }
  struct BuildEnd {
    LiveIndex& index;
    ~BuildEnd() {
      std::lock_guard guard(index.lock);
      if (--index.builds_running == 0) index.added_during_build.clear();
    }
  } build_end{index};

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
  }

  std::lock_guard guard(index.lock);
  // ids are ascending (read ORDER BY id): a vector added meanwhile whose row the snapshot already
  // held is not added twice.
  std::vector<std::int64_t> missed_ids;
  std::vector<const float*> missed_units;
  for (std::size_t i = replay_from; i < index.added_during_build.size(); ++i) {
    const auto& [chunk_id, unit] = index.added_during_build[i];
    if (std::binary_search(ids.begin(), ids.end(), chunk_id)) continue;
    missed_ids.push_back(chunk_id);
    missed_units.push_back(unit.data());
  }
  if (!missed_ids.empty()) add_units(graph, ids, missed_ids, missed_units);
  if (ids.empty()) {
    index.graph.reset();
    index.ids.clear();
    return;
  }
  index.graph = std::move(graph);
  index.ids = std::move(ids);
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
}

}  // namespace wrenlet::semantic
