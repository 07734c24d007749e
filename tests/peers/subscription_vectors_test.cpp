// The vectors of synced sites: one per remote page while semantic search is on and the model is
// loaded, none with semantic search off, and none (without waiting) while the model is still to
// be fetched.
#include <gtest/gtest.h>

#include <chrono>

#include "peers/subscriptions.h"
#include "semantic/loopback_hub.h"
#include "semantic/semantic_home.h"
#include "storage/settings.h"

namespace wrenlet::peers {
namespace {

const std::string kHash = "0123456789abcdef0123456789abcdef";

class SubscriptionVectors : public semantic::testing::SemanticHome {
 protected:
  void SetUp() override {
    SemanticHome::SetUp();
    storage::set_setting(storage::kSemanticSearch, "1");
    saved_ = subscription_hooks();
    subscription_hooks().fetch = [](const std::string&, const std::string&) {
      return check_site_list(nlohmann::json{{"name", "alice"},
                            {"sites",
                             {{{"url", "https://a.example/"}, {"title", "Raised beds"}, {"note", "for vegetables"}},
                              {{"url", "https://b.example/"}, {"title", "Bicycle chains"}},
                              {{"url", "https://c.example/"}, {"title", ""}, {"note", ""}}}}});
    };
    id_ = subscribe(kHash).id;
  }
  void TearDown() override {
    subscription_hooks() = saved_;
    SemanticHome::TearDown();
  }

  std::vector<std::string> chunk_texts() {
    auto db = storage::get_db();
    std::vector<std::string> texts;
    for (const auto& r : db->query("SELECT chunk_text FROM chunks WHERE remote_page_id IS NOT NULL ORDER BY id"))
      texts.push_back(r.text("chunk_text"));
    return texts;
  }

  std::int64_t id_ = 0;
  SubscriptionHooks saved_;
};

TEST_F(SubscriptionVectors, OneVectorPerSiteWhileSemanticSearchIsOn) {
  install_model();
  ASSERT_EQ(sync_subscription(id_)->stored, 3u);
  // The site with neither title nor note has nothing to embed.
  EXPECT_EQ(chunk_texts(), (std::vector<std::string>{"Raised beds: for vegetables", "Bicycle chains"}));
  EXPECT_EQ(semantic::index_stats().count, 2u);
  // A second sync replaces them.
  sync_subscription(id_);
  EXPECT_EQ(chunk_texts().size(), 2u);
}

TEST_F(SubscriptionVectors, NoVectorsWithSemanticSearchOff) {
  install_model();
  storage::set_setting("semantic_search", "0");
  ASSERT_EQ(sync_subscription(id_)->stored, 3u);
  EXPECT_TRUE(chunk_texts().empty());
}

TEST_F(SubscriptionVectors, ASyncNeverWaitsForTheModelDownload) {
  semantic::testing::LoopbackHub hub;
  setenv("HF_ENDPOINT", hub.url().c_str(), 1);
  hub.hold();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(sync_subscription(id_)->stored, 3u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(chunk_texts().empty());
  EXPECT_TRUE(hub.wait_for_requests(1)) << "the download runs in the background";
  hub.release();
  semantic::reset_model_worker_for_tests();
}

}  // namespace
}  // namespace wrenlet::peers
