// The vector index: capacity growth, builds, searches over stored rows (stale and
// remote entries, ties), storing pages and remote pages, reindexing, and the saved graph.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "semantic/saved_graph.h"
#include "semantic_home.h"

namespace sem = wrenlet::semantic;
namespace storage = wrenlet::storage;

namespace {

class VectorIndex : public sem::testing::SemanticHome {
 protected:
  // A unit vector pointing mostly along axis a, tilted by t towards axis b.
  static std::vector<float> vec(std::size_t a, std::size_t b = 1, float t = 0) {
    std::vector<float> v(sem::DIMS, 0.0f);
    v[a] = std::cos(t);
    v[b] += std::sin(t);
    return v;
  }

  std::int64_t add_page(storage::Connection& db, const std::string& url, const std::string& title = "",
                        const std::string& body = "") {
    db.execute("INSERT INTO pages (url, title, body) VALUES (?, ?, ?)", {url, title, body});
    auto id = db.last_insert_rowid();
    db.commit();
    return id;
  }

  std::int64_t add_remote_page(storage::Connection& db, const std::string& url) {
    db.execute("INSERT OR IGNORE INTO subscriptions (dest_hash) VALUES ('00112233445566778899aabbccddeeff')");
    db.execute("INSERT INTO remote_pages (subscription_id, url, title) VALUES (1, ?, 'remote')", {url});
    auto id = db.last_insert_rowid();
    db.commit();
    return id;
  }

  // Stores a chunk row with the given vector, as store_embeddings would, and returns its id.
  std::int64_t add_chunk(storage::Connection& db, std::optional<std::int64_t> page, std::optional<std::int64_t> remote,
                         const std::string& text, const std::vector<float>& v, int index = 0) {
    db.execute("INSERT INTO chunks (page_id, remote_page_id, chunk_index, chunk_text, embedding) VALUES (?, ?, ?, ?, ?)",
               {page ? storage::Value(*page) : storage::Value(), remote ? storage::Value(*remote) : storage::Value(),
                index, text, sem::encode_embedding(v.data())});
    auto id = db.last_insert_rowid();
    db.commit();
    return id;
  }

  static sem::Matrix matrix(std::size_t rows, std::size_t axis0 = 0) {
    sem::Matrix m;
    m.rows = rows;
    m.values.assign(rows * sem::DIMS, 0.0f);
    for (std::size_t r = 0; r < rows; ++r) m.row(r)[(axis0 + r) % sem::DIMS] = 1.0f;
    return m;
  }

  static std::vector<std::int64_t> count_up(std::size_t n, std::int64_t from = 1) {
    std::vector<std::int64_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = from + static_cast<std::int64_t>(i);
    return ids;
  }

