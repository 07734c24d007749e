// The live vector index: the hnswlib graph and its labels' chunk ids, its builds from the stored
// rows (chunk_rows.h) with the adds they must not lose, its saving and loading beside the database
// (saved_graph.h), and the searches and stores that go through it.
#include "semantic/vector_index.h"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "semantic/bulk_embedding.h"
#include "semantic/chunker.h"
#include "semantic/saved_graph.h"
#include "storage/db.h"
#include "text/thread_annotations.h"

namespace wrenlet::semantic {

namespace {

constexpr std::size_t kM = GRAPH_M;
constexpr std::size_t kEfConstruction = GRAPH_EF_CONSTRUCTION;
constexpr std::size_t kEfSearch = 50;
constexpr std::size_t kInitialRoom = 1024;
constexpr std::size_t kCandidatesPerPage = 3;
// Vectors linked into the live graph per hold of its lock (each takes up to a millisecond or so).
constexpr std::size_t kAddsPerLock = 16;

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

// The live index: its graph and the chunk id of every label, guarded by lock. The lock is never
// held during embedding or database work, and no other lock is taken while it is held.
struct LiveIndex {
  Mutex lock;
  std::unique_ptr<Graph> graph GUARDED_BY(lock);
  std::vector<std::int64_t> ids GUARDED_BY(lock);
  // While a build fills its graph outside the lock, every vector added to the live index is also
  // kept here, so the build can add the ones its snapshot of the rows missed before it publishes.
  int builds_running GUARDED_BY(lock) = 0;
  std::vector<std::pair<std::int64_t, std::vector<float>>> added_during_build GUARDED_BY(lock);
  // Whether the graph holds every stored row (made by a build or loaded from the saved graph),
  // not just the vectors added since start; only such a graph is saved at shut-down.
  bool complete GUARDED_BY(lock) = false;
  // The labels the graph had and the rows they stood for when it was last saved or loaded, so
  // that a shut-down with nothing changed writes nothing.
  std::size_t labels_when_saved GUARDED_BY(lock) = 0;
  std::optional<std::pair<std::size_t, std::uint64_t>> rows_when_saved GUARDED_BY(lock);  // (count, id checksum)
};

// Adds unit vectors under the given chunk ids to graph (created when absent), growing it when
// it is full; coming: how many are to be added in all (these and those of the same add that
// follow), so that one add grows the graph at most once. REQUIRES: the caller holds the lock of
// the index the graph belongs to, or the graph is not published yet.
void add_units(std::unique_ptr<Graph>& graph, std::vector<std::int64_t>& ids, const std::vector<std::int64_t>& chunk_ids,
               const std::vector<const float*>& units, std::size_t coming = 0) {
  if (!graph) {
    graph = std::make_unique<Graph>(kInitialRoom);
    ids.clear();
  }
  auto& hnsw = graph->hnsw;
  const std::size_t room = hnsw.max_elements_;
  const std::size_t needed = ids.size() + std::max(coming, chunk_ids.size());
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

// The saved graph (its files: saved_graph.h) is written after each build and at a clean stop,
// and loaded at start in place of a build while it still stands for exactly the stored rows.

// Vectors of a loaded graph compared with the stored ones.
constexpr std::size_t kSampledVectors = 32;

// Held for the whole of a save, so two (a build's and a shut-down's, or two builds') never write
// the same temporary files. Taken before the index lock, never while holding it.
Mutex& save_lock() {
  static Mutex lock;
  return lock;
}

// Saves a graph that nobody else changes meanwhile. Returns whether it was saved; a failure is
// reported and leaves the files that were there (the index itself is not affected).
bool save_graph(hnswlib::HierarchicalNSW<float>& hnsw, const std::vector<std::int64_t>& label_ids,
                const RowStamp& rows) {
  try {
    MutexLock guard(save_lock());
    hnsw.saveIndex(temporary_name(saved_graph_path()).string());
    seal_saved_graph(label_ids, rows);
    return true;
  } catch (const std::exception& e) {
    std::cerr << ("Could not save the vector graph: " + std::string(e.what()) + "\n") << std::flush;
    return false;
  }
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
  const auto labels_size = std::filesystem::file_size(saved_labels_path(), ec);
  if (ec) return std::nullopt;
  MappedFile image(saved_graph_path());
  if (!image.ok()) throw UnusableGraph("the graph file cannot be read");
  // Eight bytes a label at most, one label for every element the image can hold.
  if (labels_size > 4096 + 8 * (image.size() / IMAGE_ELEMENT_BYTES + 1)) throw UnusableGraph("the labels file is too long");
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
    if (marked[label] && saved->ids[label] != DELETED_LABEL) throw UnusableGraph("the graph file is damaged");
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
    if (saved->ids[label] == DELETED_LABEL && !marked[label]) graph->hnsw.markDelete(label);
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
    if (id == DELETED_LABEL) continue;
    const std::optional<storage::Blob> blob = stored_embedding(db, id);
    if (!blob) throw UnusableGraph("a stored vector is missing");
    decode_embedding(*blob, stored_vector.data());
    unit_length(stored_vector.data(), unit);
    const std::vector<float> in_graph = graph->hnsw.getDataByLabel<float>(label);
    if (std::memcmp(in_graph.data(), unit, sizeof unit) != 0) throw UnusableGraph("its vectors differ from the stored ones");
  }
  loaded.graph = std::move(graph);
  loaded.ids = std::move(saved->ids);
  return loaded;
}

// Registers a build (or a load) with the live index for as long as it runs: every vector added
// meanwhile is kept, and the ones after replay_from are those the build's rows may miss.
class BuildRun {
 public:
  BuildRun() : index_(live()) {
    MutexLock guard(index_.lock);
    ++index_.builds_running;
    replay_from_ = index_.added_during_build.size();
  }
  ~BuildRun() {
    MutexLock guard(index_.lock);
    if (--index_.builds_running == 0) index_.added_during_build.clear();
  }
  BuildRun(const BuildRun&) = delete;
  BuildRun& operator=(const BuildRun&) = delete;

