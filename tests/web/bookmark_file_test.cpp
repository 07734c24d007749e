// The bookmark-file reader against the shapes Chromium and Firefox write, nested folders, hostile
// files, and markup that is broken on purpose.
#include "web/bookmark_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace wrenlet::web {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kBase = "https://203.0.113.10";

std::string fixture(const std::string& name) {
  auto path = std::filesystem::path(WRENLET_SOURCE_DIR) / "tests" / "e2e" / "bookmarks" / name;
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  for (std::size_t at; (at = text.find("{base}")) != std::string::npos;) text.replace(at, 6, kBase);
  return text;
}

std::string doc(const std::string& body) { return "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n" + body; }

TEST(BookmarkFile, ChromiumShape) {
  BookmarkFile f = read_bookmark_file(fixture("chromium.html"));
  ASSERT_EQ(f.outcome, BookmarkFile::Outcome::kRead);
  ASSERT_EQ(f.bookmarks.size(), 3u);
  EXPECT_EQ(f.bookmarks[0].url, kBase + "/garden");
  EXPECT_EQ(f.bookmarks[0].title, "Garden tools for small plots");
  // the bookmarks bar is the browser's folder, not the owner's
  EXPECT_THAT(f.bookmarks[0].tags, IsEmpty());
  EXPECT_THAT(f.bookmarks[1].tags, ElementsAre("reading"));
  EXPECT_EQ(f.bookmarks[2].title, "Shy & private site");
  EXPECT_THAT(f.bookmarks[2].tags, IsEmpty());
  EXPECT_EQ(f.bookmarks[2].description, "");
}

TEST(BookmarkFile, FirefoxShape) {
  BookmarkFile f = read_bookmark_file(fixture("firefox.html"));
  ASSERT_EQ(f.outcome, BookmarkFile::Outcome::kRead);
  ASSERT_EQ(f.bookmarks.size(), 4u);
  EXPECT_EQ(f.bookmarks[0].title, "Get Help");
  EXPECT_THAT(f.bookmarks[0].tags, ElementsAre("mozilla firefox"));
  EXPECT_EQ(f.bookmarks[1].url, kBase + "/garden");
  EXPECT_THAT(f.bookmarks[1].tags, ElementsAre("tools", "outdoor"));
  EXPECT_EQ(f.bookmarks[1].description, "A guide to hand tools & compost beds");
  EXPECT_THAT(f.bookmarks[2].tags, ElementsAre("soil"));
  EXPECT_EQ(f.bookmarks[2].description, "Layers of green & brown \u2014 slowly");
  EXPECT_EQ(f.bookmarks[3].url, "place:sort=8&maxResults=10");
  EXPECT_THAT(f.bookmarks[3].tags, IsEmpty());
}

TEST(BookmarkFile, NestedFoldersAreTagsFromOutsideIn) {
  BookmarkFile f = read_bookmark_file(fixture("nested.html"));
  ASSERT_EQ(f.bookmarks.size(), 3u);
  EXPECT_THAT(f.bookmarks[0].tags, ElementsAre("projects", "mesh  radio", "deep", "extra"));
  EXPECT_EQ(f.bookmarks[0].description, "In three folders");
  EXPECT_THAT(f.bookmarks[1].tags, ElementsAre("projects", "mesh  radio"));
  // the folder lists closed: a top-level bookmark after them has no folder tags
  EXPECT_EQ(f.bookmarks[2].title, "Top level");
  EXPECT_THAT(f.bookmarks[2].tags, IsEmpty());
}

TEST(BookmarkFile, HostileFileIsReadAsText) {
  BookmarkFile f = read_bookmark_file(fixture("hostile.html"));
  ASSERT_EQ(f.bookmarks.size(), 7u);
  EXPECT_EQ(f.bookmarks[0].url, "javascript:alert(document.cookie)");
  EXPECT_EQ(f.bookmarks[0].title, "Click <me>");
  EXPECT_EQ(f.bookmarks[1].url, "data:text/html,<script>alert(1)</script>");
  EXPECT_EQ(f.bookmarks[2].title, "<script>alert(2)</script> title");
  EXPECT_EQ(f.bookmarks[2].description, "<img src=x onerror=alert(4)>");
  EXPECT_EQ(f.bookmarks[5].url, "");
}

