/*
 * Checks the JSON list of saved pages served at /api/sites: who gets it, what it holds and in
 * which order. Most tests store pages in a fresh database, set sharing_enabled, call the handler
 * directly and parse its reply; the last goes through the dispatcher to see the route and the
 * final headers. The handler reads its settings from the same store, so a setting has to be
 * written before the call it is meant to affect.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "storage/db.h"
#include "storage/settings.h"
#include "storage/tags.h"
#include "support/temp_home.h"
#include "web/dispatch.h"
#include "web/handlers.h"

namespace wrenlet::web {
namespace {

class SitesTest : public ::testing::Test {
 protected:
  void SetUp() override { storage::init_db(); }

  // Stores a page as the index pipeline would; last_modified may be NULL (nullptr).
  void add_page(const std::string& url, const std::string& title, storage::Value last_modified,
                const std::string& tags = "", const std::string& note = "") {
    auto db = storage::get_db();
    // The row id is read before the tags are written, on the same connection, because a later
    // insert there would change it. One commit then covers the page and its tags.
    db->execute("INSERT INTO pages (url, title, body, note, last_modified) VALUES (?, ?, '', ?, ?)",
                {url, title, note, last_modified});
    storage::_set_page_tags(db->last_insert_rowid(), tags, *db);
    db->commit();
  }
  static FormFields since(const std::string& mark) { return FormFields{{"since", {mark}}}; }
  // Parsing throws on malformed JSON, which gtest reports as a failure of the test.
  static nlohmann::json json_of(const ResponseData& r) { return nlohmann::json::parse(r.body); }
  // Keeps the order of the list, so callers can check sorting. The reply must have a "sites"
  // member: indexing a const object with a missing key is undefined in nlohmann::json.
  static std::vector<std::string> urls_in(const nlohmann::json& list) {
    std::vector<std::string> urls;
    for (const auto& site : list["sites"]) urls.push_back(site["url"]);
    return urls;
  }

  // Members are constructed before SetUp runs, so the temporary home is in place when init_db is
  // called, and each test gets its own.
  wrenlet::testing::TempHome home;
};

TEST_F(SitesTest, RefusedWithJsonWhileSharingIsOff) {
  add_page("https://a.example/", "A", "2024-01-01T00:00:00");
  // The empty string writes nothing and stands for a setting never stored, so it has to come
  // first, before the loop saves a value. "1 " shows that the value is compared exactly, without
  // trimming.
  for (const char* value : {"", "0", "yes", "1 "}) {
    if (*value) storage::set_setting("sharing_enabled", value);
    SCOPED_TRACE(std::string("sharing_enabled=") + value);
    ResponseData r = handle_api_sites({});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, "{\n  \"error\": \"sharing disabled\"\n}");
    // Asserted rather than expected, because the next line dereferences the pointer.
    ASSERT_NE(r.headers.find("Access-Control-Allow-Origin"), nullptr);
    EXPECT_EQ(*r.headers.find("Access-Control-Allow-Origin"), "*");
  }
}

// With friends only the local route refuses as while sharing is off (a page in the owner's browser
// could read it); only a request the mesh server found to come from a friend gets the list, and
// that only while the mode is friends only or everyone.
TEST_F(SitesTest, FriendsOnlyServesOnlyARequestFromAFriend) {
  add_page("https://a.example/", "A", "2024-01-01T00:00:00");
  storage::set_setting("sharing_enabled", "0");
  // The refusal given while sharing is off is kept as the model. In friends mode a refused caller
  // must get the same body and type, so the reply does not tell the two modes apart.
  const ResponseData off = handle_api_sites({});
  struct Case {
    const char* mode;
    bool from_friend;
    int status;
  };
  for (const auto& c : {Case{"friends", false, 403}, Case{"friends", true, 200}, Case{"0", true, 403},
                        Case{"1", false, 200}, Case{"1", true, 200}}) {
    storage::set_setting("sharing_enabled", c.mode);
    ResponseData r = handle_api_sites({}, c.from_friend);
    EXPECT_EQ(r.status, c.status) << c.mode << " " << c.from_friend;
    if (c.status == 403) {
      EXPECT_EQ(r.body, off.body) << c.mode;
      EXPECT_EQ(r.content_type, off.content_type) << c.mode;
    } else {
      EXPECT_EQ(urls_in(nlohmann::json::parse(r.body)), std::vector<std::string>{"https://a.example/"});
    }
  }
}

TEST_F(SitesTest, EmptyLibraryGivesEmptyListsAndTheSiteName) {
  storage::set_setting("sharing_enabled", "1");
  ResponseData r = handle_api_sites({});
  EXPECT_EQ(r.status, 200);
  // With no site_name stored the name falls back to "wrenlet". Both lists are present as empty
  // arrays, not null or left out.
  EXPECT_EQ(r.body, "{\n  \"name\": \"wrenlet\",\n  \"sites\": [],\n  \"all_urls\": []\n}");
}

TEST_F(SitesTest, FullListIsNewestFirstWithEveryMemberInOrder) {
  storage::set_setting("sharing_enabled", "1");
  storage::set_setting("site_name", "Zoë's pages");
  add_page("https://old.example/", "Old", "2024-01-01T00:00:00", "b, a", "first");
  add_page("https://nodate.example/", "No date", "");
  add_page("https://null.example/", "Null date", nullptr);
  add_page("https://new.example/", "Café", "2024-03-01T12:30:00");

  ResponseData r = handle_api_sites({});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(*r.headers.find("Access-Control-Allow-Origin"), "*");
  // Pure ASCII: accented letters are written as \u escapes.
  EXPECT_NE(r.body.find("\"title\": \"Caf\\u00e9\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"name\": \"Zo\\u00eb's pages\""), std::string::npos);
  // The loop variable is unsigned because plain char may be signed, and a byte above 0x7F would
  // then be negative and pass the comparison.
  for (unsigned char c : r.body) EXPECT_LT(c, 0x80);

  // ordered_json keeps members as they were written, while the plain json type sorts them by key
  // and would hide a wrong order.
  nlohmann::ordered_json list = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> members;
  for (const auto& [key, value] : list.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"name", "sites", "all_urls"}));
  // This is the reverse of the order of storing. The two undated pages stand between the dated
  // ones, whereas a plain sort on last_modified would push them to one end.
  EXPECT_EQ(urls_in(list), (std::vector<std::string>{"https://new.example/", "https://null.example/",
                                                     "https://nodate.example/", "https://old.example/"}));
  // Comparing the dumped text checks the order of the members as well as their values. The tags
  // were given as "b, a" and come out sorted.
  EXPECT_EQ(list["sites"][3].dump(), nlohmann::ordered_json({{"url", "https://old.example/"},
                                                             {"title", "Old"},
                                                             {"note", "first"},
                                                             {"tags", {"a", "b"}},
                                                             {"last_modified", "2024-01-01T00:00:00"}})
                                         .dump());
  // Pages without a time stamp are listed with "".
  EXPECT_EQ(list["sites"][1]["last_modified"], "");
  EXPECT_EQ(list["sites"][2]["last_modified"], "");
  EXPECT_EQ(list["sites"][1]["tags"], nlohmann::ordered_json::array());
  std::vector<std::string> all = list["all_urls"];
  // Sorted before comparing, so this test does not fix any order for all_urls.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"https://new.example/", "https://nodate.example/",
                                           "https://null.example/", "https://old.example/"}));
}

TEST_F(SitesTest, SinceSelectsLaterPagesComparedAsTextWithoutAllUrls) {
  storage::set_setting("sharing_enabled", "1");
  add_page("https://a.example/", "A", "2024-01-01T00:00:00");
  add_page("https://b.example/", "B", "2024-02-01T00:00:00");
  add_page("https://none.example/", "None", "");
  add_page("https://c.example/", "C", "2024-03-01T00:00:00");
  struct Case {
    std::string since;
    std::vector<std::string> urls;
  };
  // As text, "2024" is a prefix of the stored times and sorts before them, so it selects all three
  // dated pages. The undated page, with "", sorts below every mark here and is not listed.
  for (const auto& c : {Case{"2024-01-15T00:00:00", {"https://c.example/", "https://b.example/"}},
                        Case{"  2024-02-01T00:00:00\t", {"https://c.example/"}},  // trimmed; strictly later
                        Case{"2024-12-31T23:59:59", {}},
                        Case{"2024", {"https://c.example/", "https://b.example/", "https://a.example/"}}}) {
    SCOPED_TRACE("since=" + c.since);
    nlohmann::json list = json_of(handle_api_sites(since(c.since)));
    EXPECT_EQ(urls_in(list), c.urls);
    EXPECT_FALSE(list.contains("all_urls"));
    EXPECT_TRUE(list["sites"].is_array());
  }
  // Blanks only, or empty, count as no mark at all: the full list.
  for (const char* blank : {"", "   ", " \t "}) {
    nlohmann::json list = json_of(handle_api_sites(since(blank)));
    // Four, as the undated page is back once no mark applies.
    EXPECT_EQ(list["sites"].size(), 4u) << '"' << blank << '"';
    EXPECT_EQ(list["all_urls"].size(), 4u);
  }
}

TEST_F(SitesTest, DispatcherRoutesTheListWithItsHeadersAndNoPagePolicy) {
  storage::set_setting("sharing_enabled", "1");
  RequestData d;
  d.method = "GET";
  d.path = "/api/sites";
  d.query = since("2000-01-01T00:00:00");
  ResponseData r = dispatch_request(d);
  EXPECT_EQ(r.status, 200);
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) names.push_back(name);
  // The whole list is compared in order: the handler's own header, then those added on the way
  // out. A Content-Security-Policy, or any other extra header, would fail here.
  EXPECT_EQ(names, (std::vector<std::string>{"Access-Control-Allow-Origin", "Set-Cookie", "X-Frame-Options",
                                             "X-Content-Type-Options"}));
  // The missing member shows that the since value in the query reached the handler.
  EXPECT_FALSE(json_of(r).contains("all_urls"));
}

}  // namespace
}  // namespace wrenlet::web