  // Replaces the live graph by one holding every row of a snapshot (sorted_rows), with the
  // vectors added since the snapshot was taken added to it first. saved: the rows the graph file
  // beside the database stands for, when it is this graph's.
  void publish(std::unique_ptr<Graph> graph, std::vector<std::int64_t> ids, const std::vector<std::int64_t>& sorted_rows,
               std::optional<RowStamp> saved) {
    MutexLock guard(index_.lock);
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

void build_index(storage::Connection* db, bool background) {
  // The graph is filled without the lock, so searches and adds go on meanwhile (a large collection
  // takes minutes); what was added in the meantime is replayed before the new graph replaces the
  // live one. The build is registered before the rows are read, so no add falls between the two.
  BuildRun run;

  // Every vector is read and checked before the lock is taken, so a bad row leaves the live
  // index untouched.
  StoredVectors stored;
  {
    BorrowedConnection conn(db);
    stored = read_stored_vectors(*conn);
  }
  std::vector<std::int64_t>& ids = stored.ids;
  const std::vector<float>& vectors = stored.vectors;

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
    const std::size_t fillers = workers == 1 || n < 1000 ? 1 : workers;
    if (fillers == 1 && !background) {
      add_range(0, 1);
    } else {
      // A background build fills on helpers of background priority while this thread waits.
      std::vector<std::thread> threads;
      for (std::size_t w = 0; w < fillers; ++w) {
        threads.emplace_back([&add_range, w, fillers, background] {
          if (background) lower_thread_priority();
          add_range(w, fillers);
        });
      }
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
  MutexLock saving(save_lock());
  LiveIndex& index = live();
  std::vector<std::int64_t> label_ids;
  RowStamp rows;
  {
    MutexLock guard(index.lock);
    // An index made by adds alone lacks the rows of earlier runs, and one a build is about to
    // replace is out of date: neither is worth keeping.
    if (!index.graph || !index.complete || index.builds_running > 0) return;
    label_ids = index.ids;
    for (auto& id : label_ids) {
      if (!std::binary_search(stored.begin(), stored.end(), id)) id = DELETED_LABEL;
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
    seal_saved_graph(label_ids, rows);
  } catch (const std::exception& e) {
    std::cerr << ("Could not save the vector graph: " + std::string(e.what()) + "\n") << std::flush;
    return;
  }
  MutexLock guard(index.lock);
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
  // A few vectors per hold of the lock: a group of the background paths takes a good part of a
  // second to link into the graph, and searches wait for the lock meanwhile.
  LiveIndex& index = live();
  for (std::size_t first = 0; first < chunk_ids.size(); first += kAddsPerLock) {
    const std::size_t last = std::min(chunk_ids.size(), first + kAddsPerLock);
    const std::vector<std::int64_t> slice_ids(chunk_ids.begin() + static_cast<std::ptrdiff_t>(first),
                                              chunk_ids.begin() + static_cast<std::ptrdiff_t>(last));
    const std::vector<const float*> slice_units(unit_rows.begin() + static_cast<std::ptrdiff_t>(first),
                                                unit_rows.begin() + static_cast<std::ptrdiff_t>(last));
    MutexLock guard(index.lock);
    add_units(index.graph, index.ids, slice_ids, slice_units, chunk_ids.size() - first);
    if (index.builds_running > 0) {
      for (std::size_t i = first; i < last; ++i) index.added_during_build.emplace_back(chunk_ids[i], units[i]);
    }
  }
}

void store_embeddings(std::int64_t page_id, std::string_view title, std::string_view body,
                      storage::Connection& db) {
  const std::vector<std::string> chunks = chunk_text(title, body);
  if (chunks.empty()) return;
  // Embedding comes before any deletion: a failure leaves the page's earlier rows in place.
  const Matrix vectors = embed(chunks);
  const std::vector<std::int64_t> ids = replace_page_chunks(db, page_id, chunks, vectors);
  db.commit();
  _add_to_index(ids, vectors);
}

bool store_embeddings_if_missing(std::int64_t page_id, std::string_view title, std::string_view body,
                                 storage::Connection& db) {
  const std::vector<std::string> chunks = chunk_text(title, body);
  if (chunks.empty()) return false;
  const Matrix vectors = embed(chunks);
  const std::vector<std::int64_t> ids = insert_page_chunks_if_missing(db, page_id, title, body, chunks, vectors);
  if (ids.empty()) {
    db.rollback();
    return false;
  }
  db.commit();
  _add_to_index(ids, vectors);
  return true;
}

void store_remote_embeddings(std::int64_t remote_page_id, std::string_view title, std::string_view note,
                             storage::Connection& db) {
  const std::string text = remote_page_text(title, note);
  if (is_blank(text)) return;
  const Matrix vectors = embed({text});
  const std::int64_t id = replace_remote_chunk(db, remote_page_id, text, vectors.row(0));
  db.commit();
  _add_to_index({id}, vectors);
}

std::vector<SemanticHit> semantic_search(std::string_view query_text, std::size_t limit, storage::Connection* db) {
  {
    LiveIndex& index = live();
    MutexLock guard(index.lock);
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
    MutexLock guard(index.lock);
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
    rows = chunk_owners(*conn, chunk_ids);
  }
  return best_chunk_per_page(neighbours, rows, limit);
}

void reindex_all(storage::Connection* db, const ReindexProgress& progress_callback) {
  BorrowedConnection conn(db);
  delete_all_chunks(*conn);
  conn->commit();
  std::size_t total = static_cast<std::size_t>((*conn->query_one("SELECT count(*) FROM pages"))[0].integer());
  std::size_t done = 0;
  PageBatcher batcher(*conn, PageBatcher::Mode::kReplace, [&](std::size_t pages) {
    for (std::size_t i = 0; i < pages; ++i) {
      ++done;
      total = std::max(total, done);  // pages saved since the count are reindexed as well
      if (progress_callback) progress_callback(done, total);
    }
  });
  // Read a few pages at a time by id, so only the group being embedded is in memory.
  constexpr long long kPagesPerRead = 64;
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    const auto pages =
        conn->query("SELECT id, title, body FROM pages WHERE id > ? ORDER BY id LIMIT ?", {after, kPagesPerRead});
    for (const auto& p : pages) batcher.add(p["id"].integer(), p["title"].text(), p["body"].text());
    if (pages.size() < static_cast<std::size_t>(kPagesPerRead)) break;
    after = pages.back()["id"].integer();
  }
  batcher.flush();
  std::vector<RemoteText> remotes;
  for (const auto& r : conn->query("SELECT id, title, note FROM remote_pages ORDER BY id")) {
    remotes.push_back({r["id"].integer(), remote_page_text(r["title"].text(), r["note"].text())});
  }
  store_remote_embeddings_bulk(remotes, *conn, ModelThreads::kBackground);
  build_index(&*conn, /*background=*/true);
}

IndexStats index_stats() {
  LiveIndex& index = live();
  MutexLock guard(index.lock);
  if (!index.graph) return {};
  return {true, index.ids.size(), index.graph->hnsw.max_elements_};
}

void reset_index_for_tests() {
  LiveIndex& index = live();
  MutexLock guard(index.lock);
  index.graph.reset();
  index.ids.clear();
  index.complete = false;
  index.labels_when_saved = 0;
  index.rows_when_saved.reset();
}

}  // namespace wrenlet::semantic