  static std::vector<std::int64_t> pages_of(const std::vector<sem::SemanticHit>& hits) {
    std::vector<std::int64_t> ids;
    for (const auto& h : hits) ids.push_back(h.page_id);
    return ids;
  }
};

TEST_F(VectorIndex, RoomGrowsToTwiceWhatIsNeeded) {
  EXPECT_FALSE(sem::index_stats().exists);
  sem::_add_to_index(count_up(1024), matrix(1024));
  EXPECT_EQ(sem::index_stats().room, 1024u);
  sem::_add_to_index({5000}, matrix(1));
  EXPECT_EQ(sem::index_stats().room, 2050u);
  EXPECT_EQ(sem::index_stats().count, 1025u);

  sem::reset_index_for_tests();
  sem::_add_to_index(count_up(10), matrix(10));
  sem::_add_to_index(count_up(3000, 100), matrix(3000));
  EXPECT_EQ(sem::index_stats().room, 6020u);
  EXPECT_EQ(sem::index_stats().count, 3010u);
  EXPECT_THROW(sem::_add_to_index({1, 2}, matrix(1)), std::invalid_argument);
}

TEST_F(VectorIndex, SearchWithoutIndexLoadsNoModel) {
  EXPECT_TRUE(sem::semantic_search("anything").empty());
  EXPECT_EQ(sem::embedding_slot().published(), nullptr);
  // A build over an empty table leaves no index either.
  sem::build_index();
  EXPECT_FALSE(sem::index_stats().exists);
  EXPECT_TRUE(sem::semantic_search("anything").empty());
  EXPECT_EQ(sem::embedding_slot().published(), nullptr);
}

TEST_F(VectorIndex, StaleAndRemoteEntriesAreNeverReturned) {
  auto db = storage::get_db();
  auto a = add_page(*db, "https://a.example/"), b = add_page(*db, "https://b.example/"),
       gone = add_page(*db, "https://gone.example/");
  auto r = add_remote_page(*db, "https://remote.example/");
  add_chunk(*db, std::nullopt, r, "remote text", vec(0));          // the nearest of all
  add_chunk(*db, gone, std::nullopt, "deleted page", vec(0, 1, 0.05f));
  add_chunk(*db, a, std::nullopt, "a far", vec(0, 1, 0.6f), 0);
  add_chunk(*db, a, std::nullopt, "a near", vec(0, 1, 0.2f), 1);   // a's best chunk, met first
  add_chunk(*db, b, std::nullopt, "b", vec(0, 1, 0.4f));
  sem::build_index(&*db);
  EXPECT_EQ(sem::index_stats().room, 1024u);
  EXPECT_EQ(sem::index_stats().count, 5u);

  db->execute("DELETE FROM pages WHERE id = ?", {gone});  // cascades to its chunk; the label stays
  db->commit();
  auto hits = sem::search_by_vector(vec(0).data(), 10, &*db);
  ASSERT_EQ(pages_of(hits), (std::vector<std::int64_t>{a, b}));
  EXPECT_EQ(hits[0].chunk_text, "a near");
  EXPECT_NEAR(hits[0].score, std::cos(0.2f), 1e-4);
  EXPECT_NEAR(hits[1].score, std::cos(0.4f), 1e-4);
  EXPECT_EQ(sem::index_stats().count, 5u);

  // Stale and remote entries take places among the 3 x limit candidates.
  EXPECT_TRUE(sem::search_by_vector(vec(0).data(), 0, &*db).empty());
  EXPECT_EQ(pages_of(sem::search_by_vector(vec(0).data(), 1, &*db)), (std::vector<std::int64_t>{a}));
}

TEST_F(VectorIndex, EveryPageComesBackWhenTheLimitExceedsTheEntries) {
  auto db = storage::get_db();
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  auto random_vec = [&] {
    std::vector<float> v(sem::DIMS);
    for (auto& x : v) x = normal(rng);
    return v;
  };
  std::vector<std::int64_t> pages;
  for (int i = 0; i < 50; ++i) {
    pages.push_back(add_page(*db, "https://p" + std::to_string(i) + ".example/"));
    add_chunk(*db, pages.back(), std::nullopt, "chunk", random_vec());
  }
  sem::build_index(&*db);
  // With limit 100 the neighbour query asks for all 50 entries.
  auto query = random_vec();
  auto hits = sem::search_by_vector(query.data(), 100, &*db);
  ASSERT_EQ(hits.size(), 50u);
  for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score);
}

