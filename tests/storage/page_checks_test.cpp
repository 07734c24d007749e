// The background work's record of each page: which pages wait for their text and when they are
// due (backing off, a bounded number of tries, none after the site says the page is gone), what
// link checks found and which pages they mark broken, and an upgraded file's pages without text.
#include "storage/page_checks.h"

#include <gtest/gtest.h>

#include "storage/db.h"
#include "storage/page_queries.h"
#include "storage/pages.h"
#include "support/temp_home.h"

namespace wrenlet::storage {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

class PageChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_db();
    db_ = std::make_unique<Db>(get_db());
  }
  Connection& db() { return **db_; }
  std::int64_t save(const char* url, OnSaved on_saved, const char* body = "") {
    return save_page(db(), {url, "T", body, "", "2025-01-01T00:00:00", "", std::nullopt}, on_saved);
  }
  std::vector<std::int64_t> due_ids(std::int64_t now) {
    std::vector<std::int64_t> ids;
    for (const auto& page : due_fetches(db(), now, 100)) ids.push_back(page.id);
    return ids;
  }

  wrenlet::testing::TempHome home;
  std::unique_ptr<Db> db_;
};

TEST_F(PageChecksTest, OnlyANewPageSavedWithoutFetchingWaitsForItsText) {
  const std::int64_t fetched = save("https://a.example/", OnSaved::kReplace, "text");
  const std::int64_t unfetched = save("https://b.example/", OnSaved::kNoteOnly);
  EXPECT_FALSE(find_page_check(db(), fetched));
  auto check = find_page_check(db(), unfetched);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->needs_fetch);
  EXPECT_EQ(check->fetch_tries, 0);
  // Due after the first wait, not before.
  const std::int64_t first = check->next_fetch;
  EXPECT_TRUE(due_ids(first - 1).empty());
  EXPECT_EQ(due_ids(first), std::vector<std::int64_t>{unfetched});

  // Saving a page already fetched from its bookmark data again leaves what the fetch stored alone.
  save("https://a.example/", OnSaved::kNoteOnly);
  EXPECT_FALSE(find_page_check(db(), fetched));
  // A fetch ends the wait.
  record_fetched(db(), unfetched, kNow);
  EXPECT_TRUE(due_ids(kNow + 1'000'000).empty());
}

