#include "web/html.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wrenlet::web {
namespace {

// Whatever a view is handed as text comes out escaped, however it is spelled in C++.
TEST(Html, TextIsEscapedInEveryForm) {
  const std::string attack = "<script>alert('x')</script>&\"";
  const std::string escaped = "&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt;&amp;&quot;";
  Html h;
  h << attack;
  EXPECT_EQ(h.str(), escaped);
  Html v;
  v << std::string_view(attack);
  EXPECT_EQ(v.str(), escaped);
  Html p;
  p << attack.c_str();
  EXPECT_EQ(p.str(), escaped);
  // A plain literal is text too: markup needs the _html suffix.
  Html l;
  l << "<b>";
  EXPECT_EQ(l.str(), "&lt;b&gt;");
  EXPECT_EQ(Html::text(attack).str(), escaped);
}

TEST(Html, MarkupEntersOnlyByName) {
  Html h;
  h << "<li class=\"x\">"_html << "a<b" << "</li>"_html;
  EXPECT_EQ(h.str(), "<li class=\"x\">a&lt;b</li>");
  EXPECT_EQ(Html::trusted("<p>").str(), "<p>");
  // Html appended to Html is not escaped twice.
  Html inner;
  inner << "x&y";
  Html outer;
  outer << "<p>"_html << inner << "</p>"_html;
  EXPECT_EQ(outer.str(), "<p>x&amp;y</p>");
  EXPECT_EQ(("<i>"_html + inner).str(), "<i>x&amp;y");
}

TEST(Html, NumbersAndJoin) {
  Html h;
  h << 42 << " " << -7LL << " " << std::size_t{3};
  EXPECT_EQ(h.str(), "42 -7 3");
  std::vector<std::string> words{"a&b", "c"};
  EXPECT_EQ(join(words, ", "_html).str(), "a&amp;b, c");
  EXPECT_EQ(join(std::vector<std::string>{}, ", "_html).str(), "");
  EXPECT_TRUE(Html().empty());
}

}  // namespace
}  // namespace wrenlet::web