TEST_F(VectorIndex, LargeBuildsMapEveryLabelToItsRow) {
  auto db = storage::get_db();
  std::mt19937 rng(9);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> stored;
  db->execute("INSERT INTO pages (id, url) VALUES (1, 'https://first.example/')");
  for (int i = 0; i < 1000; ++i) {  // large enough for the build to add from several threads
    std::vector<float> v(sem::DIMS);
    for (auto& x : v) x = normal(rng);
    stored.push_back(v);
    db->execute("INSERT INTO pages (id, url) VALUES (?, ?)", {i + 2, "https://p" + std::to_string(i) + ".example/"});
    db->execute("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, 0, ?, ?)",
                {i + 2, "chunk " + std::to_string(i), sem::encode_embedding(v.data())});
  }
  db->commit();
  sem::build_index(&*db);
  EXPECT_EQ(sem::index_stats().count, 1000u);
  EXPECT_EQ(sem::index_stats().room, 1024u);
  for (int i : {0, 1, 499, 998, 999}) {
    auto hits = sem::search_by_vector(stored[i].data(), 3, &*db);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].page_id, i + 2);
    EXPECT_EQ(hits[0].chunk_text, "chunk " + std::to_string(i));
    EXPECT_NEAR(hits[0].score, 1.0f, 1e-5);
  }
}

TEST(BestChunkPerPage, TiesKeepTheOrderFirstMet) {
  std::unordered_map<std::int64_t, sem::ChunkOwner> rows = {
      {1, {true, 10, "p10 first"}}, {2, {true, 20, "p20"}},  {3, {true, 10, "p10 tie"}},
      {4, {false, 0, "remote"}},    {5, {true, 30, "p30"}},  {6, {true, 30, "p30 better"}}};
  std::vector<sem::Neighbour> neighbours = {{4, 0.99f}, {1, 0.9f}, {2, 0.9f}, {3, 0.9f}, {7, 0.95f}, {5, 0.5f},
                                            {6, 0.9f}};
  auto hits = sem::best_chunk_per_page(neighbours, rows, 10);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].page_id, 10);
  EXPECT_EQ(hits[0].chunk_text, "p10 first");  // a tie does not replace the first chunk met
  EXPECT_EQ(hits[1].page_id, 20);
  EXPECT_EQ(hits[2].page_id, 30);  // raised to 0.9 by a strictly better chunk, after the others
  EXPECT_EQ(hits[2].chunk_text, "p30 better");
  EXPECT_EQ(sem::best_chunk_per_page(neighbours, rows, 2).size(), 2u);
}

TEST_F(VectorIndex, BadStoredVectorFailsTheBuildAndKeepsTheLiveIndex) {
  auto db = storage::get_db();
  auto a = add_page(*db, "https://a.example/");
  add_chunk(*db, a, std::nullopt, "good", vec(0));
  sem::build_index(&*db);
  db->execute("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, 1, 'short', ?)",
              {a, storage::Blob(1532)});
  db->execute("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, 2, 'long', ?)",
              {a, storage::Blob(1540)});
  db->commit();
  EXPECT_THROW(sem::build_index(&*db), std::runtime_error);
  EXPECT_EQ(sem::index_stats().count, 1u);
  EXPECT_EQ(sem::search_by_vector(vec(0).data(), 5, &*db).size(), 1u);
}

