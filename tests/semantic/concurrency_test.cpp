// Searches, page stores, direct adds and rebuilds at once on the shared model and index: run under
// the sanitizer build to catch races and use-after-free in the index's replacement.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "search/hybrid.h"
#include "semantic_home.h"

namespace sem = wrenlet::semantic;
namespace storage = wrenlet::storage;

namespace {

// Twelve pages are stored and indexed first, then five threads start together: two searching, one
// storing pages again, one adding vectors straight to the index, one rebuilding it. Checks inside
// the threads hold at any interleaving. Exact counts wait until all have joined and a last build
// has run, because only then is the index settled.
class Concurrency : public sem::testing::SemanticHome {};

TEST_F(Concurrency, SearchesAddsAndRebuildsAtOnce) {
  install_model();
  {
    auto db = storage::get_db();
    for (int i = 1; i <= 12; ++i) {
      db->execute("INSERT INTO pages (id, url, title, body) VALUES (?, ?, ?, ?)",
                  {i, "https://c" + std::to_string(i) + ".example/", "Page " + std::to_string(i),
                   "Paragraph about topic " + std::to_string(i) + " and the licence terms.\n\nA second paragraph here."});
    }
    db->commit();
    sem::reindex_all(&*db);
  }
  std::atomic<bool> failed{false};
  std::atomic<int> searches{0};
  // An exception leaving a std::thread ends the whole process, so it is turned into a test failure
  // here. The body is captured by copy because guard's parameter is gone once guard returns.
  auto guard = [&](auto body) {
    return [&failed, body] {
      try {
        body();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        failed = true;
      }
    };
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // t is copied, since the loop changes it while the thread runs.
    threads.emplace_back(guard([&, t] {
      for (int i = 0; i < 15; ++i) {
        auto hits = sem::semantic_search("topic " + std::to_string(i + t), 5);
        for (const auto& h : hits) EXPECT_TRUE(h.page_id >= 1 && h.page_id <= 12);
        wrenlet::search::hybrid_search("licence", {3, 1}, 10, nullptr, true);
        ++searches;
      }
    }));
  }
  threads.emplace_back(guard([&] {
    auto db = storage::get_db();
    for (int i = 0; i < 10; ++i) {
      // Rounds 0 to 9 rewrite pages 1 to 10; 11 and 12 keep their first text.
      int page = 1 + i % 12;
      sem::store_embeddings(page, "Page " + std::to_string(page), "Stored again, round " + std::to_string(i) + " of many.", *db);
    }
  }));
  threads.emplace_back(guard([&] {
    std::mt19937 rng(1);
    std::normal_distribution<float> normal;
    for (int i = 0; i < 40; ++i) {
      sem::Matrix m;
      m.rows = 30;
      m.values.resize(m.rows * sem::DIMS);
      for (auto& x : m.values) x = normal(rng);
      std::vector<std::int64_t> ids(m.rows, 1'000'000 + i);  // rows that do not exist: stale at once
      sem::_add_to_index(ids, m);
    }
  }));
  threads.emplace_back(guard([&] {
    for (int i = 0; i < 4; ++i) sem::build_index();
    sem::reindex_all();
  }));
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  // Two threads of 15 rounds; a search that threw would leave the count short.
  EXPECT_EQ(searches, 30);

  // Afterwards a build holds exactly the stored rows.
  sem::build_index();
  auto db = storage::get_db();
  EXPECT_EQ(static_cast<std::int64_t>(sem::index_stats().count), db->query_one("SELECT COUNT(*) AS n FROM chunks")->integer("n"));
  // The limit of 100 exceeds the twelve pages, so a missing page or a leftover stale row would
  // change the size.
  EXPECT_EQ(sem::semantic_search("topic", 100).size(), 12u);
}

}  // namespace
