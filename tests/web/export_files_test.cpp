// The export files written row by row: the JSON export (with its tags, dates and, on request, the
// saved text) must be byte for byte what the JSON writer makes of the same array, for every kind
// of text a store can hold, valid or not.
#include "web/export_files.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "storage/db.h"
#include "storage/schema.h"
#include "storage/tags.h"
#include "web/response.h"

namespace wrenlet::web {
namespace {

// Works on its own in-memory SQLite database, created with its schema in the constructor, so no
// home directory or init_db() is needed and tests share no rows.
class ExportFiles : public ::testing::Test {
 protected:
  ExportFiles() : db(":memory:", 1000, true) { storage::create_schema(db); }

  // The summary is derived from the title and the body is fixed, so a mix-up of columns shows in
  // the output. Values are bound as parameters, which lets quotes and broken bytes reach the store
  // without being read as SQL.
  void add(const std::string& url, const std::string& title, const std::string& note) {
    db.execute("INSERT INTO pages (url, title, body, note, last_modified, summary) VALUES (?, ?, 'the text', ?, ?, ?)",
               {url, title, note, "2026-01-02T03:04:05", title + "?"});
    db.commit();
  }

  storage::Connection db;
};

TEST_F(ExportFiles, EmptyStoreIsAnEmptyArray) {
  EXPECT_EQ(export_json(db), "[]");
  EXPECT_EQ(export_json(db), to_json_text(nlohmann::ordered_json::array()));
}

TEST_F(ExportFiles, JsonMatchesTheWriterForEveryKindOfText) {
  std::string controls;
  // Covers the 31 control characters from 1 to 0x1F; NUL is not among them.
  for (int c = 1; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  const std::string texts[] = {
      "",
      "plain ascii / with slash",
      "quote \" backslash \\ del \x7f",
      controls,
      "caf\xC3\xA9 \xE2\x80\x94 \xEF\xBF\xBF \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
      "lone \xFF byte",
      "overlong \xC0\x80 and \xE0\x80\xAF",
      "surrogate \xED\xA0\x80 half",
      "truncated \xE2\x82",
      "past the end \xF4\x90\x80\x80",
      "continuation first \x80\x80 x",
  };
  // An ordered_json keeps keys as inserted, so the field order written below is part of the byte
  // comparison.
  nlohmann::ordered_json expected = nlohmann::ordered_json::array();
  int n = 0;
  for (const auto& text : texts) {
    const std::string url = "https://example.org/" + std::to_string(n++);
    add(url, text, text + "!");
    expected.push_back({{"url", url}, {"title", text}, {"note", text + "!"}, {"summary", text + "?"},
                        {"tags", nlohmann::ordered_json::array()}, {"last_modified", "2026-01-02T03:04:05"}});
  }
  EXPECT_EQ(export_json(db), to_json_text(expected));
  // Page 1 is the first row added and so matches expected[0]. The tags are given as "bé, a" and
  // are expected back trimmed and sorted.
  storage::_set_page_tags(1, "b\xC3\xA9, a", db);
  db.commit();
  expected[0]["tags"] = {"a", "b\xC3\xA9"};
  // The text becomes the last key of each page, after last_modified.
  for (auto& page : expected) page["text"] = "the text";
  EXPECT_EQ(export_json(db, /*with_text=*/true), to_json_text(expected));
}

TEST_F(ExportFiles, BookmarkFileEscapesAndDates) {
  add("https://example.org/?a=1&b=\"2\"", "<b>T</b>", "n & m");
  // A date that cannot be parsed must not stop the export: the link is expected without any date
  // attribute.
  db.execute("UPDATE pages SET last_modified = 'not a date'");
  db.commit();
  const std::string file = export_bookmarks(db);
  EXPECT_NE(file.find("<DT><A HREF=\"https://example.org/?a=1&amp;b=&quot;2&quot;\">&lt;b&gt;T&lt;/b&gt;</A>\n"
                      "    <DD>n &amp; m\n"),
            std::string::npos)
      << file;
  EXPECT_EQ(timestamp_to_unix("2026-03-01T10:00:00x"), -1);
  EXPECT_EQ(timestamp_to_unix(""), -1);
  // The bound lies more than two years before the given date, so the check does not depend on the
  // time zone used for the conversion.
  EXPECT_GT(timestamp_to_unix("2026-03-01T10:00:00"), 1700000000);
}

}  // namespace
}  // namespace wrenlet::web