TEST_F(VectorIndex, StoringAPageReplacesItsRowsAndLeavesOldLabelsStale) {
  install_model();
  auto db = storage::get_db();
  auto p = add_page(*db, "https://solar.example/");
  sem::store_embeddings(p, "Solar", "Panels on the roof make electricity.\n\nBatteries store it for the night.", *db);
  EXPECT_EQ(db->query_one("SELECT COUNT(*) AS n FROM chunks WHERE page_id = ?", {p})->integer("n"), 2);
  sem::store_embeddings(p, "Solar", "One paragraph only, about inverters and panels.", *db);
  auto rows = db->query("SELECT chunk_index, chunk_text FROM chunks WHERE page_id = ?", {p});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text("chunk_text"), "Solar: One paragraph only, about inverters and panels.");
  EXPECT_EQ(sem::index_stats().count, 3u);  // the two old labels stay until the next build

  auto hits = sem::semantic_search("inverters", 10, &*db);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].page_id, p);
  EXPECT_EQ(hits[0].chunk_text, rows[0].text("chunk_text"));

  // No chunks: the earlier rows stay.
  sem::store_embeddings(p, "", "   ", *db);
  EXPECT_EQ(db->query("SELECT id FROM chunks WHERE page_id = ?", {p}).size(), 1u);

  // Remote pages: one row of "title: note"; a blank text stores nothing and keeps the row.
  auto r = add_remote_page(*db, "https://remote.example/");
  sem::store_remote_embeddings(r, "Wind", "turbines", *db);
  EXPECT_EQ(db->query_one("SELECT chunk_text FROM chunks WHERE remote_page_id = ?", {r})->text("chunk_text"),
            "Wind: turbines");
  sem::store_remote_embeddings(r, " ", "", *db);
  sem::store_remote_embeddings(r, "", "", *db);
  EXPECT_EQ(db->query_one("SELECT chunk_text FROM chunks WHERE remote_page_id = ?", {r})->text("chunk_text"),
            "Wind: turbines");
  sem::store_remote_embeddings(r, "Wind", "", *db);
  EXPECT_EQ(db->query_one("SELECT chunk_text FROM chunks WHERE remote_page_id = ?", {r})->text("chunk_text"), "Wind");
  // The remote row is indexed but never returned.
  for (const auto& h : sem::semantic_search("Wind", 10, &*db)) EXPECT_EQ(h.page_id, p);
}

TEST_F(VectorIndex, FailedEmbeddingDeletesNothing) {
  auto db = storage::get_db();
  auto p = add_page(*db, "https://kept.example/");
  add_chunk(*db, p, std::nullopt, "kept: earlier chunk", vec(3));
  // No model files and the hub unreachable: embedding fails before any deletion.
  EXPECT_ANY_THROW(sem::store_embeddings(p, "kept", "a body that would make a new chunk", *db));
  EXPECT_EQ(db->query_one("SELECT chunk_text FROM chunks WHERE page_id = ?", {p})->text("chunk_text"),
            "kept: earlier chunk");
  EXPECT_FALSE(db->in_transaction());
}

TEST_F(VectorIndex, ReindexReportsProgressAndLeavesNoStaleEntries) {
  install_model();
  auto db = storage::get_db();
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  sem::reindex_all(&*db, [&](std::size_t i, std::size_t n) { calls.emplace_back(i, n); });
  EXPECT_TRUE(calls.empty());  // no pages: never called

  for (int i = 0; i < 4; ++i) {
    auto p = add_page(*db, "https://r" + std::to_string(i) + ".example/", "Page " + std::to_string(i),
                      "Body text number " + std::to_string(i) + " with enough characters.");
    if (i == 0) add_chunk(*db, p, std::nullopt, "old chunk", vec(9));
  }
  add_page(*db, "https://empty.example/", "", "");  // no chunks at all
  auto r = add_remote_page(*db, "https://remote.example/");
  sem::_add_to_index({999}, matrix(1));  // a label for a row that never existed
  const std::size_t idle_before = storage::pool().idle_count();
  sem::reindex_all(nullptr, [&](std::size_t i, std::size_t n) { calls.emplace_back(i, n); });
  EXPECT_EQ(calls, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}));
  auto rows = db->query("SELECT id FROM chunks ORDER BY id");
  EXPECT_EQ(rows.size(), 5u);  // four pages and the remote page
  EXPECT_EQ(sem::index_stats().count, rows.size());
  EXPECT_FALSE(db->query_one("SELECT id FROM chunks WHERE chunk_text = 'old chunk'"));
  EXPECT_TRUE(db->query_one("SELECT id FROM chunks WHERE remote_page_id = ?", {r}));
  // The reindex gave its pooled connection back.
  EXPECT_EQ(storage::pool().idle_count(), std::max<std::size_t>(idle_before, 1));
}

}  // namespace

