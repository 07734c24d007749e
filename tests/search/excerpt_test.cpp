// Excerpts of saved texts: which words are marked, the window around them, the start of the text
// when the text did not match, and cuts that keep whole characters.
#include <gtest/gtest.h>

#include "search/excerpt.h"
#include "search/fts_query.h"
#include "search/saved_pages.h"
#include "search/search.h"
#include "text/utf8.h"

namespace wrenlet::search {
namespace {

class ExcerptTest : public wrenlet::testing::SavedPages {
 protected:
  Excerpt excerpt_of(long long id, const std::string& query) {
    auto db = storage::get_db();
    return excerpts(*db, _sanitize_fts_query(query), {id}).at(0);
  }
  static std::vector<std::string> marked(const Excerpt& e) {
    std::vector<std::string> words;
    for (const auto& piece : e) {
      if (piece.marked) words.push_back(piece.text);
    }
    return words;
  }
  static std::string joined(const Excerpt& e) {
    std::string all;
    for (const auto& piece : e) all += piece.text;
    return all;
  }
};

// The marked runs are the query's words as the page spells them: any case, accents aside, the
// last word a prefix marked whole, stopwords never.
TEST_F(ExcerptTest, MarksTheQuerysWordsAsThePageSpellsThem) {
  struct Case {
    std::string body, query;
    std::vector<std::string> marked;
  };
  const std::vector<Case> cases = {
      {"The Garden is GARDENING; gardens grow. Regard it.", "gard", {"Garden", "GARDENING", "gardens"}},
      {"Tools for the garden, and more TOOLS.", "the garden tools", {"Tools", "garden", "TOOLS"}},
      {"gardening tools", "gard tools", {"tools"}},  // "gard" is a whole word unless it is the last one
      {"A caf\xC3\xA9 by the \xC3\x89" "COLE", "cafe \xC3\xA9" "cole", {"caf\xC3\xA9", "\xC3\x89" "COLE"}},
      {"Run node.js today; node and js apart.", "node.js", {"node.js"}},
  };
  for (const auto& c : cases) {
    const long long id = add("https://x.example/" + std::to_string(&c - cases.data()), "Untitled", c.body);
    const Excerpt e = excerpt_of(id, c.query);
    EXPECT_EQ(marked(e), c.marked) << c.query;
    EXPECT_EQ(joined(e), c.body) << c.query << ": a short text is shown whole";
  }
}

// A page that matched by its title only shows the start of its text, nothing marked; so does a
// page that came by meaning alone (its id not matching the expression at all).
TEST_F(ExcerptTest, TitleOnlyAndMeaningOnlyMatchesShowTheStartOfTheText) {
  const long long titled = add("https://t.example/", "Compost heaps", "Layers of green and brown.");
  EXPECT_EQ(excerpt_of(titled, "compost"), (Excerpt{{"Layers of green and brown.", false}}));
  const long long other = add("https://o.example/", "Other", "Nothing about it here.");
  EXPECT_EQ(excerpt_of(other, "compost"), (Excerpt{{"Nothing about it here.", false}}));

  std::string long_body;
  for (int i = 0; i < 100; ++i) long_body += "word" + std::to_string(i) + " ";
  const Excerpt start = excerpt_of(add("https://l.example/", "Compost", long_body), "compost");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].text.rfind("word0 word1 word2", 0), 0u);
  EXPECT_EQ(start[0].text.substr(start[0].text.size() - 3), "\xE2\x80\xA6") << "cut: ends in an ellipsis";
}

TEST_F(ExcerptTest, EmptyTextMissingPageAndRejectedExpressionGiveNoMarks) {
  const long long empty = add("https://e.example/", "Empty", "", "compost in the note");
  EXPECT_TRUE(excerpt_of(empty, "compost").empty());
  EXPECT_TRUE(excerpt_of(empty + 1000, "compost").empty()) << "deleted meanwhile";
  const long long page = add("https://p.example/", "Page", "some text");
  auto db = storage::get_db();
  EXPECT_EQ(excerpts(*db, "NEAR(", {page}).at(0), (Excerpt{{"some text", false}}));
}

// In a long text the excerpt is the window around the match: cut before and after, "…" at both
// cuts, about kExcerptChars characters.
TEST_F(ExcerptTest, LongTextShowsTheWindowAroundTheMatch) {
  std::string body;
  for (int i = 0; i < 300; ++i) body += "filler" + std::to_string(i) + " ";
  body += "the needle sits here ";
  for (int i = 300; i < 600; ++i) body += "filler" + std::to_string(i) + " ";
  const Excerpt e = excerpt_of(add("https://n.example/", "Haystack", body), "needle");
  ASSERT_EQ(marked(e), std::vector<std::string>{"needle"});
  const std::string all = joined(e);
  EXPECT_EQ(all.rfind("\xE2\x80\xA6", 0), 0u) << all;
  EXPECT_EQ(all.substr(all.size() - 3), "\xE2\x80\xA6") << all;
  EXPECT_NE(all.find("filler299 the needle sits here filler300"), std::string::npos) << all;
  EXPECT_GT(text::char_count(all), 100u);
  EXPECT_LE(text::char_count(all), kExcerptChars + 2);
}

