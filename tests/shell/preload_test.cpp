// The start-up preload thread's body: its three messages and what it loads.
#include <gtest/gtest.h>

#include <filesystem>

#include "semantic/reranker.h"
#include "semantic/saved_graph.h"
#include "semantic_home.h"
#include "shell/preload.h"
#include "storage/settings.h"

namespace sem = wrenlet::semantic;
namespace storage = wrenlet::storage;

namespace {

// Runs the preload body directly on the test's own thread and checks both the line it prints and
// the state it leaves behind. A test first puts settings, model files and rows in place, then
// calls run(), then looks at the embedding and reranker slots and the index statistics. Those
// slots and the index live outside the fixture object, so a test that wants a second run to start
// from disk has to reset the index first. Rows must be committed before run(), or another
// connection would not see them.
class Preload : public sem::testing::SemanticHome {
 protected:
  std::string run() {
    ::testing::internal::CaptureStdout();
    wrenlet::shell::_preload_embeddings();
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(Preload, DisabledUnlessTheSettingIsOne) {
  EXPECT_EQ(run(), "Semantic search disabled.\n");
  storage::set_setting("semantic_search", "0");
  EXPECT_EQ(run(), "Semantic search disabled.\n");
  // Disabled means nothing is loaded either, not just that a different message is printed.
  EXPECT_EQ(sem::embedding_slot().published(), nullptr);
}

TEST_F(Preload, LoadsTheModelAndBuildsTheIndex) {
  install_model();
  storage::set_setting("semantic_search", "1");
  {
    auto db = storage::get_db();
    db->execute("INSERT INTO pages (id, url, title, body) VALUES (1, 'https://a.example/', 'A', 'x')");
    std::vector<float> v(sem::DIMS, 0.0f);
    v[0] = 1;
    db->execute("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (1, 0, 'A: x', ?)",
                {sem::encode_embedding(v.data())});
    db->commit();
  }
  EXPECT_EQ(run(), "Semantic search ready.\n");
  EXPECT_NE(sem::embedding_slot().published(), nullptr);
  EXPECT_EQ(sem::index_stats().count, 1u);
  EXPECT_EQ(sem::reranker_slot().published(), nullptr);  // use_reranker absent: never asked for
}

TEST_F(Preload, LoadsTheSavedGraphWhileItMatchesAndRebuildsADamagedOne) {
  install_model();
  storage::set_setting("semantic_search", "1");
  auto db = storage::get_db();
  for (int p = 1; p <= 2; ++p) {
    db->execute("INSERT INTO pages (id, url, title, body) VALUES (?, ?, 'A', 'x')",
                {p, "https://p" + std::to_string(p) + ".example/"});
    std::vector<float> v(sem::DIMS, 0.0f);
    // Page 1 gets its 1 in slot 1 and page 2 in slot 2, so the two vectors differ and the index
    // starts with two entries.
    v[p] = 1;
    db->execute("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, 0, 'A: x', ?)",
                {p, sem::encode_embedding(v.data())});
  }
  db->commit();
  EXPECT_EQ(run(), "Semantic search ready.\n");
  ASSERT_TRUE(std::filesystem::exists(sem::saved_graph_path()));

  // A page deleted, then a clean stop: the saved graph keeps its label, marked deleted, and a
  // build would not.
  db->execute("DELETE FROM pages WHERE id = 2");  // its chunk goes with it
  db->commit();
  sem::save_index(&*db);
  // Drops the index in memory, so the next run has to take it from the file or build it from the
  // rows.
  sem::reset_index_for_tests();
  EXPECT_EQ(run(), "Semantic search ready.\n");
  // Only one chunk row is left, so a count of 2 can come only from the saved graph; a rebuild
  // would give 1.
  EXPECT_EQ(sem::index_stats().count, 2u) << "the saved graph was not used";

  // Cut short: rebuilt from the rows and saved whole again.
  std::filesystem::resize_file(sem::saved_graph_path(), std::filesystem::file_size(sem::saved_graph_path()) - 1);
  sem::reset_index_for_tests();
  EXPECT_EQ(run(), "Semantic search ready.\n");
  EXPECT_EQ(sem::index_stats().count, 1u) << "the damaged graph was used";
  sem::reset_index_for_tests();
  // After another reset, a successful load shows that the rebuild also replaced the shortened
  // file.
  EXPECT_TRUE(sem::load_saved_index(&*db));
}

TEST_F(Preload, PagesSavedWithoutVectorsGetThemInTheBackground) {
  install_model();
  storage::set_setting("semantic_search", "1");
  {
    auto db = storage::get_db();
    db->execute("INSERT INTO pages (id, url, title, body) VALUES (1, 'https://a.example/', 'A', "
                "'Saved while the model could not be fetched.')");
    db->commit();
  }
  EXPECT_EQ(run(), "Semantic search ready.\n");
  // The vectors are made after the ready message, so the checks below rely on that background work
  // being finished once this call returns.
  sem::reset_model_worker_for_tests();
  auto db = storage::get_db();
  EXPECT_EQ(db->query_one("SELECT count(*) AS n FROM chunks WHERE page_id = 1")->integer("n"), 1);
  EXPECT_EQ(sem::index_stats().count, 1u);
}

TEST_F(Preload, AsksForTheCrossEncoderWhenReranking) {
  install_model();
  storage::set_setting("semantic_search", "1");
  storage::set_setting("use_reranker", "1");
  EXPECT_EQ(run(), "Semantic search ready (with reranker).\n");  // files absent: still ready
  EXPECT_EQ(sem::reranker_slot().published(), nullptr);
  // The second run finds files the first one lacked, so an earlier failed attempt must not stop a
  // later one.
  install_reranker();
  EXPECT_EQ(run(), "Semantic search ready (with reranker).\n");
  EXPECT_NE(sem::reranker_slot().published(), nullptr);
}

TEST_F(Preload, ReportsFailuresAndPublishesNothing) {
  storage::set_setting("semantic_search", "1");
  const std::string out = run();  // no model files, and the hub endpoint refuses connections
  // rfind with position 0 matches only at the start, so the rest of the error text may vary.
  EXPECT_EQ(out.rfind("Semantic search unavailable: Cannot download http://127.0.0.1:9/", 0), 0u) << out;
  EXPECT_EQ(sem::embedding_slot().published(), nullptr);
  EXPECT_FALSE(sem::index_stats().exists);
}

}  // namespace
