// The embedding hook of request threads while the model is not ready: it returns without waiting
// on the hub, one background worker fetches the model, a failure keeps the hub unasked for the
// retry interval, and pages saved meanwhile get their vectors, never twice.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "loopback_hub.h"
#include "semantic/chunker.h"
#include "semantic_home.h"
#include "storage/settings.h"

namespace sem = wrenlet::semantic;
namespace storage = wrenlet::storage;

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Deferred : public sem::testing::SemanticHome {
 protected:
  void SetUp() override {
    SemanticHome::SetUp();
    setenv("HF_ENDPOINT", hub.url().c_str(), 1);
    storage::set_setting(storage::kSemanticSearch, "1");
  }

  void serve_model() {
    const auto dir = sem::testing::fixtures_dir();
    for (const char* path : {"onnx/model_quantized.onnx", "tokenizer.json", "tokenizer_config.json"}) {
      hub.put(std::string(sem::MODEL_ID), path, read_file(dir / path));
    }
  }

  std::int64_t add_page(const std::string& url, const std::string& title, const std::string& body) {
    auto db = storage::get_db();
    db->execute("INSERT INTO pages (url, title, body) VALUES (?, ?, ?)", {url, title, body});
    const auto id = db->last_insert_rowid();
    db->commit();
    return id;
  }

  // What the request paths do with a freshly saved page.
  bool hook(std::int64_t id) {
    auto db = storage::get_db();
    auto page = db->query_one("SELECT title, body FROM pages WHERE id = ?", {id});
    return sem::store_embeddings_if_ready(id, page->text("title"), page->text("body"), *db);
  }

  std::vector<std::int64_t> chunk_ids(std::int64_t page_id) {
    auto db = storage::get_db();
    std::vector<std::int64_t> ids;
    for (const auto& r : db->query("SELECT id FROM chunks WHERE page_id = ? ORDER BY id", {page_id})) {
      ids.push_back(r.integer("id"));
    }
    return ids;
  }

  sem::testing::LoopbackHub hub;
};

const char* kBody =
    "Raised beds and hand tools for small vegetable plots.\n\nA second paragraph on compost and watering.";

TEST_F(Deferred, SavesWithoutWaitingOnASilentHubAndCatchesUpWhenItAnswers) {
  serve_model();
  hub.hold();
  const auto a = add_page("https://a.example/", "Garden", kBody);
  const auto b = add_page("https://b.example/", "Kitchen", "Knives, pans and a cutting board for every cook.");

  // Both hooks return while the hub still holds the first request unanswered.
  EXPECT_FALSE(hook(a));
  ASSERT_TRUE(hub.wait_for_requests(1));
  EXPECT_FALSE(hook(b));
  EXPECT_FALSE(sem::start_model_worker()) << "one worker at a time";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a second download to show
  EXPECT_EQ(hub.requests(), 1);
  EXPECT_TRUE(chunk_ids(a).empty());
  EXPECT_EQ(sem::embedding_slot().published(), nullptr);

  hub.release();
  sem::reset_model_worker_for_tests();
  ASSERT_NE(sem::embedding_slot().published(), nullptr);
  EXPECT_FALSE(sem::last_model_failure());
  EXPECT_EQ(chunk_ids(a).size(), sem::chunk_text("Garden", kBody).size());
  EXPECT_EQ(chunk_ids(b).size(), 1u);
  EXPECT_EQ(sem::index_stats().count, chunk_ids(a).size() + 1);
  auto hits = sem::semantic_search("raised beds for vegetables", 10);
  ASSERT_FALSE(hits.empty());

  // Once ready, the hook embeds on the spot.
  const auto c = add_page("https://c.example/", "Bikes", "Chains, gears and brakes of a touring bicycle.");
  EXPECT_TRUE(hook(c));
  EXPECT_EQ(chunk_ids(c).size(), 1u);
}

// The worker asks the hub for nothing while semantic search is off, as it is until the owner
// switches it on; once on, the next save starts the download.
TEST_F(Deferred, NothingIsFetchedWhileSemanticSearchIsOff) {
  serve_model();
  const auto a = add_page("https://a.example/", "Garden", kBody);
  for (const char* stored : std::initializer_list<const char*>{"0", nullptr}) {
    auto db = storage::get_db();
    db->execute("DELETE FROM settings WHERE key = 'semantic_search'");
    if (stored) db->execute("INSERT INTO settings (key, value) VALUES ('semantic_search', ?)", {stored});
    db->commit();
    db.release();
    EXPECT_FALSE(hook(a));
    sem::reset_model_worker_for_tests();
    EXPECT_EQ(hub.requests(), 0) << (stored ? stored : "absent");
  }
  storage::set_setting(storage::kSemanticSearch, "1");
  EXPECT_FALSE(hook(a));
  sem::reset_model_worker_for_tests();
  EXPECT_GE(hub.requests(), 1);
  EXPECT_EQ(chunk_ids(a).size(), sem::chunk_text("Garden", kBody).size());
}

