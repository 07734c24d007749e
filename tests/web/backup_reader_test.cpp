// The streaming reader of export files: entries come out one at a time with every member, whole
// files that break the grammar or a bound are refused with the reason before anything deeper is
// built, and unusable elements are refused one by one while the rest are read.
#include "web/backup_reader.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <sstream>
#include <string>
#include <vector>

#include "web/export_files.h"
#include "storage/connection.h"
#include "storage/schema.h"
#include "storage/tags.h"

namespace wrenlet::web {
namespace {

std::vector<BackupEntry> read_all(std::string_view text, BackupReadResult& result, const BackupLimits& limits = {}) {
  std::vector<BackupEntry> entries;
  result = read_backup(text, limits, [&](BackupEntry& e) { entries.push_back(std::move(e)); });
  return entries;
}

TEST(BackupReader, EntriesWithAndWithoutText) {
  BackupReadResult result;
  auto entries = read_all(R"([
    {"url": "https://a.example/", "title": "A", "note": "n", "summary": "s", "tags": ["x", "y"],
     "last_modified": "2025-01-02T03:04:05", "text": "body of a", "extra": {"deep": [1, 2]}},
    {"url": "https://b.example/", "title": "B", "note": "", "tags": "p, q", "text": null}
  ])", result);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.entries, 2u);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].place, 1u);
  EXPECT_EQ(entries[0].url, "https://a.example/");
  EXPECT_EQ(entries[0].title, "A");
  EXPECT_EQ(entries[0].note, "n");
  EXPECT_EQ(entries[0].summary, "s");
  EXPECT_EQ(entries[0].tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(entries[0].last_modified, "2025-01-02T03:04:05");
  ASSERT_TRUE(entries[0].text.has_value());
  EXPECT_EQ(*entries[0].text, "body of a");
  EXPECT_TRUE(entries[0].refusal.empty());
  EXPECT_EQ(entries[1].tags, (std::vector<std::string>{"p", " q"}));
  EXPECT_FALSE(entries[1].text.has_value());
  EXPECT_TRUE(entries[1].refusal.empty());
}

// A table of elements that cannot be imported, each refused alone while its neighbours are read.
TEST(BackupReader, UnusableElementsAreRefusedOneByOne) {
  const std::pair<std::string, std::string> cases[] = {
      {"1", "not an object"},
      {"\"text\"", "not an object"},
      {"[]", "not an object"},
      {"{\"url\": 5}", "\"url\" must be text"},
      {"{\"url\": \"https://x.example/\", \"note\": 7}", "\"note\" must be text"},
      {"{\"url\": \"https://x.example/\", \"title\": {\"a\": 1}}", "\"title\" must be text"},
      {"{\"url\": \"https://x.example/\", \"tags\": [\"ok\", 3]}", "\"tags\" must be a list of text"},
      {"{\"url\": \"https://x.example/\", \"tags\": {\"a\": \"b\"}}", "\"tags\" must be a list of text"},
      {"{\"url\": \"https://x.example/\", \"text\": [\"a\"]}", "\"text\" must be text"},
  };
  for (const auto& [element, why] : cases) {
    BackupReadResult result;
    auto entries = read_all("[{\"url\": \"https://before.example/\"}, " + element + ", {\"url\": \"https://after.example/\"}]",
                            result);
    ASSERT_TRUE(result.ok) << element << ": " << result.error;
    ASSERT_EQ(entries.size(), 3u) << element;
    EXPECT_EQ(entries[1].refusal, why) << element;
    EXPECT_EQ(entries[1].place, 2u);
    EXPECT_TRUE(entries[0].refusal.empty() && entries[2].refusal.empty()) << element;
    EXPECT_EQ(entries[2].url, "https://after.example/");
  }
}

TEST(BackupReader, WholeFileFaultsAreRefusedWithTheReason) {
  BackupLimits limits;
  limits.max_entries = 3;
  const std::pair<std::string, std::string> cases[] = {
      {"", "Invalid JSON at byte 1."},
      {"[{\"url\": ", "Invalid JSON at byte 10."},
      {"[1, 2,]", "Invalid JSON at byte 7."},
      {"[] []", "Invalid JSON at byte 4."},
      {"[\"\xFF\"]", "Invalid JSON at byte 3."},
      {"{\"url\": \"https://x.example/\"}", "Expected a JSON array."},
      {"\"just text\"", "Expected a JSON array."},
      {"[{}, {}, {}, {}]", "More than 3 entries."},
      {"[[[[[[[[[]]]]]]]]]", "Nested more than 8 levels deep."},
  };
  for (const auto& [text, error] : cases) {
    BackupReadResult result;
    const auto handed = read_all(text, result, limits);
    EXPECT_FALSE(result.ok) << text;
    EXPECT_EQ(result.error, error) << text;
    // The count is of entries handed over, not of entries the text began.
    EXPECT_EQ(result.entries, handed.size()) << text;
  }
  BackupReadResult broken_off;
  const auto handed = read_all("[{\"url\": \"https://a.example/\"}, {\"title\": \"\xD1\xD1\xD1\"}]", broken_off);
  EXPECT_FALSE(broken_off.ok);
  EXPECT_EQ(handed.size(), 1u);
  EXPECT_EQ(broken_off.entries, 1u);
  BackupReadResult at_bounds;
  read_all("[{}, {}, [[[[[[]]]]]]]", at_bounds, limits);
  EXPECT_TRUE(at_bounds.ok) << at_bounds.error;
}

// An entry past the size bound is refused alone and not kept; the reader goes on past it.
TEST(BackupReader, OversizedEntryIsRefusedAndNotKept) {
  BackupLimits limits;
  limits.max_entry_bytes = 4096;
  std::string many_values = "[";
  for (int i = 0; i < 400; ++i) many_values += (i ? ",1" : "1");
  many_values += "]";
  const std::string text = "[{\"url\": \"https://big.example/\", \"text\": \"" + std::string(5000, 'x') +
                           "\"}, {\"url\": \"https://many.example/\", \"other\": " + many_values +
                           "}, {\"url\": \"https://small.example/\", \"text\": \"" + std::string(3000, 'y') + "\"}]";
  BackupReadResult result;
  auto entries = read_all(text, result, limits);
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(entries.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(entries[i].refusal, "larger than 4096 bytes") << i;
    EXPECT_FALSE(entries[i].text.has_value());
  }
  EXPECT_EQ(entries[0].url, "https://big.example/");
  EXPECT_TRUE(entries[2].refusal.empty());
  EXPECT_EQ(entries[2].text->size(), 3000u);
}

// Millions of nested arrays are refused at the first level too many: the reader's memory does not
// follow the nesting (the whole tree built would take many times the input).
TEST(BackupReader, DeepNestingIsRefusedWithoutBuildingIt) {
  const std::size_t levels = 8 * 1024 * 1024;
  std::string text(levels, '[');
  text.append(levels, ']');
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  BackupReadResult result;
  read_all(text, result);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "Nested more than 8 levels deep.");
  // Peak resident memory (KiB) grew by less than the input itself.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, static_cast<long>(text.size() / 1024));
}

// What the export writes, the reader reads back member for member, from a stream as from text.
TEST(BackupReader, ReadsBackTheExport) {
  storage::Connection db(":memory:", 1000, true);
  storage::create_schema(db);
  db.execute("INSERT INTO pages (url, title, body, note, last_modified, summary) VALUES (?, ?, ?, ?, ?, ?)",
             {"https://a.example/\xC3\xA9", "T \"q\"", "line\none \xF0\x9F\x98\x80", "why", "2024-05-06T07:08:09", "sum"});
  storage::_set_page_tags(db.last_insert_rowid(), "zeta, alpha", db);
  db.execute("INSERT INTO pages (url, title, body, note, last_modified, summary) VALUES (?, ?, ?, ?, ?, ?)",
             {"https://b.example/", "", "", "", "", ""});
  db.commit();
  for (bool with_text : {false, true}) {
    std::istringstream in(export_json(db, with_text));
    std::vector<BackupEntry> entries;
    auto result = read_backup(in, BackupLimits{}, [&](BackupEntry& e) { entries.push_back(std::move(e)); });
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].url, "https://a.example/\xC3\xA9");
    EXPECT_EQ(entries[0].title, "T \"q\"");
    EXPECT_EQ(entries[0].note, "why");
    EXPECT_EQ(entries[0].summary, "sum");
    EXPECT_EQ(entries[0].last_modified, "2024-05-06T07:08:09");
    EXPECT_EQ(entries[0].tags, (std::vector<std::string>{"alpha", "zeta"}));
    EXPECT_EQ(entries[0].text.has_value(), with_text);
    if (with_text) EXPECT_EQ(*entries[0].text, "line\none \xF0\x9F\x98\x80");
    EXPECT_TRUE(entries[1].tags.empty());
  }
}

}  // namespace
}  // namespace wrenlet::web
