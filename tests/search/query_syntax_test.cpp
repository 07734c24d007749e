// The search text read as a query: each form of the syntax, words that only look like syntax,
// quotes and FTS5's own characters kept inside strings, and the host test of site filters.
#include <gtest/gtest.h>

#include "search/keyword.h"
#include "search/query_syntax.h"
#include "search/saved_pages.h"

namespace wrenlet::search {
namespace {

using Strings = std::vector<std::string>;

TEST(QuerySyntax, FormsAndLookalikes) {
  struct Case {
    const char* text;
    const char* all;   // all_terms_expression
    const char* some;  // some_terms_expression
    Strings tags, sites;
  };
  const std::vector<Case> cases = {
      {"garden tools", R"("garden" "tools"*)", R"(("garden" OR "tools"*))", {}, {}},
      {"compost", R"("compost"*)", "", {}, {}},
      {"the compost", R"("compost"*)", "", {}, {}},
      {"\"exact phrase\" soil", R"("exact phrase" "soil"*)", "", {}, {}},
      {"\"the who\" band live", R"("the who" "band" "live"*)", R"("the who" AND ("band" OR "live"*))", {}, {}},
      {"compost -peat", R"(("compost") NOT "peat")", "", {}, {}},
      {"garden -peat -\"bone meal\" tools", R"(("garden" "tools"*) NOT ("peat" OR "bone meal"))",
       R"((("garden" OR "tools"*)) NOT ("peat" OR "bone meal"))", {}, {}},
      // Words that only look like syntax are words.
      {"C# -5 e-mail", R"("C#" "5" "e mail"*)", R"(("C#" OR "5" OR "e mail"*))", {}, {}},
      {"--flag x-", R"("flag" "x"*)", R"(("flag" OR "x"*))", {}, {}},
      // Syntax with nothing after it is left out.
      {"- # site: tag: -\" rust", R"("rust"*)", "", {}, {}},
      {"\"", R"("")", "", {}, {}},
      {"#Rust tag:Async-IO compost", R"("compost"*)", "", {"rust", "async-io"}, {}},
      {"site:https://www.Example.org/path SITE:blog.example.net:8080 x", R"("x"*)", "", {},
       {"example.org", "blog.example.net"}},
      {"#rust site:example.org", R"("")", "", {"rust"}, {"example.org"}},
      // A filter after the last word ends the word: it is no longer a prefix.
      {"gard #rust", R"("gard")", "", {"rust"}, {}},
      // An unclosed phrase runs to the end; quotes and FTS5's characters never leave a string.
      {"soil \"bone meal", R"("bone meal" "soil")", "", {}, {}},
      {"say \"he said \"\"hi\"\" (NEAR)\" OR", R"("he said hi" "say" "NEAR")", R"("he said hi" AND ("say" OR "NEAR"))",
       {}, {}},
      {"NEAR(a b) AND x* ^y:z", R"("NEAR a" "b" "x" "y:z"*)", R"(("NEAR a" OR "b" OR "x" OR "y:z"*))", {}, {}},
  };
  for (const auto& c : cases) {
    const ParsedQuery q = parse_query(c.text);
    EXPECT_EQ(all_terms_expression(q), c.all) << c.text;
    EXPECT_EQ(some_terms_expression(q), c.some) << c.text;
    EXPECT_EQ(q.tags, c.tags) << c.text;
    EXPECT_EQ(q.sites, c.sites) << c.text;
  }
}

// What the excerpts mark and the semantic side reads: the words and phrases, never the excluded
// words or the filters.
TEST(QuerySyntax, MarkedAndTypedTermsLeaveOutOperators) {
  const ParsedQuery q = parse_query("the \"bone meal\" c++ -peat #rust site:x.org compost");
  EXPECT_EQ(marked_terms_expression(q), R"("bone meal" "c" "compost"*)");
  EXPECT_EQ(terms_text(q), "the bone meal c++ compost");
  EXPECT_EQ(excluded_expression(q), R"("peat")");
}

TEST(QuerySyntax, TermsAndFiltersAreBounded) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "w" + std::to_string(i) + " -x" + std::to_string(i) + " #t" + std::to_string(i) + " ";
  const ParsedQuery q = parse_query(text);
  EXPECT_EQ(q.words.size() + q.excluded.size(), kMaxQueryTerms);
  EXPECT_EQ(q.tags.size(), kMaxQueryFilters);
}

TEST(QuerySyntax, SiteIsTheHostOrASubdomain) {
  struct Case {
    const char* url;
    bool on;
  };
  for (auto c : {Case{"https://example.org/x", true}, Case{"http://blog.example.org/", true},
                 Case{"https://a.b.example.org/", true}, Case{"https://example.org:8080/", true},
                 Case{"https://me@example.org/", true}, Case{"https://badexample.org/", false},
                 Case{"https://example.org.evil.com/", false}, Case{"https://evil.com/https://example.org/", false},
                 Case{"https://evil.com/?u=example.org", false}, Case{"example.org", false}}) {
    EXPECT_EQ(url_on_site(c.url, "example.org"), c.on) << c.url;
  }
}

class QueryExpressions : public wrenlet::testing::SavedPages {};

// Whatever is typed, every expression made of it is one FTS5 accepts: nothing typed is read as
// FTS5 syntax.
TEST_F(QueryExpressions, FtsAcceptsEveryExpression) {
  add("https://a.example/", "Alpha", "alpha beta gamma");
  auto db = storage::get_db();
  for (const char* text :
       {"\"", "\"\"", "-\"", "\"a\" \"", "a\"b\"c", "NEAR(", "a OR", "OR AND NOT", "col:x", "{title}: a", "*", "a* *b",
        "^", "a + -b", "\"unclosed -x", "-\"x y\" -\"", "\"a b\" c \"d\" e -f", "' OR 1=1 --", "\xE2\x80\x94 \xE2\x80\x94", "x -- -"}) {
    const ParsedQuery q = parse_query(text);
    for (const std::string& expression : {all_terms_expression(q), some_terms_expression(q), excluded_expression(q)}) {
      if (expression.empty()) continue;
      EXPECT_NO_THROW(db->query("SELECT rowid FROM pages_fts WHERE pages_fts MATCH ?", {expression}))
          << text << " -> " << expression;
    }
    EXPECT_NO_THROW(keyword_ranking(*db, q)) << text;
  }
}

}  // namespace
}  // namespace wrenlet::search
