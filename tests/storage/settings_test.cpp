#include "storage/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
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

// What every reader takes for a setting that was never saved, and for stored values of each shape:
// an absent flag is off, as the settings page shows it.
TEST(SettingsSchema, ReadersAgreeOnEachSettingWhetherStoredOrNot) {
  wrenlet::testing::TempHome home;
  init_db();
  auto on = [](bool b) { return std::string(b ? "on" : "off"); };
  auto mode = [](SharingMode m) {
    return std::string(m == SharingMode::kEveryone ? "everyone" : m == SharingMode::kFriends ? "friends" : "off");
  };
  struct Case {
    Setting setting;
    std::optional<std::string> stored;  // nullopt: no row
    std::function<std::string()> read;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {kSemanticSearch, std::nullopt, [&] { return on(semantic_search_enabled()); }, "off"},
      {kSemanticSearch, "1", [&] { return on(semantic_search_enabled()); }, "on"},
      {kSemanticSearch, "0", [&] { return on(semantic_search_enabled()); }, "off"},
      {kSemanticSearch, "", [&] { return on(semantic_search_enabled()); }, "off"},
      {kUseReranker, std::nullopt, [&] { return on(reranker_enabled()); }, "off"},
      {kUseReranker, "1", [&] { return on(reranker_enabled()); }, "on"},
      // Sharing was a flag: the "0" and "1" an older version stored keep their meaning.
      {kSharingEnabled, std::nullopt, [&] { return mode(sharing_mode()); }, "off"},
      {kSharingEnabled, "1", [&] { return mode(sharing_mode()); }, "everyone"},
      {kSharingEnabled, "0", [&] { return mode(sharing_mode()); }, "off"},
      {kSharingEnabled, "friends", [&] { return mode(sharing_mode()); }, "friends"},
      {kSharingEnabled, "", [&] { return mode(sharing_mode()); }, "off"},
      {kSharingEnabled, "yes", [&] { return mode(sharing_mode()); }, "off"},
      {kSharingEnabled, "Friends", [&] { return mode(sharing_mode()); }, "off"},
      {kSiteName, std::nullopt, [] { return get_site_name(); }, "wrenlet"},
      {kSiteName, "Ada", [] { return get_site_name(); }, "Ada"},
      {kCustomTemplate, std::nullopt, [] { return custom_template(); }, ""},
      {kTransportHost, std::nullopt, [] { return transport_host(); }, DEFAULT_TRANSPORT_HOST},
      {kTransportHost, "127.0.0.1", [] { return transport_host(); }, "127.0.0.1"},
      {kSemanticSearch, std::nullopt, [] { return get_setting(kSemanticSearch); }, "0"},
  };
  for (const auto& c : cases) {
    {
      auto db = get_db();
      db->execute("DELETE FROM settings WHERE key = ?", {c.setting.key});
      if (c.stored) db->execute("INSERT INTO settings (key, value) VALUES (?, ?)", {c.setting.key, *c.stored});
      db->commit();
    }
    EXPECT_EQ(c.read(), c.expected) << c.setting.key << " stored as " << c.stored.value_or("(absent)");
  }
}

// What a form may store under each kind of setting: malformed hosts and ports are refused with
// the sentence the page shows, and a name that is blank falls back to the absent value.
TEST(SettingsSchema, GivenValuesAreCheckedByType) {
  struct Case {
    Setting setting;
    std::string given;
    std::string stored;  // when accepted
    std::string_view error;
  };
  const std::string nbsp_name = "\xC2\xA0 Ada \xE2\x80\x83";
  const std::vector<Case> cases = {
      {kSemanticSearch, "1", "1", ""},
      {kSemanticSearch, "0", "0", ""},
      {kSemanticSearch, "yes", "0", ""},
      {kSharingEnabled, "", "0", ""},
      {kSharingEnabled, "1", "1", ""},
      {kSharingEnabled, "friends", "friends", ""},
      {kSharingEnabled, "0", "0", ""},
      {kSharingEnabled, "everyone", "0", ""},
      {kSharingEnabled, "friends ", "0", ""},
      {kSiteName, nbsp_name, "Ada", ""},
      {kSiteName, " \t ", "wrenlet", ""},
      {kTransportHost, "  node.example.org ", "node.example.org", ""},
      {kTransportHost, "127.0.0.1", "127.0.0.1", ""},
      {kTransportHost, "two words", "", kBadHostMessage},
      {kTransportHost, "host\nAutoInterface", "", kBadHostMessage},
      {kTransportHost, "ho\xC2\x80st", "", kBadHostMessage},
      {kTransportHost, "bad\xFFutf8", "", kBadHostMessage},
      {kTransportPort, " 4242 ", "4242", ""},
      {kTransportPort, "0065535", "65535", ""},
      {kTransportPort, "65536", "", kBadPortMessage},
      {kTransportPort, "0", "", kBadPortMessage},
      {kTransportPort, "-1", "", kBadPortMessage},
      {kTransportPort, "42a", "", kBadPortMessage},
      {kCustomTemplate, "<p>{{content}}</p>", "<p>{{content}}</p>", ""},
  };
  for (const auto& c : cases) {
    const CheckedValue got = check_setting(c.setting, c.given);
    EXPECT_EQ(got.error, c.error) << c.setting.key << " given " << c.given;
    if (c.error.empty()) {
      EXPECT_EQ(got.value, c.stored) << c.setting.key << " given " << c.given;
    }
  }
  // Tokens are the program's own: no form can set them.
  EXPECT_FALSE(check_setting(kBookmarkToken, "0123456789abcdef0123456789abcdef").ok());
  EXPECT_FALSE(check_setting(kDestHash, "").ok());
}