namespace {

// A rebuild fills its graph without holding the index lock: searches answer from the old graph
// meanwhile, and vectors added during the rebuild are in the new one exactly once.
TEST_F(VectorIndex, SearchesAndAddsGoOnWhileARebuildRuns) {
  auto db = storage::get_db();
  const std::int64_t page = add_page(*db, "https://big.example/");
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  const int stored = 4000;
  for (int i = 0; i < stored; ++i) {
    std::vector<float> v(sem::DIMS);
    for (auto& x : v) x = normal(rng);
    add_chunk(*db, page, std::nullopt, "chunk", v, i);
  }
  const std::int64_t probe = add_chunk(*db, page, std::nullopt, "probe", vec(5), stored);
  sem::build_index(&*db);

  std::atomic<bool> done{false};
  std::thread rebuild([&] {
    sem::build_index();
    done = true;
  });
  // Added while the rebuild runs: stored first, as store_embeddings does, then indexed.
  std::vector<std::int64_t> added;
  for (int i = 0; i < 20 && !done; ++i) {
    added.push_back(add_chunk(*db, page, std::nullopt, "late", vec(7), stored + 1 + i));
    sem::_add_to_index({added.back()}, matrix(1, 7));
  }
  auto hits = sem::search_by_vector(vec(5).data(), 1, &*db);
  const bool answered_during_rebuild = !done;
  rebuild.join();

  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].chunk_text, "probe");
  EXPECT_TRUE(answered_during_rebuild) << "the search waited for the whole rebuild";
  EXPECT_FALSE(added.empty());
  EXPECT_EQ(sem::index_stats().count, static_cast<std::size_t>(stored + 1) + added.size())
      << "every vector added during the rebuild is in the new graph, none twice";
  (void)probe;
}

}  // namespace

namespace {

// The graph saved beside the database: used at start only while it stands for exactly the stored
// rows, never when a row was added or deleted, a file is damaged or cut short, or it was made
// for another vector width; and a search on a loaded graph answers as one on a rebuilt graph.
class SavedGraph : public VectorIndex {
 protected:
  // 40 pages of 3 random chunks each, then a build, which saves the graph.
  void fill(storage::Connection& db) {
    for (int p = 0; p < 40; ++p) {
      pages_.push_back(add_page(db, "https://p" + std::to_string(p) + ".example/"));
      for (int c = 0; c < 3; ++c) add_chunk(db, pages_.back(), std::nullopt, "chunk", random_vec(), c);
    }
    for (int q = 0; q < 10; ++q) queries_.push_back(random_vec());
    sem::build_index(&db);
  }

  std::vector<float> random_vec() {
    std::vector<float> v(sem::DIMS);
    for (auto& x : v) x = normal_(rng_);
    return v;
  }

  // The pages each query finds (limit 100 asks for every entry, so the answer is exact).
  std::vector<std::vector<std::int64_t>> answers(storage::Connection& db) {
    std::vector<std::vector<std::int64_t>> out;
    for (const auto& q : queries_) out.push_back(pages_of(sem::search_by_vector(q.data(), 100, &db)));
    return out;
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
  }

  // The labels file's checksum: FNV-1a over 8-byte words, then the remaining bytes.
  static std::uint64_t fnv_words(const std::string& b) {
    std::uint64_t h = 14695981039346656037ull;
    std::size_t i = 0;
    for (; i + 8 <= b.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, b.data() + i, 8);
      h = (h ^ w) * 1099511628211ull;
    }
    for (; i < b.size(); ++i) h = (h ^ static_cast<unsigned char>(b[i])) * 1099511628211ull;
    return h;
  }
  template <typename T>
  static void poke(std::string& bytes, std::size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
  }
  template <typename T>
  static T peek(const std::string& bytes, std::size_t at) {
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
  }
  // Writes image as the saved graph and gives the labels file the size and checksum a save of
  // it would record, so that nothing but the image's own structure can give it away.
  static void write_sealed(const std::string& image, std::string labels) {
    const std::size_t image_fields = 28 + sem::MODEL_ID.size();
    poke<std::uint64_t>(labels, image_fields, image.size());
    poke<std::uint64_t>(labels, image_fields + 8, fnv_words(image));
    labels.resize(labels.size() - 8);
    const std::uint64_t sum = fnv_words(labels);
    labels.append(reinterpret_cast<const char*>(&sum), 8);
    write(sem::saved_graph_path(), image);
    write(sem::saved_labels_path(), labels);
  }

