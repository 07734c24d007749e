// The OpenSearch description's text: escaping, the short name's bound and the search address.
#include "web/views/opensearch.h"

#include <gtest/gtest.h>

namespace wrenlet::web::views {
namespace {

TEST(OpenSearchTest, NamesAndAddressAreEscapedAndBounded) {
  struct Case {
    const char* name;
    const char* host;
    const char* short_name;   // as it appears in the XML
    const char* description;  // the Description element's text as it appears
    const char* template_attr;
  } cases[] = {
      {"wrenlet", "localhost:8080", "wrenlet", "Search the pages saved in wrenlet", "http://localhost:8080/?q={searchTerms}"},
      {"a<b>&\"c'", "[::1]:9", "a&lt;b&gt;&amp;&quot;c&#x27;", "Search the pages saved in a&lt;b&gt;&amp;&quot;c&#x27;",
       "http://[::1]:9/?q={searchTerms}"},
      // Sixteen characters at most, counted as characters, never cutting one of several bytes.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xC3\xA9\xC3\xA9\xC3\xA9xyz",
       "h:1",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xC3\xA9\xC3\xA9",
       nullptr, "http://h:1/?q={searchTerms}"},
      // Control characters XML cannot carry at all are left out.
      {"a\x01" "b\x1f", "h:1", "ab", "Search the pages saved in ab", "http://h:1/?q={searchTerms}"},
  };
  for (const auto& c : cases) {
    const std::string xml = opensearch_description(c.name, c.host);
    EXPECT_NE(xml.find("<ShortName>" + std::string(c.short_name) + "</ShortName>"), std::string::npos) << xml;
    if (c.description) {
      EXPECT_NE(xml.find("<Description>" + std::string(c.description) + "</Description>"), std::string::npos) << xml;
    }
    EXPECT_NE(xml.find("<Url type=\"text/html\" method=\"get\" template=\"" + std::string(c.template_attr) + "\"/>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<InputEncoding>UTF-8</InputEncoding>"), std::string::npos);
  }
}

}  // namespace
}  // namespace wrenlet::web::views
