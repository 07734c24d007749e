// The search text turned into an FTS5 MATCH expression.
#include <gtest/gtest.h>

#include "search/fts_query.h"

namespace wrenlet::search {
namespace {

// Expressions are compared as exact text, so quoting and term order count; a query left with no
// words gives a quoted empty string.
TEST(SanitizeFtsQuery, Cases) {
  struct Case {
    const char* query;
    const char* expression;
  };
  // The star goes only to the last space-separated piece typed: in "garden the" and "rust ***"
  // that piece drops out, so the word before it stays whole. The em-space literal is split before
  // "b" because the hex escape would otherwise take in that letter.
  for (auto c : {Case{"the garden tools", "\"garden\" \"tools\"*"}, Case{"garden the", "\"garden\""},
                 Case{"the and of", "\"\""}, Case{"", "\"\""}, Case{"   ", "\"\""}, Case{"c(++)", "\"c\"*"},
                 Case{"\"quoted\" -minus +plus ^car~et", "(\"quoted\" \"plus\" \"car et\"*) NOT \"minus\""},
                 Case{"THE Garden", "\"Garden\"*"}, Case{"a\xE2\x80\x83" "b", "\"b\"*"},
                 Case{"readme.txt", "\"readme.txt\"*"}, Case{"*** rust", "\"rust\"*"}, Case{"rust ***", "\"rust\""},
                 Case{"don't e-mail", "\"don t\" \"e mail\"*"}, Case{"(the) it's", "\"it s\"*"},
                 Case{"title:x NEAR(a", "\"title:x\" \"NEAR a\"*"}, Case{"C# node.js", "\"C#\" \"node.js\"*"}}) {
    EXPECT_EQ(_sanitize_fts_query(c.query), c.expression) << c.query;
  }
}

}  // namespace
}  // namespace wrenlet::search
