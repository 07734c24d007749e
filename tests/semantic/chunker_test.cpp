// chunk_text: paragraphs, the 20-character floor, the word budget after the title prefix,
// sentence packing and the overlapping windows of over-long sentences.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "semantic/chunker.h"

namespace sem = wrenlet::semantic;

namespace {

// "w1 w2 ... wn" (with an optional final full stop).
std::string words(int from, int to, const char* end = "") {
  std::string s;
  for (int i = from; i <= to; ++i) {
    if (i > from) s += ' ';
    s += "w" + std::to_string(i);
  }
  return s + end;
}

int word_count(const std::string& s) {
  int n = 0;
  bool in_word = false;
  for (char c : s) {
    bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

struct Case {
  const char* name;
  std::string title, body;
  std::vector<std::string> expected;
};

TEST(ChunkText, Table) {
  const std::string p20 = "twenty characters!!!";  // exactly 20
  const std::string p19 = "nineteen characters";  // exactly 19
  ASSERT_EQ(p20.size(), 20u);
  ASSERT_EQ(p19.size(), 19u);
  std::string accents19;
  for (int i = 0; i < 19; ++i) accents19 += "\u00e9";
  const std::vector<Case> cases = {
      {"whitespace body, title", "T", " \n\t \u00a0 ", {"T"}},
      {"whitespace body, no title", "", "  \n\n  ", {}},
      {"empty body, no title", "", "", {}},
      {"19 characters skipped, 20 kept", "T", p19 + "\n\n" + p20, {"T: " + p20}},
      {"characters, not bytes, are counted", "T", accents19 + "\n\n" + accents19 + "\u00e9", {"T: " + accents19 + "\u00e9"}},
      {"all paragraphs short give the bare title", "Short ones", "tiny\n\nalso tiny\n \nxx", {"Short ones"}},
      {"all short without title", "", "tiny\n\nalso tiny", {}},
      {"paragraph kept with its inner spacing", "",
       "  first paragraph,\n  with a line break  \n\n\n   second   paragraph here  ",
       {"first paragraph,\n  with a line break", "second   paragraph here"}},
      {"blank lines with carriage returns and spaces", "A B",
       "one paragraph long enough\r\n \t\r\n\r\nanother paragraph long enough\r\nsame paragraph",
       {"A B: one paragraph long enough", "A B: another paragraph long enough\r\nsame paragraph"}},
      {"no-break space trims like any blank", "", "\u00a0\u2003some text of twenty+ chars\u3000",
       {"some text of twenty+ chars"}},
      {"a title of blanks is a one-word prefix", "  ", "body text that is long enough", {"  : body text that is long enough"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sem::chunk_text(c.title, c.body), c.expected) << c.name;
  }
}

TEST(ChunkText, BudgetIs512LessThePrefixWords) {
  // Two-word title: 510 words fit in one chunk.
  auto one = sem::chunk_text("Two words", words(1, 510));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], "Two words: " + words(1, 510));

  // 511 words in one sentence go through packing and windows: 1-510 and 461-511.
  auto two = sem::chunk_text("Two words", words(1, 511));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], "Two words: " + words(1, 510));
  EXPECT_EQ(two[1], "Two words: " + words(461, 511));

  // Without a title the budget is the full 512.
  EXPECT_EQ(sem::chunk_text("", words(1, 512)).size(), 1u);
}

TEST(ChunkText, ThousandWordSentenceGivesThreeOverlappingWindows) {
  auto chunks = sem::chunk_text("Two words", words(1, 1000, "."));
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], "Two words: " + words(1, 510));
  EXPECT_EQ(chunks[1], "Two words: " + words(461, 970));
  EXPECT_EQ(chunks[2], "Two words: " + words(921, 1000, "."));
}

TEST(ChunkText, SentencesArePackedGreedily) {
  // Two sentences of 300 words each exceed 510 together: two chunks.
  const std::string a = words(1, 300, "."), b = words(301, 600, "!");
  auto chunks = sem::chunk_text("Two words", a + "  \u00a0" + b);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], "Two words: " + a);
  EXPECT_EQ(chunks[1], "Two words: " + b);

  // Short sentences share a chunk, joined by single blanks; an over-long one in the middle is
  // windowed on its own and flushes what came before it.
  const std::string s1 = words(1, 200, "?"), s2 = words(201, 250, "."), s3 = words(251, 900, "."),
                    s4 = words(901, 950);
  auto mixed = sem::chunk_text("", s1 + "\t" + s2 + " " + s3 + "\n" + s4);
  ASSERT_EQ(mixed.size(), 4u);
  EXPECT_EQ(mixed[0], s1 + " " + s2);
  EXPECT_EQ(mixed[1], words(251, 762));
  EXPECT_EQ(mixed[2], words(713, 900, "."));
  EXPECT_EQ(mixed[3], s4);
  // Punctuation without following blank does not split: "a.b" stays one sentence.
  EXPECT_EQ(sem::chunk_text("", "e.g.this is not split, nor is this"), std::vector<std::string>{"e.g.this is not split, nor is this"});
}

TEST(ChunkText, TitlesThatLeaveNoWindowStepStillEnd) {
  for (int title_words : {462, 480, 511, 512, 600}) {
    const std::string title = words(1, title_words);
    auto chunks = sem::chunk_text(title, words(1, 3000));
    ASSERT_FALSE(chunks.empty()) << title_words;
    EXPECT_LT(chunks.size(), 100u) << title_words;
    // Every body word is in some chunk, and each chunk carries the title prefix.
    int covered = 0;
    for (const auto& c : chunks) {
      ASSERT_EQ(c.rfind(title + ": ", 0), 0u);
      covered += word_count(c) - title_words;
    }
    EXPECT_GE(covered, 3000) << title_words;
  }
}

}  // namespace
