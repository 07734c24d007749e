/*
 * Runs the read queries for pages against a real SQLite file and compares what they return with
 * lists written out by hand. The fixture sets up the store and holds one connection, and the tests
 * insert and query through it, so new rows are visible without a commit. Most checks reduce the
 * result to its addresses in order, which tests membership and sorting at once. Expected orders
 * rest on the saved time first and the id second, so the sequence of inserts in a test matters.
 */
#include "storage/page_queries.h"

#include <gtest/gtest.h>

#include "storage/db.h"
#include "storage/tags.h"
#include "support/temp_home.h"

namespace wrenlet::storage {
namespace {

// gtest builds a new fixture object for each test, so the exact counts below start from a store
// with no pages of another test.
class PageQueriesTest : public ::testing::Test {
 protected:
  // The home member is already constructed when this runs, so init_db works on the test's own
  // directory. The connection is taken only after the tables exist.
  void SetUp() override {
    init_db();
    db_ = std::make_unique<Db>(get_db());
  }
  // Every row gets the same last_modified, so newest-first lists of these pages are decided by the
  // id alone: the page added last comes first. Title and note are built from the address so that a
  // test can predict them.
  std::int64_t add_page(const std::string& url, const std::string& tags = "") {
    db().execute("INSERT INTO pages (url, title, note, summary, last_modified) VALUES (?, ?, ?, ?, ?)",
                 {url, "title of " + url, "note of " + url, "summary", "2024-01-02T03:04:05"});
    // Read before the tags are set, because a further insert on this connection would change what
    // last_insert_rowid returns.
    const std::int64_t id = db().last_insert_rowid();
    if (!tags.empty()) _set_page_tags(id, tags, db());
    return id;
  }
  static std::vector<std::string> urls(const std::vector<ListedPage>& pages) {
    std::vector<std::string> out;
    for (const auto& p : pages) out.push_back(p.url);
    return out;
  }
  Connection& db() { return **db_; }

