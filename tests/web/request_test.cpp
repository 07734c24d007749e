/*
 * Checks how query, form and cookie text becomes a map from names to lists of values, and the
 * decoding underneath. Form text is split at "&" and the first "=" before it is decoded, so
 * escaped separators stay data. Cookies are split and trimmed but not decoded.
 */
#include "web/request.h"

#include <gtest/gtest.h>

namespace wrenlet::web {
namespace {

// Both "empty=" and "flag" disappear, so code that reads the fields cannot tell an empty value
// from a missing one.
TEST(ParseForm, SplitsDecodesAndDropsEmptyFields) {
  auto f = parse_form("q=a+b&q=c&empty=&flag");
  ASSERT_EQ(f.count("q"), 1u);
  EXPECT_EQ(f["q"], (std::vector<std::string>{"a b", "c"}));
  EXPECT_EQ(f.count("empty"), 0u);
  EXPECT_EQ(f.count("flag"), 0u);
}

TEST(ParseForm, Cases) {
  struct Case {
    const char* text;
    const char* name;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"a=1;b=2", "a", {"1;b=2"}},                   // only "&" separates
      {"&&a=1&&", "a", {"1"}},                       // empty pieces skipped
      {"a=x=y", "a", {"x=y"}},                       // split at the first "="
      {"t=caf%C3%A9", "t", {"caf\xC3\xA9"}},         // UTF-8 escapes
      {"t=%FF", "t", {"\xEF\xBF\xBD"}},              // invalid UTF-8 becomes U+FFFD
      {"t=100%", "t", {"100%"}},                     // a stray percent stays
      {"t=%2B%26", "t", {"+&"}},                     // escaped plus and ampersand
      {"n%20m=v", "n m", {"v"}},                     // names are decoded too
      {"t=a%00b", "t", {std::string("a\0b", 3)}},    // NUL survives as data
  };
  for (const auto& c : cases) {
    auto f = parse_form(c.text);
    // Checked before the lookup below, because operator[] would insert a missing name.
    ASSERT_EQ(f.count(c.name), 1u) << c.text;
    EXPECT_EQ(f[c.name], c.values) << c.text;
  }
}

TEST(ParseCookies, TrimsSplitsAndKeepsEveryValue) {
  using Values = std::vector<std::string>;
  // The piece without "=" is dropped, which leaves two names.
  auto c = parse_cookies("theme=dark; _csrf=abc; stray");
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c["theme"], Values{"dark"});
  EXPECT_EQ(c["_csrf"], Values{"abc"});
  EXPECT_EQ(parse_cookies("x=1; y=0; x=2")["x"], (Values{"1", "2"})) << "in the order sent";
  EXPECT_EQ(parse_cookies(" a = \"q%20\" ")["a"], Values{"\"q%20\""}) << "values are neither unquoted nor decoded";
}

TEST(PercentDecode, PlusStaysOutsideForms) {
  EXPECT_EQ(percent_decode("a+b%20c", false), "a+b c");
  EXPECT_EQ(percent_decode("a+b%20c", true), "a b c");
}

// The number of marks depends on where a sequence breaks. In C0 AF neither byte can start a
// character, giving two. ED cannot be followed by A0, so all three bytes are replaced singly. E2
// 82 is a valid beginning cut short and gives one.
TEST(ToValidUtf8, ReplacesEachBrokenSequence) {
  EXPECT_EQ(to_valid_utf8("ok \xE2\x82\xAC"), "ok \xE2\x82\xAC");
  EXPECT_EQ(to_valid_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");            // overlong
  EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(to_valid_utf8("\xE2\x82"), "\xEF\xBF\xBD");                        // truncated at the end
  EXPECT_EQ(to_valid_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");            // beyond the BMP
}

}  // namespace
}  // namespace wrenlet::web