// Each key is listed once, and each setting's absent value passes its own check, so the value a
// reader assumes is one the settings page could have stored.
TEST(SettingsSchema, EveryKeyOnceAndEveryAbsentValueValid) {
  std::set<std::string_view> keys;
  for (const Setting& setting : kAllSettings) {
    EXPECT_TRUE(keys.insert(setting.key).second) << setting.key << " listed twice";
    if (setting.type == SettingType::kToken || setting.type == SettingType::kTemplate) continue;
    const CheckedValue checked = check_setting(setting, setting.absent);
    EXPECT_TRUE(checked.ok()) << setting.key;
    EXPECT_EQ(checked.value, setting.absent) << setting.key;
  }
}

// Start-up and the mesh node read the port through transport_port(); a value stored before the
// settings page checked ports gives the default and is handed back to be reported.
TEST(SettingsSchema, TransportPortIsReadAsAPortNumberOrTheDefault) {
  wrenlet::testing::TempHome home;
  init_db();
  struct Case {
    std::optional<std::string> stored;
    long port;
    bool rejected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, DEFAULT_TRANSPORT_PORT, false}, {"4965", 4965, false}, {" 80\t", 80, false},
      {"00443", 443, false},  {"65535", 65535, false}, {"65536", DEFAULT_TRANSPORT_PORT, true},
      {"0", DEFAULT_TRANSPORT_PORT, true}, {"-1", DEFAULT_TRANSPORT_PORT, true}, {"+80", DEFAULT_TRANSPORT_PORT, true},
      {"80 80", DEFAULT_TRANSPORT_PORT, true}, {"", DEFAULT_TRANSPORT_PORT, true},
      {"99999999999999999999", DEFAULT_TRANSPORT_PORT, true}, {"port", DEFAULT_TRANSPORT_PORT, true},
  };
  for (const auto& c : cases) {
    {
      auto db = get_db();
      db->execute("DELETE FROM settings WHERE key = 'transport_port'");
      if (c.stored) db->execute("INSERT INTO settings (key, value) VALUES ('transport_port', ?)", {*c.stored});
      db->commit();
    }
    const TransportPort read = transport_port();
    const std::string label = c.stored.value_or("(absent)");
    EXPECT_EQ(read.port, c.port) << label;
    EXPECT_EQ(read.rejected.has_value(), c.rejected) << label;
    if (c.rejected && read.rejected) {
      EXPECT_EQ(*read.rejected, *c.stored);
    }
    EXPECT_EQ(port_number(c.stored.value_or("")).has_value(), c.stored && !c.rejected) << label;
  }
}

// A save is one change: a request that reads several settings while another thread saves them
// again and again sees one save or the other, never half of each.
TEST(Settings, ASaveOfSeveralSettingsIsSeenWholeOrNotAtAll) {
  wrenlet::testing::TempHome home;
  init_db();
  const std::vector<std::pair<Setting, std::string>> first = {
      {kSiteName, "first"}, {kSharingEnabled, "1"}, {kSemanticSearch, "1"}};
  const std::vector<std::pair<Setting, std::string>> second = {
      {kSiteName, "second"}, {kSharingEnabled, "0"}, {kSemanticSearch, "0"}};
  set_settings(first);
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        VersionPin request;
        const std::string name = get_site_name();
        std::this_thread::yield();
        const bool sharing = sharing_mode() == SharingMode::kEveryone;
        std::this_thread::yield();
        const bool semantic = semantic_search_enabled();
        const bool as_first = name == "first" && sharing && semantic;
        const bool as_second = name == "second" && !sharing && !semantic;
        if (!as_first && !as_second) ++mixed;
        ++reads;
      }
    });
  }
  for (int i = 0; i < 300; ++i) set_settings(i % 2 ? first : second);
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(mixed.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(get_site_name(), "first");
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