TEST(BookmarkFile, WholeFileOutcomes) {
  struct Case {
    std::string text;
    BookmarkFile::Outcome outcome;
    std::size_t count;
  } cases[] = {
      {"", BookmarkFile::Outcome::kNotABookmarkFile, 0},
      {"<html><body><a href=\"https://x.org/\">x</a></body></html>", BookmarkFile::Outcome::kNotABookmarkFile, 0},
      {"[{\"url\": \"https://x.org/\"}]", BookmarkFile::Outcome::kNotABookmarkFile, 0},
      {std::string(2000, ' ') + "<!DOCTYPE NETSCAPE-Bookmark-file-1>", BookmarkFile::Outcome::kNotABookmarkFile, 0},
      {"<!doctype netscape-bookmark-file-1><dl><dt><a href=x>y</a>", BookmarkFile::Outcome::kRead, 1},
      {doc("</DL><p>"), BookmarkFile::Outcome::kRead, 0},
  };
  for (const auto& c : cases) {
    BookmarkFile f = read_bookmark_file(c.text);
    EXPECT_EQ(f.outcome, c.outcome) << c.text.substr(0, 60);
    EXPECT_EQ(f.bookmarks.size(), c.count) << c.text.substr(0, 60);
  }
}

TEST(BookmarkFile, BrokenMarkup) {
  struct Case {
    std::string body;
    std::string url, title, description;
  } cases[] = {
      // unclosed link ended by the next entry, markup inside a title dropped
      {"<DT><A HREF='https://a.org/'>A <b>bold</b> one\n<DT><A HREF=x>next</A>", "https://a.org/", "A bold one", ""},
      // unquoted attribute, references in it, an unknown entity kept, a lone ampersand kept
      {"<DT><A HREF=https://a.org/?a=1&amp;b=2>R&D &bogus; &#0; &#xFFFFFFFFF;</A>", "https://a.org/?a=1&b=2",
       "R&D &bogus; \uFFFD \uFFFD", ""},
      // the file ends inside the title; then inside a description
      {"<DT><A HREF=\"https://a.org/\">cut", "https://a.org/", "cut", ""},
      {"<DT><A HREF=\"https://a.org/\">t</A><DD>desc <br> more", "https://a.org/", "t", "desc  more"},
      // a DD after a folder heading is the folder's, not the last bookmark's
      {"<DT><A HREF=u>t</A><DT><H3>F</H3><DD>folder text<DL><p></DL>", "u", "t", ""},
      // an unterminated tag, comment and attribute quote
      {"<DT><A HREF=u>t</A><DD>d <!-- never closed", "u", "t", "d"},
      {"<DT><A HREF=\"u>t</A>", "u>t</A>", "", ""},
      // invalid UTF-8 becomes U+FFFD
      {"<DT><A HREF=u>\xff\xfe ok</A>", "u", "\uFFFD\uFFFD ok", ""},
  };
  for (const auto& c : cases) {
    BookmarkFile f = read_bookmark_file(doc(c.body));
    ASSERT_FALSE(f.bookmarks.empty()) << c.body;
    EXPECT_EQ(f.bookmarks[0].url, c.url) << c.body;
    EXPECT_EQ(f.bookmarks[0].title, c.title) << c.body;
    EXPECT_EQ(f.bookmarks[0].description, c.description) << c.body;
  }
}

TEST(BookmarkFile, BoundsOnDepthAndCount) {
  // folders nested far beyond the bound: the bookmark is still read, with the first names only
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<DT><H3>f" + std::to_string(i) + "</H3><DL><p>";
  deep += "<DT><A HREF=u>t</A>";
  for (int i = 0; i < 5000; ++i) deep += "</DL><p>";
  deep += "<DT><A HREF=v>after</A>";
  BookmarkFile f = read_bookmark_file(doc(deep));
  ASSERT_EQ(f.bookmarks.size(), 2u);
  EXPECT_EQ(f.bookmarks[0].tags.size(), kMaxFolderDepth - 1);  // the outer list has no heading
  EXPECT_THAT(f.bookmarks[1].tags, IsEmpty());

  std::string many;
  for (std::size_t i = 0; i <= kMaxBookmarks; ++i) many += "<DT><A HREF=u>t</A>\n";
  BookmarkFile too_many = read_bookmark_file(doc(many));
  EXPECT_EQ(too_many.outcome, BookmarkFile::Outcome::kTooManyBookmarks);
  EXPECT_THAT(too_many.bookmarks, IsEmpty());
}

}  // namespace
}  // namespace wrenlet::web
