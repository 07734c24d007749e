// A whole search as the search page asks for it: the shown page of the ranking with its rows and
// tags, the totals, and trusted links that leave out only what is shown.
#include <gtest/gtest.h>

#include "search/saved_pages.h"
#include "search/search.h"
#include "storage/tags.h"

namespace wrenlet::search {
namespace {

class SearchRun : public wrenlet::testing::SavedPages {};

TEST_F(SearchRun, EmptyTextOnlyCountsThePages) {
  add("https://a.example/", "Compost");
  for (const char* text : {"", " \t "}) {
    const Results r = run({.text = text, .page = 3});
    EXPECT_EQ(r.text, "") << '"' << text << '"';
    EXPECT_EQ(r.pages_indexed, 1);
    EXPECT_EQ(r.total, 0);
    EXPECT_TRUE(r.own.empty() && r.trusted.empty() && r.friends.empty());
  }
}

TEST_F(SearchRun, ShownPageOfTheRankingWithRowsTagsAndTrustedLinks) {
  // Page i's title says "compost" 5 - i times: the ranking is p0, p1, ..., p4.
  std::vector<long long> ids;
  for (int i = 0; i < 5; ++i) {
    std::string title;
    for (int n = i; n < 5; ++n) title += "compost ";
    ids.push_back(add("https://p" + std::to_string(i) + ".example/", title, "", "note " + std::to_string(i),
                      "summary " + std::to_string(i)));
  }
  {
    auto db = storage::get_db();
    storage::_set_page_tags(ids[2], "garden, soil", *db);
    db->commit();
  }
  long long source = add("https://src.example/", "Source", "nothing to find");
  link(source, "https://p2.example/", "compost on a shown page");
  link(source, "https://p0.example/", "compost on a page not shown");

  const Results r = run({.text = "  compost ", .page = 2, .per_page = 2});
  EXPECT_EQ(r.text, "compost");
  EXPECT_EQ(r.pages_indexed, 6);
  EXPECT_EQ(r.total, 5);
  EXPECT_EQ(r.page, 2);
  EXPECT_EQ(r.per_page, 2);
  ASSERT_EQ(r.own.size(), 2u);
  EXPECT_EQ(r.own[0].id, ids[2]);
  EXPECT_EQ(r.own[0].url, "https://p2.example/");
  EXPECT_EQ(r.own[0].note, "note 2");
  EXPECT_EQ(r.own[0].summary, "summary 2");
  EXPECT_EQ(r.own[0].tags, (std::vector<std::string>{"garden", "soil"}));
  EXPECT_EQ(r.own[1].id, ids[3]);
  EXPECT_TRUE(r.own[1].tags.empty());
  // Only the shown results are left out of the trusted links.
  ASSERT_EQ(r.trusted.size(), 1u);
  EXPECT_EQ(r.trusted[0].url, "https://p0.example/");
  EXPECT_EQ(r.trusted[0].source_title, "Source");

  const Results beyond = run({.text = "compost", .page = 4, .per_page = 2});
  EXPECT_EQ(beyond.total, 5);
  EXPECT_TRUE(beyond.own.empty());
  EXPECT_EQ(beyond.trusted.size(), 2u);
}

}  // namespace
}  // namespace wrenlet::search
