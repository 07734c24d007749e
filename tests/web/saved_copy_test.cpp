// The saved copy's paragraphs: the saved text cut at its line breaks, and a long run without any
// cut again at a sentence's end, with nothing of the text lost but white space.
#include "web/views/saved_copy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wrenlet::web::views {
namespace {

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> out;
  for (auto piece : split_paragraphs(text)) out.emplace_back(piece);
  return out;
}

TEST(SavedCopyParagraphs, CutAtLineBreaksWithoutEmptyOnes) {
  struct Case {
    const char* text;
    std::vector<std::string> paragraphs;
  };
  const Case cases[] = {
      {"", {}},
      {" \n\n \t", {}},
      {"One line only.", {"One line only."}},
      {"First.\nSecond.", {"First.", "Second."}},
      {"  First. \r\n\r\n\n  Second.  \n", {"First.", "Second."}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text), c.paragraphs) << c.text;
}

TEST(SavedCopyParagraphs, ALongRunIsCutAtSentenceEndsAndKeepsEveryWord) {
  std::string sentence = "The quick brown fox jumps over the lazy dog again. ";  // 51 bytes
  std::string text;
  for (int i = 0; i < 40; ++i) text += sentence;
  const auto paragraphs = split(text);
  ASSERT_GT(paragraphs.size(), 2u);
  std::string joined;
  for (const auto& p : paragraphs) {
    EXPECT_EQ(p.back(), '.') << p;
    EXPECT_LE(p.size(), kParagraphBytes + sentence.size()) << p;
    joined += p + " ";
  }
  EXPECT_EQ(joined, text);
  // A run with no sentence end stays whole rather than being cut inside a word.
  const std::string unbroken(3 * kParagraphBytes, 'x');
  EXPECT_EQ(split(unbroken), std::vector<std::string>{unbroken});
}

}  // namespace
}  // namespace wrenlet::web::views
