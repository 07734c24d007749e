// The search page as the owner sees it: the form and count, ranking and paging, escaping, and
// the trusted-sites and friends' sections under the results.
#include <gtest/gtest.h>

#include <thread>

#include "search/saved_pages.h"
#include "storage/db.h"
#include "storage/settings.h"
#include "storage/tags.h"
#include "text/unicode.h"
#include "web/handlers.h"

namespace wrenlet::web {
namespace {

// Each test stores its pages through the base class's add and link, then asks for the page of
// results and looks for literal pieces of its HTML. Attribute order, spacing and entity spelling
// are therefore part of what is checked, and a change to the markup has to be made here too.
class SearchTest : public wrenlet::testing::SavedPages {
 protected:
  // An empty q or p is left out of the query instead of being sent blank, so search("") asks for
  // the bare home page and search(q) names no page number. The status is checked with EXPECT
  // because gtest's ASSERT macros only work in functions returning void.
  std::string search(const std::string& q, const std::string& p = "") {
    FormFields query;
    if (!q.empty()) query["q"] = {q};
    if (!p.empty()) query["p"] = {p};
    auto r = handle_search(query);
    EXPECT_EQ(r.status, 200);
    return r.body;
  }
  // The search resumes one byte after each hit, so overlapping hits would each count: "aa" is
  // found twice in "aaa". The needles used below cannot overlap themselves.
  static int count(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
  }
};

TEST_F(SearchTest, EmptyQueryShowsTheFormAndCountOnly) {
  add("https://a.example/", "Alpha");
  // Two blanks are not an empty string, so q is really sent here and the handler has to treat it
  // as no query: form and count, but neither results nor the "No results" line.
  auto page = search("  ");
  EXPECT_NE(page.find("placeholder=\"search your index\""), std::string::npos);
  EXPECT_NE(page.find("<p class=\"meta\">1 pages indexed \xC2\xB7 <a href=\"/add\">+ add url</a> \xC2\xB7 "
                      "<a href=\"/search/help\" class=\"search-help\">search help</a></p>"),
            std::string::npos);
  EXPECT_EQ(page.find("No results"), std::string::npos);
  EXPECT_EQ(page.find("class=\"result\""), std::string::npos);
}

// The count is kept between page views; every kind of writer still changes it at once.
TEST_F(SearchTest, PageCountFollowsEveryWriteAtOnce) {
  // Reads the number out of the meta line: the opening tag is 16 characters long, and the digits
  // run from there to the next space, so "1 pages indexed" gives "1".
  auto shown = [this] {
    auto page = search("");
    auto at = page.find("<p class=\"meta\">");
    return page.substr(at + 16, page.find(' ', at + 16) - at - 16);
  };
  EXPECT_EQ(shown(), "0");
  add("https://a.example/", "Alpha");
  EXPECT_EQ(shown(), "1");
  // This write comes from another thread, and join makes sure it has finished before the count is
  // read again.
  std::thread([this] { add("https://b.example/", "Beta"); }).join();
  EXPECT_EQ(shown(), "2");
  {
    // A connection opened directly on the same database file, apart from the one the page uses.
    // Its delete must stay out of the count until commit, so a kept count may neither change early
    // nor miss the commit.
    storage::Connection other(storage::database_path(), 1000, true);
    other.execute("DELETE FROM pages WHERE url = 'https://a.example/'");
    EXPECT_EQ(shown(), "2") << "not yet committed";
    other.commit();
  }
  EXPECT_EQ(shown(), "1");
}

TEST_F(SearchTest, RanksTitlesAboveBodiesAndEscapesEverything) {
  // The page matching in its body is stored first, so plain insertion order would put it on top
  // and fail the ranking check below.
  add("https://body.example/", "Other", "about compost heaps");
  long long hostile = add("https://title.example/", "Compost <script>alert(1)</script>", "", "my \"note\" & <b>",
                          "sum <i>mary</i>");
  {
    // The tags are one comma-separated string, making two tags here, "a&b" and "c#d?e". They must
    // be committed before the search, and the braces give up the handle by then.
    auto db = storage::get_db();
    storage::_set_page_tags(hostile, "a&b, c#d?e", *db);
    db->commit();
  }
  auto page = search("compost");
  auto first = page.find("https://title.example/");
  auto second = page.find("https://body.example/");
  // Both positions must be real before they are compared: npos is the largest value, so a missing
  // second page would otherwise pass as ranked below the first.
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second) << "the title weighs more than the body";
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("Compost &lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"note\"><em>my &quot;note&quot; &amp; &lt;b&gt;</em></div>"), std::string::npos);
  EXPECT_NE(page.find("<br>sum &lt;i&gt;mary&lt;/i&gt;"), std::string::npos);
  // One tag is written in two encodings: "a&b" becomes a%26b inside the address and a&amp;b in the
  // visible text. In the second tag, # and ? would otherwise start a fragment or a query string.
  EXPECT_NE(page.find("<a href=\"/tags/a%26b\" class=\"tag\">[a&amp;b]</a> <a href=\"/tags/c%23d%3Fe\" class=\"tag\">"),
            std::string::npos)
      << "tag links percent-encode what a URL would read as syntax";
}