  std::mt19937 rng_{11};
  std::normal_distribution<float> normal_;
  std::vector<std::int64_t> pages_;
  std::vector<std::vector<float>> queries_;
};

TEST_F(SavedGraph, IsUsedOnlyWhileItStandsForTheStoredRows) {
  auto db = storage::get_db();
  fill(*db);
  const std::string image = read(sem::saved_graph_path()), labels = read(sem::saved_labels_path());
  ASSERT_GT(image.size(), 120u * sem::DIMS * 4);
  ASSERT_FALSE(labels.empty());
  const std::size_t element = 2 * 16 * 4 + 4 + sem::DIMS * 4 + 8;  // level-0 links, vector, label
  const std::size_t header = 96;
  const auto first_id = db->query_one("SELECT min(id) AS id FROM chunks")->integer("id");

  struct Case {
    const char* what;
    std::function<void()> change;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, true},
      {"a vector added since",
       [&] {
         db->execute("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, 9, 'new', ?)",
                     {pages_[0], sem::encode_embedding(random_vec().data())});
       },
       false},
      {"a vector deleted since", [&] { db->execute("DELETE FROM chunks WHERE id = ?", {first_id + 7}); }, false},
      {"the same rows holding other vectors",
       [&] {
         db->execute("UPDATE chunks SET embedding = ? WHERE id = ?",
                     {sem::encode_embedding(random_vec().data()), first_id});
       },
       false},
      {"the graph cut by one byte", [&] { write(sem::saved_graph_path(), image.substr(0, image.size() - 1)); }, false},
      {"the graph cut to its header", [&] { write(sem::saved_graph_path(), image.substr(0, header)); }, false},
      {"the graph empty", [&] { write(sem::saved_graph_path(), ""); }, false},
      {"no graph", [&] { std::filesystem::remove(sem::saved_graph_path()); }, false},
      {"the labels cut short", [&] { write(sem::saved_labels_path(), labels.substr(0, labels.size() / 2)); }, false},
      {"no labels", [&] { std::filesystem::remove(sem::saved_labels_path()); }, false},
      {"one bit of a vector flipped",
       [&] {
         std::string damaged = image;
         damaged[header + 5 * element + 200] ^= 0x10;
         write(sem::saved_graph_path(), damaged);
       },
       false},
      // The control for the sealed cases below: sealing itself gives nothing away.
      {"the same image, sealed afresh", [&] { write_sealed(image, labels); }, true},
      {"labels for another vector width, sealed",
       [&] {
         std::string other = labels;
         poke<std::uint32_t>(other, 12, 768);
         write_sealed(image, other);
       },
       false},
      {"an image of another vector width, sealed",
       [&] {
         // The same graph with each vector cut to its first 128 values: what hnswlib writes for
         // a 128-wide space.
         const std::size_t links = 2 * 16 * 4 + 4, narrow_element = links + 128 * 4 + 8;
         std::string narrow = image.substr(0, header);
         poke<std::size_t>(narrow, 24, narrow_element);
         poke<std::size_t>(narrow, 32, links + 128 * 4);
         for (std::size_t i = 0; i < 120; ++i) {
           const std::size_t at = header + i * element;
           narrow += image.substr(at, links + 128 * 4);
           narrow += image.substr(at + element - 8, 8);
         }
         narrow += image.substr(header + 120 * element);
         write_sealed(narrow, labels);
       },
       false},
      {"a neighbour beyond the graph, sealed",
       [&] {
         std::string damaged = image;
         poke<std::uint32_t>(damaged, header, 1);
         poke<std::uint32_t>(damaged, header + 4, 1u << 30);
         write_sealed(damaged, labels);
       },
       false},
      {"an element count that would allocate terabytes, sealed",
       [&] {
         std::string damaged = image;
         poke<std::size_t>(damaged, 16, std::size_t{1} << 40);
         write_sealed(damaged, labels);
       },
       false},
      {"a label given twice, sealed",
       [&] {
         std::string damaged = image;
         const std::size_t label_at = 2 * 16 * 4 + 4 + sem::DIMS * 4;
         poke<std::size_t>(damaged, header + element + label_at, peek<std::size_t>(damaged, header + label_at));
         write_sealed(damaged, labels);
       },
       false},
  };
  for (const auto& c : cases) {
    write(sem::saved_graph_path(), image);
    write(sem::saved_labels_path(), labels);
    sem::reset_index_for_tests();
    c.change();
    EXPECT_EQ(sem::load_saved_index(&*db), c.loads) << c.what;
    EXPECT_EQ(sem::index_stats().exists, c.loads) << c.what;
    if (c.loads) EXPECT_EQ(sem::index_stats().count, 120u);
    db->rollback();
  }
}