  // Declared before db_, so it is destroyed after it: the connection is given up while its
  // directory still exists.
  wrenlet::testing::TempHome home;
  std::unique_ptr<Db> db_;
};

// Screens of the list: newest first, cut by limit and offset, each page with its tags in byte order.
TEST_F(PageQueriesTest, ListingIsNewestFirstByScreenWithTags) {
  // Only page 4 has tags, given unsorted and with a capital; they are expected back as apple, b,
  // zebra.
  for (int i = 1; i <= 5; ++i) add_page("https://p.example/" + std::to_string(i), i == 4 ? "zebra, Apple, b" : "");
  EXPECT_EQ(count_pages(db()), 5);
  const auto first = list_pages(db(), {}, PageOrder::kNewest, 2, 0);
  EXPECT_EQ(urls(first), (std::vector<std::string>{"https://p.example/5", "https://p.example/4"}));
  EXPECT_EQ(first[1].tags, (std::vector<std::string>{"apple", "b", "zebra"}));
  EXPECT_EQ(first[1].title, "title of https://p.example/4");
  EXPECT_EQ(first[1].note, "note of https://p.example/4");
  // Offset 4 of five rows leaves one although the limit is 2, and an offset past the end gives an
  // empty list, not an error.
  EXPECT_EQ(urls(list_pages(db(), {}, PageOrder::kNewest, 2, 4)), (std::vector<std::string>{"https://p.example/1"}));
  EXPECT_TRUE(list_pages(db(), {}, PageOrder::kNewest, 2, 6).empty());
}

// The library's filter: every word must be in the title or the address, without regard to ASCII
// case; LIKE's own characters and SQL-looking text match only themselves.
TEST_F(PageQueriesTest, FilterByWordsInTitleOrAddress) {
  // Every note contains "garden", so a filter that also searched notes would return all six rows
  // for that word instead of two.
  auto page = [&](const std::string& url, const std::string& title) {
    db().execute("INSERT INTO pages (url, title, note) VALUES (?, ?, 'a note with garden')", {url, title});
  };
  page("https://garden.example/compost", "Compost Heaps");
  page("https://tools.example/spade", "The GARDEN spade");
  page("https://x.example/100%25", "100% sure");
  page("https://x.example/a_b", "snake_case and back\\slash");
  page("https://x.example/axb", "axb");
  page("https://x.example/quote", "it's 'quoted'");
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> urls;  // newest first
  };
  // "garden" finds the first page by its address and the second by its title; adding "compost"
  // leaves only the first. A "%" taken as a wildcard would match six rows, not one.
  const Case cases[] = {
      {{"garden"}, {"https://tools.example/spade", "https://garden.example/compost"}},
      {{"GARDEN", "compost"}, {"https://garden.example/compost"}},
      {{"garden", "nothing"}, {}},
      {{"note"}, {}},  // the note is not searched
      {{"%"}, {"https://x.example/100%25"}},
      {{"a_b"}, {"https://x.example/a_b"}},  // _ is no wildcard: "axb" does not match
      {{"_"}, {"https://x.example/a_b"}},
      {{"\\"}, {"https://x.example/a_b"}},
      {{"'quoted'"}, {"https://x.example/quote"}},
      {{"' OR 1=1 --"}, {}},
      {{"%' OR '1'='1"}, {}},
  };
  for (const auto& c : cases) {
    // The limit of 50 is above the six rows, so it never cuts a result, and the count must agree
    // with the list for the same words.
    EXPECT_EQ(urls(list_pages(db(), c.words, PageOrder::kNewest, 50, 0)), c.urls) << c.words[0];
    EXPECT_EQ(count_pages(db(), c.words), static_cast<std::int64_t>(c.urls.size())) << c.words[0];
  }
  EXPECT_EQ(count_pages(db(), {}), 6);
  EXPECT_EQ(count_pages(db()), 6) << "nothing was changed by the hostile words";
}

// The three orders, ties broken by id, and screens that neither overlap nor leave a page out.
TEST_F(PageQueriesTest, OrdersAndScreens) {
  auto page = [&](const std::string& url, const std::string& title, const std::string& saved) {
    db().execute("INSERT INTO pages (url, title, last_modified) VALUES (?, ?, ?)", {url, title, saved});
  };
  page("https://a.example/", "banana", "2024-03-01T10:00:00");
  page("https://b.example/", "Apple", "2025-01-01T00:00:00");
  page("https://c.example/", "cherry", "2024-03-01T10:00:00");  // saved in the same second as a
  page("https://d.example/", "apple", "2023-12-31T23:59:59");
  // Pages a and c share one time. Newest first puts c, with the higher id, ahead of a; oldest
  // first turns that round.
  const std::vector<std::string> newest = {"https://b.example/", "https://c.example/", "https://a.example/",
                                           "https://d.example/"};
  const std::vector<std::string> oldest = {"https://d.example/", "https://a.example/", "https://c.example/",
                                           "https://b.example/"};
  // "Apple" and "apple" are equal when case is ignored, so the lower id, b, comes first.
  const std::vector<std::string> by_title = {"https://b.example/", "https://d.example/", "https://a.example/",
                                             "https://c.example/"};
  for (const auto& [order, expected] : {std::pair{PageOrder::kNewest, newest}, std::pair{PageOrder::kOldest, oldest},
                                        std::pair{PageOrder::kTitle, by_title}}) {
    EXPECT_EQ(urls(list_pages(db(), {}, order, 10, 0)), expected);
    auto screens = urls(list_pages(db(), {}, order, 3, 0));
    // Four rows in screens of three: offset 0 gives three and offset 3 the last one. Joined they
    // must equal the full list, so a row repeated or lost at the cut would show.
    for (const auto& url : urls(list_pages(db(), {}, order, 3, 3))) screens.push_back(url);
    EXPECT_EQ(screens, expected);
  }
  EXPECT_EQ(list_pages(db(), {}, PageOrder::kNewest, 1, 0).at(0).saved, "2025-01-01T00:00:00");
}

// A tag's pages are those carrying exactly that name; tags no page carries are not listed.
TEST_F(PageQueriesTest, TagListingAndCounts) {
  const auto a = add_page("https://a.example/", "garden, mesh");
  add_page("https://b.example/", "garden");
  add_page("https://c.example/", "gardens");
  _set_page_tags(a, "garden", db());  // "mesh" is left an orphan
  // Three pages have a tag beginning with "garden"; a match by prefix would count 3 here.
  EXPECT_EQ(count_pages_with_tag(db(), "garden"), 2);
  EXPECT_EQ(urls(list_pages_with_tag(db(), "garden", 10, 0)),
            (std::vector<std::string>{"https://b.example/", "https://a.example/"}));
  EXPECT_EQ(urls(list_pages_with_tag(db(), "garden", 1, 1)), (std::vector<std::string>{"https://a.example/"}));
  EXPECT_EQ(count_pages_with_tag(db(), "mesh"), 0);
  const auto tags = tags_in_use(db());
  // Stops the test on a wrong size, since the lines below index both entries.
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ((std::pair{tags[0].name, tags[0].pages}), (std::pair<std::string, std::int64_t>{"garden", 2}));
  EXPECT_EQ((std::pair{tags[1].name, tags[1].pages}), (std::pair<std::string, std::int64_t>{"gardens", 1}));
  EXPECT_EQ(count_tags_in_use(db()), 2);
}

// The store holds a single page, so id + 1 names no row and the lookup must come back empty.
TEST_F(PageQueriesTest, LookupById) {
  const auto id = add_page("https://a.example/");
  const auto page = find_page(db(), id);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->url, "https://a.example/");
  EXPECT_EQ(page->summary, "summary");
  EXPECT_FALSE(find_page(db(), id + 1));
}

// The export rows come in id order; only the bookmark rows carry tags and the date.
TEST_F(PageQueriesTest, ExportRowsInIdOrder) {
  add_page("https://b.example/", "z, a");
  add_page("https://a.example/");
  std::vector<ExportRow> plain, tagged;
  for_each_page(db(), [&](const ExportRow& row) { plain.push_back(row); });
  for_each_page_with_tags(db(), [&](const ExportRow& row) { tagged.push_back(row); });
  ASSERT_EQ(plain.size(), 2u);
  ASSERT_EQ(tagged.size(), 2u);
  // Page b was inserted first and so has the lower id; sorting by address would put a first.
  EXPECT_EQ(plain[0].url, "https://b.example/");
  EXPECT_EQ(plain[0].tags, "");
  // The tags "z, a" come back sorted and joined by a comma without a space. The untagged page must
  // still be among the rows, with empty text for its tags.
  EXPECT_EQ(tagged[0].tags, "a,z");
  EXPECT_EQ(tagged[0].last_modified, "2024-01-02T03:04:05");
  EXPECT_EQ(tagged[1].url, "https://a.example/");
  EXPECT_EQ(tagged[1].tags, "");
}

}  // namespace
}  // namespace wrenlet::storage
