// The text helpers every layer shares: UTF-8 repair by maximal invalid subparts, cutting and
// counting by code points, trimming by Unicode white space, lower-casing and code points.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "text/code_points.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace wrenlet::text {
namespace {

using ::testing::ElementsAre;

TEST(Utf8, RepairReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                      // overlong: two subparts
      {"\xE2\x82", "\xEF\xBF\xBD"},                                  // truncated: one subpart
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},      // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(repair_utf8(c.in), c.out) << c.in;
}

TEST(Utf8, CountCutAndStrip) {
  const std::string s = "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80!";
  EXPECT_EQ(char_count(s), 6u);
  EXPECT_EQ(first_chars(s, 2), "\xC3\xA9t");
  EXPECT_EQ(first_chars(s, 100), s);
  EXPECT_EQ(strip_space("\xC2\xA0\xE3\x80\x80 x y\t\n\xE2\x80\xA8"), "x y");
  EXPECT_TRUE(is_unicode_space(0x1F));
  EXPECT_FALSE(is_unicode_space(0x200B));  // zero-width space is no white space
}

TEST(Unicode, TrimSplitLower) {
  EXPECT_EQ(unicode_trim("\xE3\x80\x80 Mesh\xC2\xA0"), "Mesh");
  EXPECT_THAT(unicode_split(" a\xE2\x80\x83" "b  c "), ElementsAre("a", "b", "c"));
  EXPECT_EQ(unicode_lower("\xC3\x89T\xC3\x89 \xCE\xA3"), "\xC3\xA9t\xC3\xA9 \xCF\x83");
  EXPECT_EQ(unicode_lower("A\xFF"), "a\xEF\xBF\xBD");
}

TEST(CodePoints, RoundTripAndBadBytes) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80";
  std::u32string cps = decode_utf8(s);
  EXPECT_EQ(cps, (std::u32string{U'a', 0xE9, 0x1F600}));
  EXPECT_EQ(encode_utf8(cps), s);
  EXPECT_EQ(encode_utf8(cps, 1, 2), "\xC3\xA9");
  EXPECT_EQ(decode_utf8("\xC0\x80"), (std::u32string{0xFFFD, 0xFFFD}));
}

}  // namespace
}  // namespace wrenlet::text
