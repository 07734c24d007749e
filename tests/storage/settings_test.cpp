#include "storage/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "storage/db.h"
#include "support/temp_home.h"

namespace wrenlet::storage {
namespace {

TEST(Settings, DefaultsEmptyValuesAndReplacement) {
  wrenlet::testing::TempHome home;
  init_db();
  EXPECT_EQ(get_setting("missing", "fallback"), "fallback");
  EXPECT_EQ(get_setting("missing"), "");
  set_setting("blank", "");
  EXPECT_EQ(get_setting("blank", "fallback"), "") << "a stored empty text is not the default";
  set_setting("site_name", "first");
  set_setting("site_name", "second");
  EXPECT_EQ(get_setting("site_name"), "second");
  auto db = get_db();
  EXPECT_EQ(db->query_one("SELECT count(*) AS n FROM settings WHERE key = 'site_name'")->integer("n"), 1);
}

// Callers that race to make a first value (the bookmark token) all end up with the same one.
TEST(Settings, GetOrSetKeepsTheFirstValueStored) {
  wrenlet::testing::TempHome home;
  init_db();
  EXPECT_EQ(get_or_set_setting("token", "first"), "first");
  EXPECT_EQ(get_or_set_setting("token", "second"), "first");
  set_setting("token", "");
  EXPECT_EQ(get_or_set_setting("token", "third"), "third") << "an empty value counts as none";

  constexpr int kThreads = 8;
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&got, i] { got[i] = get_or_set_setting("raced", "value " + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  for (const auto& value : got) EXPECT_EQ(value, got.front());
  EXPECT_EQ(get_setting("raced"), got.front());
}

TEST(Settings, SiteNameDefaultsToWrenlet) {
  wrenlet::testing::TempHome home;
  init_db();
  EXPECT_EQ(get_site_name(), "wrenlet");
  set_setting("site_name", "Ada's <pages>");
  EXPECT_EQ(get_site_name(), "Ada's <pages>");
}

// Settings are kept in memory between reads; a change made by any writer must still be seen by
// the very next read, on any thread.
TEST(Settings, AChangeThroughAnyPathIsSeenAtOnce) {
  wrenlet::testing::TempHome home;
  init_db();
  set_setting("site_name", "first");
  ASSERT_EQ(get_site_name(), "first");
  ASSERT_EQ(get_setting("sharing_enabled", "0"), "0");

  struct Case {
    const char* path;
    std::function<void()> write;
    const char* site_name;  // what every reader sees afterwards
  };
  const std::vector<Case> cases = {
      {"set_setting on another thread", [] { std::thread([] { set_setting("site_name", "second"); }).join(); }, "second"},
      {"a statement on a pooled connection",
       [] {
         auto db = get_db();
         db->execute("UPDATE settings SET value = 'third' WHERE key = 'site_name'");
         db->commit();
       },
       "third"},
      {"a connection of its own, as another process writes",
       [] {
         Connection other(database_path(), 1000, false);
         other.execute("DELETE FROM settings WHERE key = 'site_name'");
         other.execute("INSERT INTO settings (key, value) VALUES ('sharing_enabled', '1')");
         other.commit();
       },
       "wrenlet"},
      {"get_or_set_setting on another thread",
       [] { std::thread([] { get_or_set_setting("site_name", "fourth"); }).join(); }, "fourth"},
  };
  for (const auto& c : cases) {
    c.write();
    EXPECT_EQ(get_site_name(), c.site_name) << c.path;
    std::string seen_elsewhere;
    std::thread([&seen_elsewhere] { seen_elsewhere = get_setting("site_name", "wrenlet"); }).join();
    EXPECT_EQ(seen_elsewhere, c.site_name) << c.path;
  }
  EXPECT_EQ(get_setting("sharing_enabled", "0"), "1") << "a key first read as absent, then written elsewhere";

  // An uncommitted write is not seen, and its rollback leaves the kept value as it was.
  {
    auto db = get_db();
    db->execute("UPDATE settings SET value = 'pending' WHERE key = 'site_name'");
    EXPECT_EQ(get_site_name(), "fourth");
    db->rollback();
  }
  EXPECT_EQ(get_site_name(), "fourth");
}

// A request reads the store's version once (VersionPin): what other threads commit meanwhile
// waits for the next request, but the request's own writes are seen at once, through any path.
TEST(Settings, APinnedRequestSeesItsOwnWritesAtOnceAndOthersFromTheNextRequest) {
  wrenlet::testing::TempHome home;
  init_db();
  set_setting("site_name", "before");
  {
    VersionPin request;
    const auto version = store_version();
    EXPECT_EQ(get_site_name(), "before");
    std::thread([] { set_setting("site_name", "elsewhere"); }).join();
    EXPECT_EQ(store_version(), version) << "read once per request";
    {
      VersionPin nested;
      EXPECT_EQ(store_version(), version) << "the outermost pin decides";
    }
    set_setting("site_name", "own");
    EXPECT_NE(store_version(), version);
    EXPECT_EQ(get_site_name(), "own");
    {
      auto db = get_db();
      db->execute("UPDATE settings SET value = 'own raw' WHERE key = 'site_name'");
      db->commit();
    }
    EXPECT_EQ(get_site_name(), "own raw");
  }
  std::thread([] { set_setting("site_name", "next"); }).join();
  VersionPin next_request;
  EXPECT_EQ(get_site_name(), "next");
}

// Readers on many threads while one thread writes: once a write has returned, no reader that
// starts afterwards sees an earlier value.
TEST(Settings, ReadersNeverSeeAValueOlderThanTheLastWriteReturned) {
  wrenlet::testing::TempHome home;
  init_db();
  set_setting("counter", "0");
  std::atomic<int> written{0};
  std::atomic<bool> done{false};
  std::atomic<int> stale{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        int floor = written.load();
        int seen = std::stoi(get_setting("counter", "-1"));
        if (seen < floor) ++stale;
      }
    });
  }
  for (int i = 1; i <= 200; ++i) {
    set_setting("counter", std::to_string(i));
    written = i;
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(get_setting("counter"), "200");
}

TEST(Settings, ValuesAreBoundNotSpliced) {
  wrenlet::testing::TempHome home;
  init_db();
  const std::string hostile = "x'); DROP TABLE settings; --";
  set_setting(hostile, hostile);
  EXPECT_EQ(get_setting(hostile), hostile);
  EXPECT_EQ(get_site_name(), "wrenlet");
}

}  // namespace
}  // namespace wrenlet::storage
