// Reducing HTML to title, body, description and links; the block-page test; text decoding.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "acquisition/charset.h"
#include "acquisition/extraction.h"
#include "acquisition/fetcher.h"
#include "support/hostile_pages.h"

namespace wrenlet::acquisition {
namespace {

// The address each sample page is taken to come from. Its path decides how relative links resolve:
// "other" becomes /dir/other, while "/in-nav" starts at the root. It is also the title expected
// when a page has no usable one.
const std::string kFinal = "https://site.test/dir/page";

// One page mixes links to keep with links to drop, and the whole result is compared, so an extra
// link, a missing one or a changed order all fail. Left out are the page itself, fragments,
// another port, www or userinfo in the host, a host in capitals, document and script files, filled
// queries, and action or namespace pages. The http scheme and an empty query are kept.
TEST(ExtractLinks, KeepsOnlySameSitePageLinks) {
  std::string long_text;
  // 250 characters make 500 bytes, so a limit counted in characters gives another result than one
  // counted in bytes.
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
  // The order is that of the document, and links in nav and footer count even though their text is
  // dropped from the body. "Hello" and "world" are trimmed and joined without a space. The link
  // around an image has no text, so its address becomes the label. The long label keeps 200
  // characters, which are 400 bytes here. "other#section" equals "other" without its fragment, and
  // the first label stays.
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

TEST(ExtractLinks, NestedAnchorsEachGatherTheirWholeText) {
  // SVG lets anchors nest: the outer label holds the inner text too, each cut at 200 characters.
  const std::string long_text(300, 'x');
  // The second link to /outer checks that a repeated address is dropped inside SVG too. The 300
  // letters fill the outer label before the inner link starts, and the link to /after shows that
  // ordinary links are still collected once the SVG has closed.
  FetchedPage page = extract_page(
      "<svg><a href=\"/outer\">out <a href=\"/inner\">in</a> tail</a><a href=\"/outer\">dup</a>"
      "<a href=\"/long\">" + long_text + "<a href=\"/deeper\">y</a></a></svg><a href=\"/after\">after</a>",
      kFinal);
  std::vector<std::pair<std::string, std::string>> got;
  for (const PageLink& l : page.links) got.emplace_back(l.href, l.label);
  // The outer link comes before the inner one, so order follows the opening tags, not the closing
  // ones. "out ", "in" and " tail" are trimmed and joined to "outintail". The full label of /long
  // does not keep /deeper from getting its own.
  std::vector<std::pair<std::string, std::string>> want = {
      {"https://site.test/outer", "outintail"}, {"https://site.test/inner", "in"},
      {"https://site.test/long", std::string(200, 'x')}, {"https://site.test/deeper", "y"},
      {"https://site.test/after", "after"}};
  EXPECT_EQ(got, want);
}

// The expected values fit one pass in document order: an og description counts when nothing was
// found before it, and a plain description replaces what is there just when it is longer. In the
// first case "the og text" has 11 characters and "short" has 5, so the og text stays; in the
// second "first" is already there, so the longer og text is passed over. A tie keeps the earlier
// one, and blank content counts as nothing.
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
    // The failure message shows the meta tags, as the rest of the page is the same for each case.
    std::string html = std::string("<html><head>") + c.metas + "</head><body>x</body></html>";
    EXPECT_EQ(extract_page(html, kFinal).meta_desc, c.expected) << c.metas;
  }
}

// A title counts when it comes down to a single piece of text. No title, an empty element, or text
// beside a child element falls back to the address, while a lone child holding the text is
// accepted. A title of spaces does have a text, which trims to an empty string, so the address is
// not used there.
TEST(ExtractTitle, FirstRemainingTitleWithSingleText) {
  // expected is a std::string because several cases expect kFinal.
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
  // The parts to be dropped stand between the paragraphs, so any of their text left in would show
  // up in the middle of the expected body. The non-breaking spaces around "three" check that
  // trimming goes beyond ASCII spaces.
  const std::string html =
      "<html><head><title> The Title </title><style>p{}</style></head><body>"
      "<header>Site header</header><nav>Menu</nav>"
      "<p>  one  </p><script>var s = 1;</script><aside>Aside</aside>"
      "<p>two\n\nparagraphs</p><!-- a comment --><noscript>Enable it</noscript>"
      "<div>\xC2\xA0" "three\xC2\xA0</div><footer>Footer</footer></body></html>";
  FetchedPage page = extract_page(html, kFinal);
  // Each text is trimmed and the pieces are joined by one space, with the title first. Line breaks
  // inside a piece stay as they are.
  EXPECT_EQ(page.body, "The Title one two\n\nparagraphs three");
  EXPECT_EQ(page.title, "The Title");
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The refusal's text, or "" when the page was extracted.
std::string refusal_of(const std::string& html) {
  // Just ExtractionError is turned into text. Any other exception leaves the helper and fails the
  // test that called it.
  try {
    extract_page(html, kFinal);
    return "";
  } catch (const ExtractionError& e) {
    return e.what();
  }
}

// Covers nesting at the bound, nesting far beyond it, an empty page and an address that cannot be
// parsed.
TEST(ExtractPage, SurvivesHostileMarkup) {
  // <html> and <body> are open around the divs, and the link inside them.
  std::string deep = repeated("<div>", MAX_OPEN_ELEMENTS - 3) + "<a href=\"/deep\">deep</a>text";
  // With the 400 that the refusal names, 397 divs, html, body and the link make exactly 400 open
  // elements, which must still be accepted.
  FetchedPage page = extract_page(deep, kFinal);
  // An ASSERT, as the page is of little use to the next check when the link was lost.
  ASSERT_EQ(page.links.size(), 1u);
  EXPECT_EQ(page.body, "deep text");
  // The page is refused as a whole; no shortened text or partial list of links comes back.
  EXPECT_EQ(refusal_of(repeated("<div>", 5000) + "<a href=\"/deep\">deep</a>text"),
            "Page nesting too deep: more than 400 elements open inside each other");
  // Empty input is no error: it gives a page titled with its address.
  EXPECT_EQ(extract_page("", kFinal).title, kFinal);
  // A network location with a stray bracket is a foreign site, not a failure.
  EXPECT_EQ(extract_page(std::string("\0<a href=\"//[x/\">y</a>", 21), kFinal).links.size(), 0u);
}

// Pairs inputs that just fit with inputs one step beyond, so a bound that moves by one in either
// direction is noticed.
TEST(ExtractPage, RefusesMarkupBeyondEachBoundAndKeepsWhatIsWithin) {
  // Gives " a0=1 a1=1" and so on. The names must differ, because a repeated attribute name on one
  // tag is dropped and would not count.
  auto attributes = [](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += " a" + std::to_string(i) + "=1";
    return out;
  };
  const std::string attrs = attributes(MAX_ATTRIBUTES);
  // The parser adds attributes of a later html tag to the root when the root lacks them. The loop
  // runs through MAX_ATTRIBUTES itself, so the root ends up one over the bound although no tag
  // carries more than one attribute.
  const std::string html_attrs = [] {
    std::string out;
    for (int i = 0; i <= MAX_ATTRIBUTES; ++i) out += "<html a" + std::to_string(i) + "=1>";
    return out;
  }();
  // Every closed paragraph reopens the fonts in the next one: far more elements than markup.
  const std::string reopened = "<p>" + repeated("<font class=f>", 40) + repeated("</p><p>x", 100000);
  // Each new <b> is compared with the open ones, attribute by attribute, before the last differs.
  std::string matched;
  // Each tag has MAX_ATTRIBUTES attributes in all, which is allowed, and 20 open elements are few.
  // The refusal can therefore come just from the work of comparing them.
  for (int i = 0; i < 20; ++i) matched += "<b" + attributes(MAX_ATTRIBUTES - 1) + " z=" + std::to_string(i) + ">";
  const std::string costly = "Page nesting too deep: formatting elements reopened or matched too many times";
  // name is printed on failure, since several of the inputs are far too large to show.
  struct Case {
    std::string name;
    std::string html;
    std::string refusal;  // "" when the page is extracted
  };
  // The messages are spelled out in full, so a change of wording or of a number in them fails
  // here.
  const std::string deep = "Page nesting too deep: more than 400 elements open inside each other";
  const std::string wide = "Page nesting too deep: an element with more than 400 attributes";
  // The html and body elements are open around the spans, hence MAX_OPEN_ELEMENTS - 2 for a page
  // that just fits. The three unclosed formatting tags repeated 200 times would open 600 elements.
  // 5000 copies of one attribute count as one, so that page is extracted, and so is the one that
  // reopens two formatting elements over 1000 paragraphs.
  for (const Case& c : {
           Case{"open elements at the bound", repeated("<span>", MAX_OPEN_ELEMENTS - 2) + "x", ""},
           Case{"one more", repeated("<span>", MAX_OPEN_ELEMENTS - 1) + "x", deep},
           Case{"unclosed formatting", repeated("<b><i><font>", 200), deep},
           Case{"unclosed cells", repeated("<table><tr><td>", 200), deep},
           Case{"foreign content", "<svg>" + repeated("<g>", 500), deep},
           Case{"attributes at the bound", "<p" + attrs + ">x</p>", ""},
           Case{"one more attribute", "<p" + attrs + " z=1>x</p>", wide},
           Case{"attributes merged into the root", html_attrs, wide},
           Case{"duplicate attributes are no more", "<p" + repeated(" a=1", 5000) + ">x</p>", ""},
           Case{"formatting reopened too often", reopened, costly},
           Case{"formatting matched attribute by attribute", matched, costly},
           Case{"formatting reopened within reason", "<p><b><i>" + repeated("</p><p>x", 1000), ""},
       }) {
    EXPECT_EQ(refusal_of(c.html), c.refusal) << c.name;
  }
  // Within the bounds the text and links are all there.
  FetchedPage wide_page = extract_page("<a" + attributes(MAX_ATTRIBUTES - 1) + " href=\"/wide\">w</a>", kFinal);
  // MAX_ATTRIBUTES - 1 fillers and the href fill the tag exactly to the bound, with the href last,
  // so a parser that stopped early would lose the link.
  ASSERT_EQ(wide_page.links.size(), 1u);
  EXPECT_EQ(wide_page.links[0].href, "https://site.test/wide");
  FetchedPage reopened_page = extract_page("<p><b><i>" + repeated("</p><p>x", 1000), kFinal);
  // The first paragraph is empty and the other 1000 hold one x each: 1000 letters and 999 joining
  // spaces make 1999.
  EXPECT_EQ(reopened_page.body.size(), 2u * 1000 - 1);
}

// Every hostile shape at the largest size a fetch accepts: refused with the message or
// extracted, never a crash. The outcome of each shape is pinned so a bound that moves shows.
TEST(ExtractPage, HostileShapesAtTheResponseCap) {
  // Names of the shapes that must be extracted; a shape not listed here must be refused. A new
  // shape in hostile_shapes therefore has to be added here if it is expected to pass.
  const std::set<std::string> extracted = {
      "unclosed_a", "text_under_fonts", "divs_under_divs", "misnested_b_p", "unclosed_td",
      "select_option", "select_nested", "duplicate_attributes", "siblings_p", "siblings_br",
      "siblings_open_p", "siblings_li", "svg_anchors_text", "svg_anchors_elements",
      "adoption_under_divs", "adoption_reopened", "adoption_mixed"};
  for (const testing::HostileShape& shape : testing::hostile_shapes()) {
    const std::string html = testing::hostile_page(shape, MAX_RESPONSE_BYTES);
    // Makes sure the generated page comes within 4096 bytes of the cap; a smaller one would not
    // test the size this test is about.
    ASSERT_GT(html.size(), MAX_RESPONSE_BYTES - 4096) << shape.name;
    const std::string refusal = refusal_of(html);
    if (extracted.count(shape.name)) {
      EXPECT_EQ(refusal, "") << shape.name;
    } else {
      // rfind with position 0 matches just at the start, so this checks the common prefix and
      // leaves the rest of the message open. An extracted page gives an empty refusal, which does
      // not match, so a shape that stops being refused fails as well.
      EXPECT_EQ(refusal.rfind(NESTING_REFUSAL, 0), 0u) << shape.name << ": " << refusal;
    }
  }
}

// Walls keep their refusal; ordinary pages that merely name a CDN, load from one or explain an
// error are pages. Shapes follow what the services really send.
TEST(BlockPageTest, WallsAndOrdinaryPages) {
  // status is the HTTP status given along with the body; the same text can be a wall under one
  // status and an ordinary page under another.
  struct Case {
    const char* name;
    std::string html;
    long status;
    bool blocked;
  };
  // Carries both the challenge title and the challenge script, and is used with status 403 and
  // 503.
  const std::string cf_challenge =
      "<!DOCTYPE html><html lang=\"en-US\"><head><title>Just a moment...</title>"
      "<meta http-equiv=\"refresh\" content=\"390\"></head><body><div class=\"main-wrapper\">"
      "<h1 class=\"zone-name-title h1\">example.com</h1><noscript><div id=\"challenge-error-title\">"
      "Enable JavaScript and cookies to continue</div></noscript></div>"
      "<script>(function(){window._cf_chl_opt={cvId: '3',cZone: 'example.com',cType: 'managed'};"
      "var cpo=document.createElement('script');"
      "cpo.src='/cdn-cgi/challenge-platform/h/b/orchestrate/chl_page/v1?ray=8a1b2c3d4e5f6789';"
      "document.getElementsByTagName('head')[0].appendChild(cpo);}());</script></body></html>";
  // This script loads from the same /cdn-cgi/challenge-platform/ path as the real challenge but
  // sits in an ordinary page below, so that path alone must not mark a page as blocked.
  const std::string cf_injected_detection =
      "<script>(function(){var a=document.createElement('script');"
      "a.src='/cdn-cgi/challenge-platform/scripts/jsd/main.js';document.head.appendChild(a);})();</script>";
  // A 403 is blocked whatever its body says, while a 404 naming access denied is not. At 503 the
  // name cloudflare counts in visible text, but not in a script address or a comment. A challenge
  // title must match as a whole: with an ellipsis it is a wall, while "Just a moment of calm" is a
  // page. The Kelvin sign is three bytes that lower-case to a plain k, so the phrase is found only
  // if lower-casing handles Unicode.
  for (const Case& c : {
           Case{"any 403", "<p>welcome</p>", 403, true},
           Case{"cloudflare managed challenge, 403", cf_challenge, 403, true},
           Case{"cloudflare challenge, 503", cf_challenge, 503, true},
           Case{"cloudflare challenge markup alone, 200",
                "<html><body><form id=\"challenge-form\" action=\"/?__cf_chl_f_tk=abc\" method=\"POST\">"
                "</form></body></html>",
                200, true},
           Case{"challenge title with an ellipsis character", "<title> Just a moment\xE2\x80\xA6 </title>", 200, true},
           Case{"cloudflare captcha", "<title>Attention Required! | Cloudflare</title><h2>One more step</h2>", 200,
                true},
           Case{"akamai reference page, 200", "<HTML><HEAD>\n<TITLE>Access Denied</TITLE>\n</HEAD><BODY>\n"
                "<H1>Access Denied</H1>\nYou don't have permission to access this server.<P>\n"
                "Reference&#32;&#35;18&#46;5e6c1002&#46;1700000000&#46;1a2b3c\n</BODY>\n</HTML>",
                200, true},
           Case{"imperva block frame",
                "<html style=\"height:100%\"><head><META NAME=\"ROBOTS\" CONTENT=\"NOINDEX, NOFOLLOW\"></head>"
                "<body style=\"margin:0px;height:100%\"><iframe id=\"main-iframe\" "
                "src=\"/_Incapsula_Resource?CWUDNSAI=9&xinfo=1-2-0&incident_id=0-123&edet=12\" frameborder=0>"
                "Request unsuccessful. Incapsula incident ID: 0-123</iframe></body></html>",
                200, true},
           Case{"f5 rejection", "<html><head><title>Request Rejected</title></head><body>The requested URL was "
                "rejected. Please consult with your administrator.</body></html>", 200, true},
           Case{"429 with a captcha", "<html><head><title>Too Many Requests</title></head><body><p>Please solve "
                "the CAPTCHA below to go on.</p><div class=\"g-recaptcha\" data-sitekey=\"k\"></div></body></html>",
                429, true},
           Case{"503 naming cloudflare", "<p>Error 503: this site is behind Cloudflare</p>", 503, true},
           Case{"kelvin sign lower-cases to k", "Enable JavaScript and coo\xE2\x84\xAAies", 503, true},
           // Ordinary pages.
           Case{"documentation loading from cdnjs",
                "<html><head><title>API reference</title><link rel=\"stylesheet\" "
                "href=\"https://cdnjs.cloudflare.com/ajax/libs/highlight.js/11.9.0/styles/default.min.css\">"
                "<script src=\"https://cdnjs.cloudflare.com/ajax/libs/highlight.js/11.9.0/highlight.min.js\">"
                "</script></head><body><h1>API reference</h1><p>Call open() first.</p>" +
                    cf_injected_detection + "</body></html>",
                200, false},
           Case{"article about an outage",
                "<title>How a Cloudflare outage took down half the web</title><p>Visitors saw \"Just a moment\" "
                "pages and \"Access denied\" errors; the window._cf_chl_opt script never loaded.</p>",
                200, false},
           Case{"help page about access denied errors",
                "<title>Fixing \"Access denied\" errors</title><h1>Access denied?</h1><p>When the server says "
                "access denied or request rejected, check your permissions.</p>",
                200, false},
           Case{"a title that only begins like a challenge", "<title>Just a moment of calm</title>", 200, false},
           Case{"503 maintenance page loading from cdnjs",
                "<title>Down for maintenance</title><script src=\"https://cdnjs.cloudflare.com/x.js\"></script>", 503,
                false},
           Case{"429 without a wall", "<p>Slow down, please.</p>", 429, false},
           Case{"phrase inside a comment only", "<!-- served via cloudflare --><p>hello</p>", 503, false},
           Case{"404 naming access denied", "<p>Access denied</p>", 404, false},
       }) {
    EXPECT_EQ(_is_blocked_response(c.html, c.status), c.blocked) << c.name;
  }
}

// A byte order mark wins even over the header and is removed from the text; after it come the
// header, the meta tag and UTF-8. An unknown charset name is passed over rather than refused.
TEST(DecodePageText, CharsetFromHeaderThenMetaThenUtf8) {
  // bytes is a std::string because the UTF-16 case contains zero bytes, and its length of 6 is
  // given explicitly for the same reason.
  struct Case {
    std::string bytes;
    const char* content_type;
    std::string expected;
  };
  // The byte E9 becomes C3 A9 when read as ISO-8859-1 or windows-1252. In UTF-8 a stray FF gives
  // one replacement character, a sequence cut short gives one for its two bytes, and an encoded
  // surrogate gives one for each of its three. A meta tag that names utf-16 is not followed, since
  // it could be read as ASCII. The literals holding FF are split so that the letter b is not taken
  // as part of the hex escape.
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