TEST_F(SavedGraph, ASearchAfterLoadingFindsWhatOneAfterARebuildFinds) {
  auto db = storage::get_db();
  fill(*db);
  // A page stored again, as store_embeddings does: its old labels go stale in the live graph.
  db->execute("DELETE FROM chunks WHERE page_id = ?", {pages_[3]});
  std::vector<std::int64_t> fresh;
  sem::Matrix vectors;
  vectors.rows = 2;
  for (int c = 0; c < 2; ++c) {
    auto v = random_vec();
    fresh.push_back(add_chunk(*db, pages_[3], std::nullopt, "again", v, c));
    vectors.values.insert(vectors.values.end(), v.begin(), v.end());
  }
  sem::_add_to_index(fresh, vectors);
  sem::save_index(&*db);  // as at a clean stop
  const auto live = answers(*db);

  sem::reset_index_for_tests();
  ASSERT_TRUE(sem::load_saved_index(&*db));
  EXPECT_EQ(sem::index_stats().count, 122u) << "the stale labels came back, marked deleted";
  const auto loaded = answers(*db);

  sem::reset_index_for_tests();
  sem::build_index(&*db);
  EXPECT_EQ(sem::index_stats().count, 119u);
  const auto rebuilt = answers(*db);
  EXPECT_EQ(loaded, rebuilt);
  EXPECT_EQ(loaded, live);
  for (const auto& pages : loaded) EXPECT_EQ(pages.size(), 40u);
}

TEST_F(SavedGraph, AStopSavesOnlyAGraphThatHoldsEveryRowAndHasChanged) {
  auto db = storage::get_db();
  // An index made by adds alone lacks whatever earlier runs stored: not saved.
  sem::_add_to_index(count_up(5), matrix(5));
  sem::save_index(&*db);
  EXPECT_FALSE(std::filesystem::exists(sem::saved_graph_path()));

  sem::reset_index_for_tests();
  fill(*db);
  ASSERT_TRUE(std::filesystem::exists(sem::saved_graph_path()));
  for (const auto& entry : std::filesystem::directory_iterator(sem::saved_graph_path().parent_path())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << "a temporary file was left: " << entry.path();
  }
  // Nothing changed since the build saved it: a stop writes nothing.
  std::filesystem::remove(sem::saved_graph_path());
  sem::save_index(&*db);
  EXPECT_FALSE(std::filesystem::exists(sem::saved_graph_path()));
  // A row deleted since: written again, and it loads.
  db->execute("DELETE FROM chunks WHERE page_id = ?", {pages_[0]});
  db->commit();
  sem::save_index(&*db);
  sem::reset_index_for_tests();
  EXPECT_TRUE(sem::load_saved_index(&*db));
}

}  // namespace
