#include "storage/settings.h"

#include <gtest/gtest.h>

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