// Only the part of a long text around its first matching word is scored for the excerpt; a word
// that merely holds the query's letters ("almost" for "os") does not move that part away from the
// real match, found far into the page and in another case.
TEST_F(ExcerptTest, MatchDeepInALongTextIsFoundPastWordsThatHoldItsLetters) {
  std::string body = "almost mostly ghost ";
  for (int i = 0; i < 20000; ++i) body += "filler" + std::to_string(i) + " ";
  body += "the OS module ";
  for (int i = 0; i < 2000; ++i) body += "os os ";
  const Excerpt e = excerpt_of(add("https://deep.example/", "Deep", body), "os");
  ASSERT_FALSE(marked(e).empty()) << joined(e);
  for (const auto& word : marked(e)) EXPECT_TRUE(word == "OS" || word == "os") << word;
  EXPECT_EQ(joined(e).find("almost"), std::string::npos) << joined(e);
}

// Cuts fall between characters: text of two-, three- and four-byte characters, with words far
// longer than an excerpt before the match, after it and as the match itself (the last word of a
// query is a prefix), still comes out as valid UTF-8 of whole characters and within the length.
TEST_F(ExcerptTest, CutsNeverSplitACharacter) {
  std::string before, after, giant;
  for (int i = 0; i < 120; ++i) before += "\xC5\xBC\xC3\xB3\xC5\x82w ";           // "żółw "
  for (int i = 0; i < 300; ++i) giant += "\xE6\x97\xA5\xC3\xA9\xF0\x9D\x92\x9C";  // "日é𝒜": one long word
  for (int i = 0; i < 120; ++i) after += " \xE2\x82\xAC\xC3\xA6";                   // " €æ"
  for (const std::string& body : {before + "needle" + after, giant + ",needle," + giant, "needle" + giant}) {
    const Excerpt e = excerpt_of(add("https://u" + std::to_string(body.size()) + ".example/", "U", body), "needle");
    ASSERT_EQ(marked(e).size(), 1u);
    EXPECT_EQ(marked(e)[0].rfind("needle", 0), 0u);
    for (const auto& piece : e) EXPECT_EQ(text::repair_utf8(piece.text), piece.text);
    EXPECT_LE(text::char_count(joined(e)), kExcerptChars + 2);
  }
}

// A text written before every way in repaired it may hold bytes that are not UTF-8: they separate
// words, the pieces come out repaired, and the words around them are still marked.
TEST_F(ExcerptTest, TextWithInvalidBytesIsRepairedAndStillMarked) {
  const long long id = add("https://b.example/", "B", "compost \xFE" "fake\xFF mark compost");
  EXPECT_EQ(excerpt_of(id, "compost"), (Excerpt{{"compost", true},
                                                {" \xEF\xBF\xBD" "fake\xEF\xBF\xBD mark ", false},
                                                {"compost", true}}));
}

// A text of fewer words than a window is shown whole, even when its match comes late in it.
TEST_F(ExcerptTest, ShortTextIsShownWholeWhereverItsMatchStands) {
  const std::string body = "one two three four five six seven eight nine ten mulch eleven.";
  const Excerpt e = excerpt_of(add("https://s.example/", "S", body), "mulch");
  EXPECT_EQ(joined(e), body);
  EXPECT_EQ(marked(e), std::vector<std::string>{"mulch"});
}

// The window is the one holding the most of the query's words, not merely the first match: a
// text naming one word early and both together later is shown where both stand.
TEST_F(ExcerptTest, WindowHoldingMostWordsWins) {
  std::string body = "soil ";
  for (int i = 0; i < 100; ++i) body += "filler" + std::to_string(i) + " ";
  body += "garden soil together";
  const Excerpt e = excerpt_of(add("https://w.example/", "W", body), "garden soil");
  EXPECT_EQ(marked(e), (std::vector<std::string>{"garden", "soil"})) << joined(e);
  EXPECT_EQ(joined(e).rfind("\xE2\x80\xA6", 0), 0u) << joined(e);
}

// The search's shown results carry their excerpts.
TEST_F(ExcerptTest, SearchResultsCarryTheirExcerpts) {
  add("https://a.example/", "Alpha", "all about compost heaps");
  add("https://b.example/", "Compost", "");
  const Results r = run({.text = "compost"});
  ASSERT_EQ(r.own.size(), 2u);
  EXPECT_EQ(r.own[0].url, "https://b.example/");
  EXPECT_TRUE(r.own[0].excerpt.empty());
  EXPECT_EQ(r.own[1].excerpt, (Excerpt{{"all about ", false}, {"compost", true}, {" heaps", false}}));
}

// Texts already read give what reading the pages gives, in their order, a missing text none.
TEST_F(ExcerptTest, TextsAlreadyReadGiveThePagesExcerpts) {
  const std::vector<std::string> texts{"all about compost heaps", "", "nothing of the kind here",
                                       std::string(3000, 'x') + " Compost at the far end " + std::string(3000, 'y'),
                                       "caf\xC3\xA9 compost\xFF mixed"};
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ids.push_back(add("https://t" + std::to_string(i) + ".example/", "Page", texts[i]));
  }
  const std::string match = _sanitize_fts_query("compost");
  std::vector<Excerpt> read;
  {
    auto db = storage::get_db();
    read = excerpts(*db, match, ids);
  }
  const auto given = excerpts_of_texts(match, std::vector<std::string_view>(texts.begin(), texts.end()));
  ASSERT_EQ(given.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(given[i], read[i]) << i;
  EXPECT_EQ(marked(given[0]), (std::vector<std::string>{"compost"}));
  EXPECT_EQ(marked(given[3]), (std::vector<std::string>{"Compost"}));
  EXPECT_TRUE(given[1].empty());
  EXPECT_TRUE(excerpts_of_texts(match, {}).empty());
}

}  // namespace
}  // namespace wrenlet::search