TEST_F(Deferred, AFailedDownloadKeepsTheHubUnaskedForTheRetryInterval) {
  const auto a = add_page("https://a.example/", "Garden", kBody);
  EXPECT_FALSE(hook(a));  // the hub has no such files: 404
  sem::reset_model_worker_for_tests();
  auto failure = sem::last_model_failure();
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->what.find("404"), std::string::npos) << failure->what;
  EXPECT_EQ(hub.requests(), 1);

  // Within the interval no save, search or explicit start asks again.
  EXPECT_FALSE(hook(a));
  EXPECT_EQ(sem::model_if_ready(), nullptr);
  EXPECT_FALSE(sem::start_model_worker());
  sem::reset_model_worker_for_tests();
  EXPECT_EQ(hub.requests(), 1);

  // Past it, the next save tries again, and the page saved earlier gets its vectors.
  serve_model();
  sem::age_model_failure_for_tests(sem::MODEL_RETRY_INTERVAL + std::chrono::seconds(1));
  EXPECT_FALSE(hook(a));
  sem::reset_model_worker_for_tests();
  EXPECT_GT(hub.requests(), 1);
  EXPECT_FALSE(sem::last_model_failure());
  EXPECT_EQ(chunk_ids(a).size(), sem::chunk_text("Garden", kBody).size());
}

TEST_F(Deferred, ModelFilesAlreadyPresentAreLoadedWithoutTheHub) {
  install_model();
  hub.hold();
  const auto a = add_page("https://a.example/", "Garden", kBody);
  EXPECT_TRUE(hook(a));
  EXPECT_FALSE(chunk_ids(a).empty());
  sem::reset_model_worker_for_tests();
  EXPECT_EQ(hub.requests(), 0);
  hub.release();
}

TEST_F(Deferred, CatchUpEmbedsOnlyPagesWithoutVectors) {
  install_model();
  const auto with = add_page("https://a.example/", "Garden", kBody);
  const auto without = add_page("https://b.example/", "Kitchen", "Knives, pans and a cutting board for every cook.");
  add_page("https://c.example/", "", "");  // nothing to embed
  {
    auto db = storage::get_db();
    sem::store_embeddings(with, "Garden", kBody, *db);
  }
  const auto kept = chunk_ids(with);
  ASSERT_FALSE(kept.empty());

  EXPECT_EQ(sem::embed_pages_without_vectors(), 1u);
  EXPECT_EQ(chunk_ids(with), kept);
  EXPECT_EQ(chunk_ids(without).size(), 1u);
  EXPECT_EQ(sem::embed_pages_without_vectors(), 0u);

  // Vectors computed for text the page no longer has are not stored.
  const auto changed = add_page("https://d.example/", "New title", kBody);
  auto db = storage::get_db();
  EXPECT_FALSE(sem::store_embeddings_if_missing(changed, "Old title", kBody, *db));
  EXPECT_TRUE(chunk_ids(changed).empty());
  EXPECT_FALSE(db->in_transaction());
}

TEST_F(Deferred, CatchUpBesideSavesStoresEachPageOnce) {
  install_model();
  std::vector<std::int64_t> pages;
  for (int i = 0; i < 16; ++i) {
    pages.push_back(add_page("https://p" + std::to_string(i) + ".example/", "Page " + std::to_string(i), kBody));
  }
  // A request thread stores vectors for every page while the catch-up works through the same ones.
  std::thread saver([&] {
    auto db = storage::get_db();
    for (auto id : pages) sem::store_embeddings(id, "Page " + std::to_string(id - pages[0]), kBody, *db);
  });
  std::thread catch_up([] { sem::embed_pages_without_vectors(); });
  saver.join();
  catch_up.join();
  const std::size_t per_page = sem::chunk_text("Page 0", kBody).size();
  for (auto id : pages) {
    auto db = storage::get_db();
    auto indexes = db->query("SELECT chunk_index FROM chunks WHERE page_id = ? ORDER BY chunk_index", {id});
    ASSERT_EQ(indexes.size(), per_page) << "page " << id;
    for (std::size_t k = 0; k < per_page; ++k) EXPECT_EQ(indexes[k].integer("chunk_index"), static_cast<long long>(k));
  }
}

// An import saves pages while the background embedding runs; each save asks for it again, and
// every page ends with its vectors, those saved after a catch-up read its list included.
TEST_F(Deferred, PagesHandedToTheBackgroundWhileItRunsAllGetVectors) {
  install_model();
  std::vector<std::int64_t> pages;
  for (int i = 0; i < 60; ++i) {
    pages.push_back(add_page("https://p" + std::to_string(i) + ".example/", "Page " + std::to_string(i), kBody));
    sem::embed_in_background();
    if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sem::reset_model_worker_for_tests();
  const std::size_t per_page = sem::chunk_text("Page 0", kBody).size();
  for (auto id : pages) EXPECT_EQ(chunk_ids(id).size(), per_page) << "page " << id;
  EXPECT_EQ(sem::index_stats().count, per_page * pages.size());
  EXPECT_EQ(hub.requests(), 0);

  // With semantic search off nothing runs.
  storage::set_setting(storage::kSemanticSearch, "0");
  const auto off = add_page("https://off.example/", "Off", kBody);
  sem::embed_in_background();
  sem::reset_model_worker_for_tests();
  EXPECT_TRUE(chunk_ids(off).empty());
}

}  // namespace