TEST_F(PageChecksTest, TriesBackOffAndEndAfterTheLastOrWhenThePageIsGone) {
  const std::int64_t id = save("https://a.example/", OnSaved::kNoteOnly);
  const std::int64_t gone = save("https://b.example/", OnSaved::kNoteOnly);
  std::int64_t now = kNow;
  for (int tries = 1; tries <= kMaxFetchTries; ++tries) {
    record_fetch_failure(db(), id, now, false, "503 Server Error");
    auto check = *find_page_check(db(), id);
    EXPECT_EQ(check.fetch_tries, tries);
    if (tries < kMaxFetchTries) {
      EXPECT_TRUE(check.needs_fetch) << tries;
      EXPECT_EQ(check.next_fetch, now + kFetchRetryWaits[tries].count()) << tries;
      now = check.next_fetch;
    } else {
      EXPECT_FALSE(check.needs_fetch);
    }
    EXPECT_FALSE(check.broken);
  }
  EXPECT_EQ(find_page_check(db(), id)->last_result, "503 Server Error");
  // Waits grow: the site is asked less and less often.
  for (int i = 1; i < kMaxFetchTries; ++i) EXPECT_GT(kFetchRetryWaits[i], kFetchRetryWaits[i - 1]);

  record_fetch_failure(db(), gone, kNow, true, "404 Not Found");
  auto check = *find_page_check(db(), gone);
  EXPECT_FALSE(check.needs_fetch);
  EXPECT_TRUE(check.broken);
  EXPECT_TRUE(due_ids(kNow + 1'000'000'000).empty());

  // Fetch again by hand starts a fresh count; a fetch that works clears the broken mark.
  EXPECT_EQ(mark_for_fetch(db(), {id, gone, 999999}, kNow, std::chrono::seconds(0)), 2);
  EXPECT_EQ(due_ids(kNow), (std::vector<std::int64_t>{id, gone}));
  EXPECT_EQ(find_page_check(db(), id)->fetch_tries, 0);
  record_fetched(db(), gone, kNow);
  EXPECT_FALSE(find_page_check(db(), gone)->broken);
}

TEST_F(PageChecksTest, LinkChecksMarkBrokenOnlyWhenTheyTellAndTheLibraryFiltersThem) {
  const std::int64_t a = save("https://a.example/", OnSaved::kReplace, "text");
  const std::int64_t b = save("https://b.example/", OnSaved::kReplace, "text");
  const std::int64_t c = save("https://c.example/", OnSaved::kReplace, "text");
  // Never checked: all due. The oldest checks come first.
  EXPECT_EQ(due_link_checks(db(), kNow, 10).size(), 3u);
  struct Step {
    std::int64_t page;
    const char* result;
    std::optional<bool> broken;
    bool broken_after;
  };
  const Step steps[] = {
      {a, "404 Not Found", true, true},
      {a, "could not be reached", std::nullopt, true},  // a time-out keeps the mark
      {b, "answered 503", std::nullopt, false},
      {c, "410 Gone", true, true},
      {c, "answered", false, false},  // answering again clears it
      {c, "the address no longer resolves", true, true},
  };
  for (const auto& step : steps) {
    record_link_check(db(), step.page, kNow, step.result, step.broken);
    auto check = *find_page_check(db(), step.page);
    EXPECT_EQ(check.broken, step.broken_after) << step.result;
    EXPECT_EQ(check.last_result, step.result);
    EXPECT_EQ(check.last_check, kNow);
  }
  EXPECT_TRUE(due_link_checks(db(), kNow, 10).empty());
  EXPECT_EQ(due_link_checks(db(), kNow + 1, 10).size(), 3u);
  EXPECT_EQ(broken_among(db(), {a, b, c, 12345}), (std::set<std::int64_t>{a, c}));

  EXPECT_EQ(count_pages(db(), {}, true), 2);
  EXPECT_EQ(count_pages(db(), {"c.example"}, true), 1);
  auto listed = list_pages(db(), {}, PageOrder::kTitle, 10, 0, true);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].broken && listed[1].broken);
  auto all = list_pages(db(), {}, PageOrder::kTitle, 10, 0);
  EXPECT_EQ(all.size(), 3u);

  // A deleted page takes its row with it.
  delete_pages(db(), {a});
  EXPECT_FALSE(find_page_check(db(), a));
  EXPECT_EQ(count_pages(db(), {}, true), 1);
}

TEST(PageChecksUpgrade, PagesAnEarlierVersionSavedWithoutTextAreFetchedInTheBackground) {
  wrenlet::testing::TempHome home;
  std::filesystem::create_directories(data_dir());
  {
    Connection old(database_path(), 1000, false);
    old.execute_script(
        "CREATE TABLE pages (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT UNIQUE NOT NULL, title TEXT, "
        "body TEXT, note TEXT DEFAULT '');"
        "INSERT INTO pages (url, title, body) VALUES ('https://text.example/', 'Text', 'words');"
        "INSERT INTO pages (url, title, body) VALUES ('https://empty.example/', 'Empty', '');"
        "INSERT INTO pages (url, title, body) VALUES ('https://null.example/', 'Null', NULL);");
  }
  init_db();
  auto db = get_db();
  std::vector<std::string> waiting;
  for (const auto& row : db->query("SELECT p.url AS url FROM page_checks c JOIN pages p ON p.id = c.page_id "
                                   "WHERE c.needs_fetch = 1 ORDER BY p.id")) {
    waiting.push_back(row.text("url"));
  }
  EXPECT_EQ(waiting, (std::vector<std::string>{"https://empty.example/", "https://null.example/"}));
}

}  // namespace
}  // namespace wrenlet::storage
