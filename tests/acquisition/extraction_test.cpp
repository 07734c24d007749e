// Reducing HTML to title, body, description and links; the block-page test; text decoding.
#include <gtest/gtest.h>

#include <string>

#include "acquisition/charset.h"
#include "acquisition/extraction.h"
#include "acquisition/fetcher.h"

namespace wrenlet::acquisition {
namespace {

const std::string kFinal = "https://site.test/dir/page";

TEST(ExtractLinks, KeepsOnlySameSitePageLinks) {
  std::string long_text;
  for (int i = 0; i < 250; ++i) long_text += "\xC3\xA9";  // é, two bytes each
  const std::string html =
      "<html><head><title>T</title></head><body>"
      "<nav><a href=\"/in-nav\">Nav link</a></nav>"
      "<a href=\"#top\">fragment only</a>"
      "<a href=\"/dir/page\">itself</a>"
      "<a href=\"other\">Hello <b> world </b></a>"
      "<a href=\"other#section\">again</a>"
      "<a href=\"HTTPS://SITE.TEST/upper\">host case</a>"
      "<a href=\"https://site.test:8443/port\">port</a>"
      "<a href=\"https://www.site.test/www\">www</a>"
      "<a href=\"https://user@site.test/userinfo\">userinfo</a>"
      "<a href=\"http://site.test/plain\">other scheme</a>"
      "<a href=\"/doc.PDF\">pdf</a><a href=\"/app.js\">js</a><a href=\"/feed.xml\">xml</a>"
      "<a href=\"/search?q=1\">query</a>"
      "<a href=\"/w/index.php/action=edit\">action</a>"
      "<a href=\"/wiki/Category:Birds\">category</a><a href=\"/wiki/SPECIAL:Random\">special</a>"
      "<a href=\"/wiki/Talk:Birds\">talk</a>"
      "<a href=\"/img\"><img src=\"x.png\"></a>"
      "<a href=\"/long\">" + long_text + "</a>"
      "<a>no href</a>"
      "<a href=\"  /spaced \n\">spaced</a>"
      "<a href=\"/q?\">empty query</a>"
      "<a href=\"mailto:me@site.test\">mail</a>"
      "<footer><a href=\"/in-footer\">\xC2\xA0" "Foot\xC2\xA0</a></footer>"
      "</body></html>";
  FetchedPage page = extract_page(html, kFinal);
  std::vector<std::pair<std::string, std::string>> got;
  for (const PageLink& l : page.links) got.emplace_back(l.href, l.label);
  std::vector<std::pair<std::string, std::string>> want = {
      {"https://site.test/in-nav", "Nav link"},
      {"https://site.test/dir/other", "Helloworld"},
      {"http://site.test/plain", "other scheme"},
      {"https://site.test/img", "https://site.test/img"},
      {"https://site.test/long", std::string(long_text, 0, 400)},
      {"https://site.test/spaced", "spaced"},
      {"https://site.test/q?", "empty query"},
      {"https://site.test/in-footer", "Foot"},
  };
  EXPECT_EQ(got, want);
}

TEST(ExtractDescription, LongestDescriptionAndOgFallback) {
  struct Case {
    const char* metas;
    const char* expected;
  };
  for (const Case& c : {
           Case{"<meta property=\"og:description\" content=\"the og text\"><meta name=\"description\" content=\"short\">",
                "the og text"},
           Case{"<meta name=\"description\" content=\"first\"><meta property=\"og:description\" content=\"a much longer og text\">",
                "first"},
           Case{"<meta name=\"description\" content=\"short\"><meta name=\"DESCRIPTION\" content=\"  the longer one  \">",
                "the longer one"},
           Case{"<meta name=\"description\" content=\"same1\"><meta name=\"description\" content=\"same2\">", "same1"},
           Case{"<meta name=\"description\" content=\"   \"><meta property=\"OG:Description\" content=\"og\">", "og"},
           Case{"<meta name=\"keywords\" content=\"a, b\">", ""},
       }) {
    std::string html = std::string("<html><head>") + c.metas + "</head><body>x</body></html>";
    EXPECT_EQ(extract_page(html, kFinal).meta_desc, c.expected) << c.metas;
  }
}

TEST(ExtractTitle, FirstRemainingTitleWithSingleText) {
  struct Case {
    const char* html;
    std::string expected;
  };
  for (const Case& c : {
           Case{"<p>no title</p>", kFinal},
           Case{"<title>   </title>", ""},
           Case{"<title></title><p>x</p>", kFinal},
           Case{"<title>\n  Hello &amp; welcome \xC2\xA0</title>", "Hello & welcome"},
           Case{"<title>First</title><body><svg><title>Second</title></svg>", "First"},
           Case{"<body><svg><title>a<tspan>b</tspan></title></svg>", kFinal},
           Case{"<body><svg><title><tspan> inner </tspan></title></svg>", "inner"},
       }) {
    EXPECT_EQ(extract_page(c.html, kFinal).title, c.expected) << c.html;
  }
}

TEST(ExtractBody, TextWithoutNoiseTitleFirst) {
  const std::string html =
      "<html><head><title> The Title </title><style>p{}</style></head><body>"
      "<header>Site header</header><nav>Menu</nav>"
      "<p>  one  </p><script>var s = 1;</script><aside>Aside</aside>"
      "<p>two\n\nparagraphs</p><!-- a comment --><noscript>Enable it</noscript>"
      "<div>\xC2\xA0" "three\xC2\xA0</div><footer>Footer</footer></body></html>";
  FetchedPage page = extract_page(html, kFinal);
  EXPECT_EQ(page.body, "The Title one two\n\nparagraphs three");
  EXPECT_EQ(page.title, "The Title");
}

TEST(ExtractPage, SurvivesHostileMarkup) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<div>";
  deep += "<a href=\"/deep\">deep</a>text";
  FetchedPage page = extract_page(deep, kFinal);
  ASSERT_EQ(page.links.size(), 1u);
  EXPECT_EQ(page.body, "deep text");
  EXPECT_EQ(extract_page("", kFinal).title, kFinal);
  // A network location with a stray bracket is a foreign site, not a failure.
  EXPECT_EQ(extract_page(std::string("\0<a href=\"//[x/\">y</a>", 21), kFinal).links.size(), 0u);
}

TEST(BlockPageTest, StatusAndPhrasesInMarkup) {
  struct Case {
    const char* html;
    long status;
    bool blocked;
  };
  for (const Case& c : {
           Case{"<p>welcome</p>", 403, true},
           Case{"<title>Just a Moment...</title>", 200, true},
           Case{"<script src=\"https://cdn.CloudFlare.com/x.js\"></script>", 200, true},
           Case{"Enable JavaScript and cookies to continue", 503, true},
           Case{"Enable JavaScript and coo\xE2\x84\xAAies", 200, true},  // KELVIN SIGN lower-cases to k
           Case{"<h1>Request Rejected</h1>", 200, true},
           Case{"ACCESS DENIED", 401, true},
           Case{"<p>hello</p>", 503, false},
           Case{"cloud flare, just a  moment", 200, false},
       }) {
    EXPECT_EQ(_is_blocked_response(c.html, c.status), c.blocked) << c.html << " " << c.status;
  }
}

TEST(DecodePageText, CharsetFromHeaderThenMetaThenUtf8) {
  struct Case {
    std::string bytes;
    const char* content_type;
    std::string expected;
  };
  for (const Case& c : {
           Case{"caf\xE9", "text/html; charset=ISO-8859-1", "caf\xC3\xA9"},
           Case{"\x93q\x94", "text/html;charset=\"windows-1252\"", "\xE2\x80\x9Cq\xE2\x80\x9D"},
           Case{"<meta charset=\"windows-1252\">\xE9", "text/html", "<meta charset=\"windows-1252\">\xC3\xA9"},
           Case{"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">\xE9", "",
                "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">\xC3\xA9"},
           Case{"<meta charset=\"windows-1252\">\xC3\xA9", "text/html; charset=utf-8",
                "<meta charset=\"windows-1252\">\xC3\xA9"},
           Case{"\x82\xA0", "text/html; charset=Shift_JIS", "\xE3\x81\x82"},
           Case{"a\xFF" "b", "text/html", "a\xEF\xBF\xBD" "b"},
           Case{"a\xFF" "b", "text/html; charset=x-no-such-charset", "a\xEF\xBF\xBD" "b"},
           Case{"\xE2\x82", "", "\xEF\xBF\xBD"},
           Case{"\xED\xA0\x80", "", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
           Case{"\xF0\x9F\x98\x80", "", "\xF0\x9F\x98\x80"},
           Case{"\xEF\xBB\xBFhi", "text/html; charset=iso-8859-1", "hi"},
           Case{std::string("\xFF\xFEh\0i\0", 6), "", "hi"},
           Case{"<meta charset=utf-16>ok", "", "<meta charset=utf-16>ok"},
       }) {
    EXPECT_EQ(decode_page_text(c.bytes, c.content_type), c.expected) << c.bytes;
  }
}

}  // namespace
}  // namespace wrenlet::acquisition
