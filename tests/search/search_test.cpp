// A whole search as the search page asks for it: the shown page of the ranking with its rows and
// tags, the totals, and trusted links that leave out only what is shown.
#include <gtest/gtest.h>

#include <algorithm>

#include "search/saved_pages.h"
#include "search/search.h"
#include "storage/db.h"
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

TEST_F(SearchRun, EveryShownPageKeepsItsOwnTagsAndExcerpt) {
  // Ranked p0, p1, p2 by the title; each body names its own page. p1 has no tags.
  std::vector<long long> ids;
  for (int i = 0; i < 3; ++i) {
    std::string title;
    for (int n = i; n < 3; ++n) title += "compost ";
    ids.push_back(add("https://p" + std::to_string(i) + ".example/", title,
                      "the compost heap of page " + std::to_string(i)));
  }
  {
    auto db = storage::get_db();
    storage::_set_page_tags(ids[0], "worms, garden", *db);
    storage::_set_page_tags(ids[2], "soil, autumn, garden", *db);
    db->commit();
  }
  const Results r = run({.text = "compost"});
  ASSERT_EQ(r.own.size(), 3u);
  const std::vector<std::vector<std::string>> tags{{"garden", "worms"}, {}, {"autumn", "garden", "soil"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.own[i].id, ids[i]);
    EXPECT_EQ(r.own[i].tags, tags[i]) << i;
    std::string shown;
    for (const auto& piece : r.own[i].excerpt) shown += piece.text;
    EXPECT_NE(shown.find("page " + std::to_string(i)), std::string::npos) << shown;
  }
}

std::vector<std::int64_t> ids_of(const Results& r) {
  std::vector<std::int64_t> ids;
  for (const auto& page : r.own) ids.push_back(page.id);
  return ids;
}

// The ids of r's shown pages in increasing order, where the ranking among them is beside the point.
std::vector<std::int64_t> id_set(const Results& r) {
  auto ids = ids_of(r);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Pages holding every word come first in their own order; pages holding some follow, ranked by
// the words they hold, none twice; a one-word query has no second tier.
TEST_F(SearchRun, PagesWithSomeWordsFollowThoseWithAll) {
  const long long both_body = add("https://a.example/", "Notes", "compost tea brewing");
  const long long compost_title = add("https://b.example/", "Compost", "a heap");
  const long long tea = add("https://c.example/", "Other", "tea");
  const long long both_title = add("https://d.example/", "Compost tea", "");
  add("https://e.example/", "Nothing", "unrelated");

  const Results r = run({.text = "compost tea"});
  EXPECT_EQ(ids_of(r), (std::vector<std::int64_t>{both_title, both_body, compost_title, tea}));
  EXPECT_EQ(r.total, 4);
  EXPECT_EQ(r.partial_from, 2);
  EXPECT_FALSE(r.fused);
  for (std::size_t i = 0; i < r.own.size(); ++i) EXPECT_EQ(r.own[i].partial, i >= 2) << i;

  const Results one = run({.text = "compost"});
  EXPECT_EQ(one.total, 3);
  EXPECT_EQ(one.partial_from, -1);
  for (const auto& page : one.own) EXPECT_FALSE(page.partial);
  const Results all = run({.text = "compost heap"});
  EXPECT_EQ(all.own.front().id, compost_title);
  EXPECT_EQ(all.partial_from, 1) << "the other compost pages follow";

  // The excerpt of a partial match marks the word it holds.
  ASSERT_EQ(r.own.size(), 4u);
  EXPECT_EQ(r.own[3].excerpt, (Excerpt{{"tea", true}}));
}

// Exclusions hold in both tiers; a phrase stays required in the second.
TEST_F(SearchRun, ExclusionsAndPhrasesHoldInBothTiers) {
  const long long all_peat = add("https://a.example/", "Compost tea", "with peat");
  const long long all = add("https://b.example/", "Compost tea", "");
  const long long some_peat = add("https://c.example/", "Compost", "peat");
  const long long some = add("https://d.example/", "Tea", "");
  (void)all_peat, (void)some_peat;
  EXPECT_EQ(ids_of(run({.text = "compost tea -peat"})), (std::vector<std::int64_t>{all, some}));
  const long long phrase = add("https://e.example/", "Bone meal", "and tea");
  add("https://f.example/", "Meal bone", "and tea");
  EXPECT_EQ(ids_of(run({.text = "\"bone meal\" tea compost"})), (std::vector<std::int64_t>{phrase}));
}

// Tags and sites narrow both tiers; a query of filters alone lists their pages, newest first.
TEST_F(SearchRun, TagAndSiteFilters) {
  const long long root = add("https://example.org/a", "Compost tea", "the garden compost");
  const long long sub = add("https://blog.example.org/b", "Compost", "");
  const long long lookalike = add("https://badexample.org/c", "Compost tea", "");
  const long long borrowed = add("https://example.org.evil.com/d", "Compost tea", "");
  const long long mirrored = add("https://mirror.net/https://example.org/e", "Compost tea", "");
  {
    auto db = storage::get_db();
    storage::_set_page_tags(root, "Garden", *db);
    storage::_set_page_tags(sub, "garden, soil", *db);
    storage::_set_page_tags(lookalike, "garden", *db);
    db->execute("UPDATE pages SET last_modified = '2020-01-0' || id");
    db->commit();
  }
  (void)borrowed, (void)mirrored;
  EXPECT_EQ(ids_of(run({.text = "compost tea site:example.org"})), (std::vector<std::int64_t>{root, sub}));
  EXPECT_EQ(ids_of(run({.text = "compost site:blog.example.org"})), (std::vector<std::int64_t>{sub}));
  const Results tagged = run({.text = "compost tea #garden"});
  EXPECT_EQ(id_set(tagged), (std::vector<std::int64_t>{root, sub, lookalike}));
  EXPECT_EQ(tagged.partial_from, 2) << "sub holds compost only";
  for (const auto& page : tagged.own) {
    if (page.id == root) EXPECT_EQ(page.excerpt, (Excerpt{{"the garden ", false}, {"compost", true}})) << "a tag is not marked";
  }
  EXPECT_EQ(ids_of(run({.text = "compost tag:SOIL"})), (std::vector<std::int64_t>{sub}));
  EXPECT_EQ(ids_of(run({.text = "#garden #soil"})), (std::vector<std::int64_t>{sub}));
  EXPECT_EQ(ids_of(run({.text = "#garden"})), (std::vector<std::int64_t>{lookalike, sub, root})) << "newest first";
  EXPECT_EQ(ids_of(run({.text = "site:example.org"})), (std::vector<std::int64_t>{sub, root}));
  EXPECT_EQ(ids_of(run({.text = "#garden -tea"})), (std::vector<std::int64_t>{sub}));
  EXPECT_TRUE(run({.text = "#nosuchtag"}).own.empty());
  EXPECT_TRUE(run({.text = "-tea"}).own.empty()) << "an exclusion alone keeps nothing to search";
  EXPECT_EQ(run({.text = "site:example.org' OR 1=1 --"}).total, 0) << "a host is a value, never SQL";
}

}  // namespace
}  // namespace wrenlet::search
