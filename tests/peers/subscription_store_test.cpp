// Storing a synced list: which rows a list with unusable, refused and repeated entries leaves,
// with the full-text index in step with them, and what a later full list updates and deletes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "peers/subscriptions.h"
#include "storage/db.h"
#include "support/temp_home.h"

namespace wrenlet::peers {
namespace {

const std::string kHash = "0123456789abcdef0123456789abcdef";

nlohmann::json site(const std::string& url, const std::string& title) {
  return {{"url", url}, {"title", title}, {"note", "about " + title}, {"tags", {"garden"}}};
}

class SubscriptionStore : public ::testing::Test {
 protected:
  void SetUp() override {
    storage::init_db();
    saved_ = subscription_hooks();
    subscription_hooks().fetch = [this](const std::string&, const std::string&) { return check_site_list(list_); };
    subscription_hooks().embed = [](const std::vector<SyncedText>&, storage::Connection&) {};
    auto db = storage::get_db();
    // The store refuses any row titled "refused", as it would a row it cannot write.
    for (const char* when : {"INSERT", "UPDATE"}) {
      db->execute_script(std::string("CREATE TRIGGER refuse_") + when + " AFTER " + when +
                         " ON remote_pages WHEN new.title = 'refused' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    list_ = {{"name", "alice"}, {"sites", nlohmann::json::array()}};
    id_ = subscribe(kHash).id;
  }
  void TearDown() override { subscription_hooks() = saved_; }

  // The stored (url, title) pairs, by address.
  std::vector<std::pair<std::string, std::string>> rows() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : stored_sites(id_)) out.emplace_back(s.url, s.title);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::int64_t row_id(const std::string& url) {
    auto db = storage::get_db();
    return db->query_one("SELECT id FROM remote_pages WHERE url = ?", {url})->integer("id");
  }
  // The addresses the full-text index finds for a word.
  std::vector<std::string> found(const std::string& word) {
    auto db = storage::get_db();
    std::vector<std::string> urls;
    for (const auto& r : db->query("SELECT url FROM remote_pages_fts WHERE remote_pages_fts MATCH ? ORDER BY url",
                                   {word}))
      urls.push_back(r.text("url"));
    return urls;
  }
  void expect_index_in_step() {
    auto db = storage::get_db();
    EXPECT_NO_THROW(db->execute("INSERT INTO remote_pages_fts(remote_pages_fts) VALUES ('integrity-check')"));
  }

  wrenlet::testing::TempHome home_;
  nlohmann::json list_;
  std::int64_t id_ = 0;
  SubscriptionHooks saved_;
};

TEST_F(SubscriptionStore, BadEntriesInTheMiddleLeaveTheOthersStored) {
  struct Case {
    const char* name;
    nlohmann::json middle;
    std::size_t stored, skipped;
    const char* a_title;  // a repeated address holds its later entry
  };
  const Case cases[] = {
      {"unusable entry", {{"url", "https://b.example/"}}, 2, 1, "almond"},
      {"not an object", 42, 2, 1, "almond"},
      {"row the store refuses", site("https://b.example/", "refused"), 2, 0, "almond"},
      {"address listed again", site("https://a.example/", "apricot"), 2, 0, "apricot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = storage::get_db();
    db->execute("DELETE FROM remote_pages");
    db->execute("UPDATE subscriptions SET last_sync = ''");
    db->commit();
    db.release();
    list_["sites"] = {site("https://a.example/", "almond"), c.middle, site("https://c.example/", "cherry")};
    auto result = sync_subscription(id_);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->stored, c.stored);
    EXPECT_EQ(result->skipped, c.skipped);
    // Nothing of a refused or unusable entry is kept.
    EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::string>>{{"https://a.example/", c.a_title},
                                                                         {"https://c.example/", "cherry"}}));
    EXPECT_EQ(found("cherry"), std::vector<std::string>{"https://c.example/"});
    EXPECT_TRUE(found("refused").empty());
    expect_index_in_step();
  }
}

TEST_F(SubscriptionStore, AFullListUpdatesInPlaceAndDeletesWhatItNoLongerNames) {
  list_["sites"] = {site("https://a.example/", "almond"), site("https://b.example/", "beech"),
                    site("https://c.example/", "cherry")};
  ASSERT_EQ(sync_subscription(id_)->stored, 3u);
  const auto a_id = row_id("https://a.example/");

  // Forget the last sync, so the next one asks for the full list again.
  {
    auto db = storage::get_db();
    db->execute("UPDATE subscriptions SET last_sync = ''");
    db->commit();
  }
  list_["sites"] = {site("https://a.example/", "acorn"), site("https://c.example/", "refused")};
  list_["all_urls"] = {"https://a.example/", "https://c.example/"};
  auto result = sync_subscription(id_);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stored, 1u);
  // b is gone, a changed in its own row, and c keeps what it had when its update was refused.
  EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::string>>{{"https://a.example/", "acorn"},
                                                                       {"https://c.example/", "cherry"}}));
  EXPECT_EQ(row_id("https://a.example/"), a_id);
  EXPECT_TRUE(found("almond").empty());
  EXPECT_TRUE(found("beech").empty());
  EXPECT_EQ(found("acorn"), std::vector<std::string>{"https://a.example/"});
  expect_index_in_step();
}

}  // namespace
}  // namespace wrenlet::peers
