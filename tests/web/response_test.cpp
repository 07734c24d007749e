/*
 * Checks the pieces from which answers are built: escaping, redirects, headers, JSON text, paging
 * and the frame around pages. The frame tests store site_name or custom_template and then render,
 * since the frame is chosen from the settings at the time of the call. A custom template is used
 * only if it has a content marker and keeps to the size limit; otherwise the built-in frame takes
 * its place. Error pages go through the same frame.
 */
#include "web/response.h"

#include <gtest/gtest.h>

#include "storage/db.h"
#include "storage/settings.h"
#include "support/temp_home.h"
#include "web/assets.h"
#include "web/scripts.h"
#include "web/templates.h"

namespace wrenlet::web {
namespace {

// Escaping is not idempotent: "&amp;" becomes "&amp;amp;". Text must therefore be escaped exactly
// once on its way into a page.
TEST(Esc, EscapesTheFiveCharactersOnce) {
  EXPECT_EQ(esc("&<>\"'"), "&amp;&lt;&gt;&quot;&#x27;");
  EXPECT_EQ(esc("&amp;"), "&amp;amp;");
  EXPECT_EQ(esc("caf\xC3\xA9 {x}"), "caf\xC3\xA9 {x}");
  EXPECT_EQ(esc(42), "42");
}

// A location has to start with a single slash. Browsers read "//host/x" as an address on another
// host, and a line break would end the header and begin a new one. Whatever does not qualify, the
// empty string included, leads to "/" and still gives a 302.
TEST(Redirect, OnlyLocalPaths) {
  struct Case {
    const char* location;
    const char* expected;
  };
  for (auto c : {Case{"/pages", "/pages"}, Case{"/?q=a&p=2", "/?q=a&p=2"}, Case{"//evil.example/x", "/"},
                 Case{"https://evil.example/", "/"}, Case{"pages", "/"}, Case{"", "/"}, Case{"/a\r\nSet-Cookie: x=1", "/"}}) {
    auto r = _redirect(c.location);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.body, "");
    ASSERT_NE(r.headers.find("Location"), nullptr);
    EXPECT_EQ(*r.headers.find("Location"), c.expected) << c.location;
  }
}

// Replacing a value keeps the name's first position, so "A" stays ahead of "B" after its second
// set.
TEST(Headers, SettingAnExistingNameReplacesInPlace) {
  Headers h;
  h.set("A", "1");
  h.set("B", "2");
  h.set("A", "3");
  std::vector<std::pair<std::string, std::string>> items(h.begin(), h.end());
  EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{{"A", "3"}, {"B", "2"}}));
}

TEST(Json, IndentedAsciiInInsertionOrder) {
  nlohmann::ordered_json data;
  data["zeta"] = "caf\xC3\xA9 \xF0\x9F\x98\x80";
  data["alpha"] = nlohmann::ordered_json::array({1, true, nullptr});
  data["empty_obj"] = nlohmann::ordered_json::object();
  data["empty_arr"] = nlohmann::ordered_json::array();
  data["ctl"] = std::string("a/b\"\\\n\r\t\b\f\x01", 11);
  auto r = _json_response(data, 200);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body,
            "{\n"
            "  \"zeta\": \"caf\\u00e9 \\ud83d\\ude00\",\n"
            "  \"alpha\": [\n"
            "    1,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_arr\": [],\n"
            "  \"ctl\": \"a/b\\\"\\\\\\n\\r\\t\\b\\f\\u0001\"\n"
            "}");
}

// The library's dump() throws on invalid UTF-8 by default, so the response writer has to ask for
// another way of handling it.
TEST(Json, InvalidUtf8DoesNotThrow) {
  nlohmann::ordered_json data = {{"t", std::string("bad \xFF byte")}};
  EXPECT_NO_THROW(_json_response(data));
}

