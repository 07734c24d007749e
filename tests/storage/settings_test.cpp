#include "storage/settings.h"

#include <gtest/gtest.h>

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