// The box takes the keys at once on the home page only; it is labelled for screen readers.
TEST_F(SearchTest, TheBoxIsFocusedOnTheHomePageOnly) {
  add("https://a.example/", "Alpha");
  // Stops just after the opening quote of value, so each check can append its own query and the
  // rest of the tag. The closing bracket right after size="40" on the results page shows that no
  // further attribute follows.
  const std::string box = "<input type=\"search\" id=\"q\" aria-label=\"search\" name=\"q\" value=\"";
  const auto home = search("");
  EXPECT_NE(home.find(box + "\" placeholder=\"search your index\" size=\"40\" autofocus>"), std::string::npos) << home;
  const auto results = search("alpha");
  EXPECT_NE(results.find(box + "alpha\" placeholder=\"search your index\" size=\"40\">"), std::string::npos) << results;
  EXPECT_EQ(results.find("autofocus"), std::string::npos);
}

// The number of results in the whole ranking, above the list, on every page of it.
TEST_F(SearchTest, CountOfResultsAboveTheList) {
  // With ten results to a page, 23 matches fill two pages and leave three on the third. Asking for
  // the first and the third page shows that the number is the whole total and not the length of
  // the page.
  for (int i = 0; i < 23; ++i) add("https://p" + std::to_string(i) + ".example/", "Rust page " + std::to_string(i));
  add("https://one.example/", "Unique words");
  for (const char* p : {"", "3"}) {
    const auto page = search("rust", p);
    // This local hides the fixture's count function inside the loop.
    const auto count = page.find("<p class=\"result-count\">23 results</p>");
    ASSERT_NE(count, std::string::npos) << p;
    EXPECT_LT(count, page.find("class=\"result\"")) << p;
  }
  EXPECT_NE(search("unique").find("<p class=\"result-count\">1 result</p>"), std::string::npos);
  const auto none = search("nothing");
  EXPECT_EQ(none.find("result-count"), std::string::npos) << "no count beside \"No results\"";
  EXPECT_NE(none.find("No results in your index."), std::string::npos);
}