// Absent, unparsable, fractional and non-positive values all mean page 1, while surrounding spaces
// and a plus sign are accepted. A number too large for the type is capped at 10^15 instead of
// falling back to 1. Multiplied by 50 entries a page, that still fits a long long.
TEST(Paginate, Cases) {
  struct Case {
    const char* value;  // nullptr: field absent
    long long expected;
  };
  for (auto c : {Case{nullptr, 1}, Case{"abc", 1}, Case{"0", 1}, Case{"-3", 1}, Case{"2.5", 1}, Case{"4", 4},
                 Case{" 4 ", 4}, Case{"+4", 4}, Case{"", 1}, Case{"99999999999999999999999", 1'000'000'000'000'000LL}}) {
    FormFields q;
    if (c.value) q["p"] = {c.value};
    EXPECT_EQ(_paginate(q), c.expected) << (c.value ? c.value : "(absent)");
  }
  FormFields other{{"page", {"3"}}};
  EXPECT_EQ(_paginate(other, "page"), 3);
}

// The page count is rounded up: at the default of 10 entries a page, 10 entries need no line and
// 11 make two pages. The page parameter is joined with "?" or, where the address already has a
// query, with "&".
TEST(PageNav, Lines) {
  EXPECT_EQ(_page_nav(1, 10, "/pages").str(), "");
  EXPECT_EQ(_page_nav(1, 11, "/pages").str(),
            "<p class=\"pagination\">page 1 of 2 | <a href=\"/pages?p=2\">next &raquo;</a></p>");
  EXPECT_EQ(_page_nav(2, 30, "/?q=x").str(),
            "<p class=\"pagination\"><a href=\"/?q=x&p=1\">&laquo; prev</a> | page 2 of 3 | "
            "<a href=\"/?q=x&p=3\">next &raquo;</a></p>");
  EXPECT_EQ(_page_nav(3, 30, "/pages").str(), "<p class=\"pagination\"><a href=\"/pages?p=2\">&laquo; prev</a> | page 3 of 3</p>");
  // A page beyond the end is not corrected: the line says "9 of 3", links back to page 8 and
  // offers no next page.
  EXPECT_EQ(_page_nav(9, 30, "/pages").str(), "<p class=\"pagination\"><a href=\"/pages?p=8\">&laquo; prev</a> | page 9 of 3</p>");
  // BROWSE_PER_PAGE moves the limit: 51 entries make two pages, while 50 still fit on one.
  EXPECT_EQ(_page_nav(1, 51, "/pages", BROWSE_PER_PAGE).str(),
            "<p class=\"pagination\">page 1 of 2 | <a href=\"/pages?p=2\">next &raquo;</a></p>");
  EXPECT_EQ(_page_nav(1, 50, "/pages", BROWSE_PER_PAGE).str(), "");
}

// The frame reads its settings from the database, so even tests that only render need init_db()
// and a home of their own.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override { storage::init_db(); }
  wrenlet::testing::TempHome home;
};

// The head both frames share, up to <body>, linking the given stylesheet and icon, and the search
// description under the name search_title.
std::string head(const std::string& title, std::string_view stylesheet, std::string_view icon,
                 const std::string& search_title) {
  // Title and names go in exactly as given, so callers pass them already escaped.
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"x-dns-prefetch-control\" content=\"off\">\n<title>" +
         title + "</title>\n<link rel=\"stylesheet\" href=\"" + std::string(stylesheet) +
         "\">\n<link rel=\"icon\" href=\"" + std::string(icon) + "\" type=\"image/svg+xml\">\n"
         "<link rel=\"search\" type=\"application/opensearchdescription+xml\" title=\"" +
         search_title + "\" href=\"/opensearch.xml\">\n</head>\n<body>";
}

TEST_F(FrameTest, BuiltInFrameIsAStandardsModePageWithLandmarksAndEscapedName) {
  storage::set_setting("site_name", "<Ada>");
  auto page = frame_page("<p>hi</p>", "library").html;
  // Compares the whole page, so any change to the built-in markup has to be repeated here. The
  // site name appears three times, in the title, the search link and the navigation, and must be
  // escaped in each.
  EXPECT_EQ(page,
            head("library \xE2\x80\x93 &lt;Ada&gt;", assets::stylesheet_path(), assets::icon_path(), "&lt;Ada&gt;") +
                "\n<header><nav aria-label=\"main\"><ul><li class=\"site\"><a href=\"/\">&lt;Ada&gt;</a></li>"
                "<li><a href=\"/\">search</a></li><li><a href=\"/pages\">browse</a></li>"
                "<li><a href=\"/tags\">tags</a></li><li><a href=\"/subscriptions\">subscriptions</a></li>"
                "<li><a href=\"/style\">customize</a></li><li><a href=\"/about\">about</a></li></ul></nav></header>\n"
                "<main>\n<p>hi</p>\n</main>\n" +
                scripts::kFocusSearch.element().str() + "\n</body>\n</html>");
}

// The owner keeps the starting template across versions: it links the fixed names, which every
// later version serves, never a hashed one that the next stylesheet retires.
TEST_F(FrameTest, DefaultTemplateLinksTheFixedNames) {
  // The starting template has neither the navigation nor the focus script of the built-in frame,
  // only the shared head and a main element.
  EXPECT_EQ(DEFAULT_TEMPLATE, head("{{title}}", "/static/wrenlet.css", "/static/wrenlet.svg", "wrenlet") +
                                  "\n<main>\n{{content}}\n</main>\n</body>\n</html>");
  for (std::string_view path : {assets::kFixedStylesheetPath, assets::kFixedIconPath}) {
    EXPECT_TRUE(assets::static_file(path)) << path;
  }
}

TEST_F(FrameTest, CustomTemplateRules) {
  storage::set_setting("custom_template", "<main>{{content}}</main><aside>{{content}}</aside>");
  // The second marker is removed instead of filled, while the marker inside the page's text
  // survives. Replacing markers again after the insertion would break that.
  EXPECT_EQ(wrap_page("X{{content}}"), "<main>X{{content}}</main><aside></aside>")
      << "the page goes in once, at the first marker, and the page's own text is not searched again";
  // The custom template is still stored here, so use_default has to override it.
  EXPECT_NE(wrap_page("X", /*use_default=*/true).find("<main>\nX\n</main>"), std::string::npos);

  storage::set_setting("custom_template", "<main>no marker</main>");
  EXPECT_NE(wrap_page("X").find("<a href=\"/about\">about</a>"), std::string::npos) << "falls back to built-in";

  // The largest template that is used, and one byte more.
  std::string largest = "<main>{{content}}</main>";
  // Padding with spaces brings the template to exactly the limit and keeps its marker, so size is
  // the only thing that differs between the two cases.
  largest.resize(kMaxTemplateBytes, ' ');
  storage::set_setting("custom_template", largest);
  // rfind with position 0 can match only at the start, so this tests for a prefix without
  // searching the padding.
  EXPECT_EQ(wrap_page("X").rfind("<main>X</main>", 0), 0u);
  storage::set_setting("custom_template", largest + " ");
  EXPECT_NE(wrap_page("X").find("<a href=\"/about\">about</a>"), std::string::npos) << "too large: built-in";
}

TEST_F(FrameTest, TitleMarkersTakeTheEscapedTitleFromTheFrameOnly) {
  storage::set_setting("site_name", "Wren");
  storage::set_setting("custom_template", "<title>{{title}}</title><main>{{content}}</main><h1>{{title}}</h1>");
  EXPECT_EQ(frame_page("<p>{{title}}</p>", "a<b").html,
            "<title>a&lt;b \xE2\x80\x93 Wren</title><main><p>{{title}}</p></main><h1>a&lt;b \xE2\x80\x93 Wren</h1>")
      << "the page's own text is not searched for markers";
  // A title that names a marker is text: the page still goes where the frame's marker is.
  EXPECT_EQ(frame_page("P", "{{content}}").html,
            "<title>{{content}} \xE2\x80\x93 Wren</title><main>P</main><h1>{{content}} \xE2\x80\x93 Wren</h1>");
  EXPECT_EQ(frame_page("P").html, "<title>Wren</title><main>P</main><h1>Wren</h1>") << "no title: the site name";

  // The content marker comes first, so "P" takes byte 0 and the filled titles follow. "T – Wren"
  // is 10 bytes long, as the dash takes three, so the first unfilled marker must stand at 1 + 10 *
  // kMaxTitleMarkers.
  std::string many = "{{content}}";
  for (int i = 0; i < 100; ++i) many += "{{title}}";
  storage::set_setting("custom_template", many);
  const std::string page = frame_page("P", "T").html;
  EXPECT_EQ(page.find("{{title}}"), std::string("P") .size() + kMaxTitleMarkers * std::string("T \xE2\x80\x93 Wren").size())
      << "only the first few markers are filled";
}

TEST_F(FrameTest, ErrorPagesAreFramedWithAWayBack) {
  struct Case {
    int status;
    const char* heading;
    const char* title;
  };
  // A status without wording of its own, here 502, gets the plain "Error". The titles are left
  // open at the end because the site name follows them.
  for (auto c : {Case{400, "<h1>400 Bad request</h1>", "<title>bad request"},
                 Case{403, "<h1>403 Forbidden</h1>", "<title>forbidden"},
                 Case{404, "<h1>404 Not found</h1>", "<title>not found"}, Case{502, "<h1>502 Error</h1>", "<title>error"}}) {
    auto r = _error(c.status);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
    // The error page itself brings no headers; the cookie and the security headers are added when
    // it passes through dispatch.
    EXPECT_TRUE(r.headers.empty());
    EXPECT_NE(r.body.find(std::string("<main>\n") + c.heading + "<p>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(c.title), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("Go to <a href=\"/\">search</a> or to the <a href=\"/pages\">library</a>.</p>\n</main>"),
              std::string::npos)
        << r.body;
  }
  // Stored only after the loop, because the checks above look for the built-in frame's main
  // element.
  storage::set_setting("custom_template", "<div>{{content}}</div>");
  EXPECT_EQ(_error(404).body.rfind("<div><h1>404 Not found</h1>", 0), 0u) << "the owner's frame holds it too";
}

}  // namespace
}  // namespace wrenlet::web