// The excerpt is text from the page with the matched words in <mark>: markup in the saved text
// is shown as text. A page with no saved text has no excerpt.
TEST_F(SearchTest, ExcerptMarksTheWordsAndEscapesThePagesText) {
  // The first page matches through its text and the second only through its title. Both are
  // results, but only the first has text to quote, hence the single excerpt counted at the end.
  add("https://h.example/", "Hostile", "<script>alert(1)</script> & compost <b>Composting</b>");
  add("https://e.example/", "Compost", "");
  const auto page = search("compost");
  // The mark elements are the only real tags within the excerpt; the saved script and b tags
  // around the words come out as entities. The longer word "Composting" is marked whole, not just
  // its first seven letters.
  EXPECT_NE(page.find("<p class=\"excerpt\">&lt;script&gt;alert(1)&lt;/script&gt; &amp; <mark>compost</mark> "
                      "&lt;b&gt;<mark>Composting</mark>&lt;/b&gt;</p>"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_EQ(count(page, "<p class=\"excerpt\">"), 1);
}

TEST_F(SearchTest, StopwordsPrefixesAndInvalidExpressions) {
  add("https://g.example/", "Gardening tools");
  // "the" is dropped and "gard", still the last word typed, matches the start of "Gardening". In
  // the next query the dropped word is the last one, so "gard" must match as a whole word and
  // finds nothing.
  EXPECT_NE(search("the gard").find("https://g.example/"), std::string::npos) << "last word is a prefix";
  EXPECT_EQ(search("gard the").find("https://g.example/"), std::string::npos) << "no prefix once the last word is dropped";
  // A query made only of stopwords leaves nothing to look for, and that must give no results
  // rather than the whole index.
  EXPECT_NE(search("the of and").find("No results in your index."), std::string::npos);
  EXPECT_NE(search("readme.txt").find("No results in your index."), std::string::npos);
}

// Words copied from a page, punctuation and all, find it: each alone, and each with its
// neighbour (the second then the prefix phrase).
TEST_F(SearchTest, WordsAsTheyAppearOnThePageFindIt) {
  // The escapes are UTF-8 bytes for accented letters and a curly apostrophe. A hex escape takes in
  // every hex digit after it, so the letter following one must not be 0-9 or a-f; here it is a
  // blank, a "v" or a "t".
  const std::string body =
      "Run node.js on example.com with C# and F#: version 1.2.3, see section 5.2. Don't e-mail about wi-fi "
      "(really) or \"quoted\" snake_case +plus ^caret~tilde it's caf\xC3\xA9 na\xC3\xAFve don\xE2\x80\x99t "
      "user@host.example key:value a/b 50% x*y";
  add("https://words.example/", "Word soup", body);
  // Holds "node", "section", "mail" and "version" as loose words, so a query such as "node.js" or
  // "e-mail" that fell apart into separate words could bring this page up as a full match.
  add("https://other.example/", "Other page", "node and section and mail and version");
  // The upper-case spelling with an accented capital needs case folding beyond ASCII. "wi-f" and
  // "node.j" are cut short on purpose: the prefix rule has to work on the last piece of a word
  // with punctuation inside.
  const std::vector<std::string> queries = {
      "node.js", "example.com", "C#", "1.2.3", "section 5.2", "don't", "e-mail", "wi-fi", "Don't e-mail",
      "F#:", "5.2.", "(really)", "\"quoted\"", "snake_case", "+plus", "^caret~tilde", "it's", "caf\xC3\xA9",
      "NA\xC3\x8FVE", "don\xE2\x80\x99t", "user@host.example", "key:value", "a/b", "50%", "x*y", "wi-f", "node.j"};
  for (const auto& q : queries) {
    // When the heading for partial matches is absent, find gives npos and substr returns the whole
    // page, so the other page may then appear nowhere on it.
    auto page = search(q);
    EXPECT_NE(page.find("https://words.example/"), std::string::npos) << q;
    // The other page holds some of the words of "section 5.2": it may follow as a partial match,
    // never among the pages holding every word.
    EXPECT_EQ(page.substr(0, page.find("pages with some of your words")).find("https://other.example/"),
              std::string::npos)
        << q << ": the words stay together";
  }
  auto words = text::unicode_split(body);
  // Written as i + 1 < size and not i < size - 1, because the size is unsigned and the subtraction
  // would wrap round for an empty list.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    std::string pair = words[i] + " " + words[i + 1];
    EXPECT_NE(search(pair).find("https://words.example/"), std::string::npos) << pair;
  }
}

// Pages holding only some of the words follow those holding every word, under their own
// heading: before the first of them, and atop each later page of results, never otherwise.
TEST_F(SearchTest, PartialMatchesFollowUnderTheirHeading) {
  const std::string heading = "<h2 class=\"partial\">pages with some of your words</h2>";
  // Twelve pages hold both words and twelve hold only "compost", 24 in all. Page one takes ten
  // full matches, page two the last two and eight partial ones, and page three the remaining four
  // partial ones.
  for (int i = 0; i < 12; ++i) add("https://all" + std::to_string(i) + ".example/", "Compost tea " + std::to_string(i));
  for (int i = 0; i < 12; ++i) add("https://some" + std::to_string(i) + ".example/", "Compost heap " + std::to_string(i));
  const auto first = search("compost tea");
  EXPECT_EQ(first.find(heading), std::string::npos) << "ten pages of every word fill the first page";
  EXPECT_NE(first.find("<p class=\"result-count\">24 results</p>"), std::string::npos);
  const auto second = search("compost tea", "2");
  const auto at = second.find(heading);
  ASSERT_NE(at, std::string::npos) << second;
  EXPECT_EQ(count(second, heading), 1);
  // Cutting the page at the heading lets each side be counted by itself: two full matches before
  // it and eight partial ones after it.
  EXPECT_EQ(count(second.substr(0, at), "class=\"result\""), 2) << "the last two pages holding every word";
  EXPECT_EQ(second.substr(0, at).find("https://some"), std::string::npos);
  EXPECT_EQ(count(second.substr(at), "class=\"result\""), 8);
  const auto third = search("compost tea", "3");
  // If the heading were missing, its position would be npos, which is below nothing, so this one
  // comparison also proves that the heading is there.
  EXPECT_LT(third.find(heading), third.find("class=\"result\"")) << "a page of partial matches says so on top";
  EXPECT_EQ(search("compost").find(heading), std::string::npos) << "one word: every page holds it";
  EXPECT_EQ(search("compost heap").find(heading), std::string::npos) << "heap pages fill the first page";
}

TEST_F(SearchTest, HelpPageListsTheSyntax) {
  auto r = handle_search_help();
  EXPECT_EQ(r.status, 200);
  // The double quotes of the phrase example are expected as plain characters inside the code
  // element, not as &quot;.
  for (const char* form : {"\"exact phrase\"", "-word", "#tag", "tag:name", "site:example.org"}) {
    EXPECT_NE(r.body.find(std::string("<code>") + form + "</code>"), std::string::npos) << form;
  }
}

TEST_F(SearchTest, PagesOfTenWithNavigation) {
  // The lone "c" in every title is there for the last check, where the query "c++&#% rust" must
  // match more than ten pages to get a next link at all.
  for (int i = 0; i < 25; ++i) add("https://p" + std::to_string(i) + ".example/", "Rust c page " + std::to_string(i));
  auto first = search("rust");
  EXPECT_EQ(count(first, "class=\"result\""), 10);
  EXPECT_NE(first.find("page 1 of 3 | <a href=\"/?q=rust&p=2\">next &raquo;</a>"), std::string::npos);
  auto second = search("rust", "2");
  EXPECT_EQ(count(second, "class=\"result\""), 10);
  EXPECT_NE(second.find("<a href=\"/?q=rust&p=1\">&laquo; prev</a> | page 2 of 3"), std::string::npos);
  EXPECT_EQ(count(search("rust", "3"), "class=\"result\""), 5);
  // A page number past the end is neither refused nor moved back to the last page: the list is
  // empty and the line still says page 9 of 3. A p that is no number shows a full page of ten.
  auto beyond = search("rust", "9");
  EXPECT_NE(beyond.find("No results in your index."), std::string::npos);
  EXPECT_NE(beyond.find("page 9 of 3"), std::string::npos);
  EXPECT_EQ(count(search("rust", "abc"), "class=\"result\""), 10);
  // A plus sign left bare in the address would be read back as a blank, and a bare & would end the
  // value of q, so both are encoded while the & before p stays as it is.
  EXPECT_NE(search("c++&#% rust").find("<a href=\"/?q=c%2B%2B%26%23%25%20rust&p=2\">"), std::string::npos)
      << "the navigation carries the query percent-encoded";
}

TEST_F(SearchTest, SemanticSettingsAreOffWhileAbsentAndRerankingCutsTheListToThirty) {
  for (int i = 0; i < 40; ++i) add("https://s" + std::to_string(i) + ".example/", "Mesh note " + std::to_string(i));
  auto db = storage::get_db();
  // The rows are deleted rather than set to "0", since a missing setting is the case under test.
  // Forty matches make four pages of ten, and a list cut to thirty makes three.
  db->execute("DELETE FROM settings WHERE key IN ('semantic_search', 'use_reranker')");
  db->commit();
  EXPECT_NE(search("mesh").find("page 1 of 4"), std::string::npos) << "absent: keywords only";
  storage::set_setting("semantic_search", "1");
  EXPECT_NE(search("mesh").find("page 1 of 4"), std::string::npos) << "reranking absent: off";
  storage::set_setting("use_reranker", "1");
  EXPECT_NE(search("mesh").find("page 1 of 3"), std::string::npos) << "reranking on: at most 30";
}

TEST_F(SearchTest, TrustedSitesExcludeShownResultsRepeatsAndUnsafeAddresses) {
  // Neither the title nor the text of this page holds the query, so it serves purely as the source
  // of the links. Of the seven, the shown result, the repeated address, the link without a label
  // and "Go tools" drop out, which leaves the three counted below.
  long long src = add("https://src.example/", "Source <page>", "nothing here");
  long long shown = add("https://shown.example/", "Rust shown");
  link(src, "https://shown.example/", "Rust link to a shown result");
  link(src, "https://one.example/", "Learning Rust");
  link(src, "https://one.example/", "Rust again, same address");
  link(src, "https://www.two.example/x?utm_source=y", "rusty tools");
  link(src, "javascript:alert(1)", "Rust <b>script</b>");
  link(src, "https://nolabel.example/", nullptr);
  link(src, "https://other.example/", "Go tools");
  (void)shown;
  for (const char* q : {"rust", "ru"}) {  // trigram lookup and the scan for short words agree
    auto page = search(q);
    // Only the section's own HTML is searched, as shown.example rightly appears among the results
    // above it. Without the section, substr throws on npos and the test fails.
    auto trusted = page.substr(page.find("<details class=\"trusted\">"));
    EXPECT_NE(trusted.find("<summary>from your trusted sites (3)</summary>"), std::string::npos) << q;
    EXPECT_EQ(trusted.find("shown.example"), std::string::npos) << q;
    EXPECT_EQ(count(trusted, "one.example"), 1) << q;
    EXPECT_NE(trusted.find("<a href=\"https://two.example/x\" rel=\"noreferrer noopener\">rusty tools</a> "
                           "<small>\xE2\x80\x94 from Source &lt;page&gt;</small>"),
              std::string::npos)
        << q;
    // The label is still listed, but as escaped text straight after the li tag, with no link
    // around it.
    EXPECT_NE(trusted.find("<li>Rust &lt;b&gt;script&lt;/b&gt; <small>"), std::string::npos) << "plain text: " << q;
    EXPECT_EQ(trusted.find("javascript:"), std::string::npos) << q;
  }
}

TEST_F(SearchTest, TrustedSitesStopAtTwenty) {
  long long src = add("https://src.example/", "Source");
  // Links l0 to l29 all match, so the cut at twenty keeps l0 to l19, and l20 is the first one left
  // out.
  for (int i = 0; i < 30; ++i) link(src, "https://l" + std::to_string(i) + ".example/", "compost link " + std::to_string(i));
  auto page = search("compost");
  EXPECT_NE(page.find("from your trusted sites (20)"), std::string::npos);
  EXPECT_NE(page.find("l19.example"), std::string::npos) << "the first twenty in the store's order";
  EXPECT_EQ(page.find("l20.example"), std::string::npos);
}

TEST_F(SearchTest, TrustedSitesNameTheirOwnSourcePage) {
  long long first = add("https://a.example/", "Alpha source");
  long long second = add("https://b.example/", "Beta source");
  // The links are stored with their source pages alternating and out of page order, so a source
  // title paired by position would be wrong. For the repeated address the first label, "compost
  // heap", is the one kept.
  link(second, "https://x.example/", "compost heap");
  link(first, "https://y.example/", "compost bin");
  link(second, "https://x.example/", "compost heap again");
  for (const char* q : {"compost", "co"}) {
    auto page = search(q);
    auto trusted = page.substr(page.find("<details class=\"trusted\">"));
    EXPECT_NE(trusted.find("compost heap</a> <small>\xE2\x80\x94 from Beta source</small></li><li>"), std::string::npos) << q;
    EXPECT_NE(trusted.find("compost bin</a> <small>\xE2\x80\x94 from Alpha source</small></li></ul>"), std::string::npos) << q;
  }
}

TEST_F(SearchTest, SubscriptionMatchesGroupedByPeer) {
  auto db = storage::get_db();
  // The pages below refer to these rows as 1 and 2, which relies on the table being empty and
  // numbering from one. The third peer shares the name Ada but has no pages and must not alter
  // Ada's count.
  db->execute("INSERT INTO subscriptions (dest_hash, name) VALUES ('aa', 'Ada'), ('bb', ''), ('cc', 'Ada')");
  db->execute(
      "INSERT INTO remote_pages (subscription_id, url, title, note) VALUES "
      "(1, 'https://r1.example/', 'Compost guide', 'from <Ada>'), "
      "(2, 'vbscript:x', 'Compost trick', ''), "
      "(1, 'http://r3.example', 'Compost again', '')");
  db->commit();
  auto page = search("compost");
  // Ada's two pages are stored with the other peer's page between them, so a total of 2 shows that
  // they were gathered under one heading.
  EXPECT_NE(page.find("<details class=\"remote\" open><summary>from Ada (2)</summary>"), std::string::npos);
  EXPECT_NE(page.find("<summary>from unknown (1)</summary>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"https://r1.example/\" rel=\"noreferrer noopener\">Compost guide</a> \xE2\x80\x94 "
                      "<em>from &lt;Ada&gt;</em> <small>(https://r1.example/)</small>"),
            std::string::npos);
  // With an address that is not for the web, the title and the address are both shown, but as text
  // without a link.
  EXPECT_NE(page.find("<li>Compost trick <small>(vbscript:x)</small></li>"), std::string::npos);
  EXPECT_NE(page.find("(https://r3.example/)"), std::string::npos) << "shown in normal form";
}

}  // namespace
}  // namespace wrenlet::web
