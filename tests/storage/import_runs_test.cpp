// The import's work list: merging entries of one address as they are written, tags that hold any
// character, outcomes counted and listed in file order, and the end of a run.
#include "storage/import_runs.h"

#include <gtest/gtest.h>

#include "storage/db.h"
#include "support/temp_home.h"

namespace wrenlet::storage {
namespace {

// Drives an import run through its whole life against a real database in a temporary home. A
// writer takes entries in file order and finish() gives the run's id, which the later calls use to
// read pending entries, mark outcomes and end the run. One pooled connection, held by the fixture
// for the length of the test, serves both the writes and the checks. The tests commit on it
// themselves after finishing a list and after marking or ending a run.
class ImportRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_db();
    db_ = std::make_unique<Db>(get_db());
  }
  Connection& db() { return **db_; }

  static ImportEntry entry(std::int64_t place, std::string key, std::string title, std::vector<std::string> tags = {},
                           std::string body = "") {
    ImportEntry e;
    e.place = place;
    // key is copied here, not moved, because label and url still read it below.
    e.key = key;
    e.label = key.empty() ? "entry " + std::to_string(place) : key;
    e.url = key;
    e.title = std::move(title);
    e.tags = std::move(tags);
    e.body = std::move(body);
    return e;
  }

  // Members are destroyed in reverse order, so the connection handle in db_ is given up while the
  // temporary home still exists.
  wrenlet::testing::TempHome home;
  std::unique_ptr<Db> db_;
};

TEST_F(ImportRunsTest, DuplicatesMergeIntoTheFirstPlaceWithTheLastTitle) {
  ImportListWriter writer(db(), ImportKind::kBookmarks);
  // Tags with a colon, or with digits before one, must come back unchanged and unsplit.
  writer.add(entry(1, "https://a.example/", "A first", {"x", "a:b", "12:odd"}, "first text"));
  writer.add(entry(2, "https://b.example/", "B"));
  // Entries with an empty key are not duplicates of each other: places 3 and 4 both stay listed.
  writer.add(entry(3, "", "no address"));
  writer.add(entry(4, "", "no address either"));
  writer.add(entry(5, "https://a.example/", "A last", {"y", "x"}));
  writer.add(entry(6, "https://a.example/", "", {"z"}));
  writer.add(entry(7, "https://b.example/", "B last"));
  const std::int64_t run = writer.finish();
  db().commit();

  auto r = latest_import_run(db());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, run);
  EXPECT_EQ(r->state, ImportState::kRunning);
  EXPECT_EQ(r->entries, 7);
  // Of 7 entries, places 5, 6 and 7 fold into earlier ones, which leaves 4 listed and 3
  // duplicates. repeated counts addresses, not entries: a.example and b.example make 2.
  EXPECT_EQ(r->listed, 4);
  EXPECT_EQ(r->duplicates, 3);
  EXPECT_EQ(r->repeated, 2);
  EXPECT_FALSE(r->only_twice);

  std::vector<std::pair<std::int64_t, std::string>> pending = {
      {1, "https://a.example/"}, {2, "https://b.example/"}, {3, ""}, {4, ""}};
  EXPECT_EQ(pending_import_entries(db(), run), pending);
  auto a = import_entry(db(), run, 1);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->title, "A last");  // an empty later title leaves the last one given
  EXPECT_EQ(a->body, "first text");
  // Tags are joined in order of first appearance: place 5 adds y but not a second x, then place 6
  // adds z.
  EXPECT_EQ(a->tags, (std::vector<std::string>{"x", "a:b", "12:odd", "y", "z"}));
  EXPECT_EQ(import_entry(db(), run, 2)->title, "B last");
  EXPECT_FALSE(import_entry(db(), run, 5));
}

TEST_F(ImportRunsTest, OutcomesAreCountedAndACancelMarksTheRestNotReached) {
  ImportListWriter writer(db(), ImportKind::kExport);
  for (int place = 1; place <= 5; ++place) writer.add(entry(place, "https://e.example/" + std::to_string(place), "t"));
  const std::int64_t run = writer.finish("the file changed");
  // Marked in the order 4, 1, 2, so the list checked below can come out as 2, 3, 4 only if it is
  // sorted by place.
  mark_import_entry(db(), run, 4, ImportOutcome::kRefused, "blocked");
  mark_import_entry(db(), run, 1, ImportOutcome::kFetched, "");
  mark_import_entry(db(), run, 2, ImportOutcome::kInvalid, "not a web address");
  db().commit();
  EXPECT_EQ(pending_import_entries(db(), run).size(), 2u);
  end_import_run(db(), run, ImportState::kCancelled);
  db().commit();

  auto counts = import_outcome_counts(db(), run);
  EXPECT_EQ(counts[static_cast<int>(ImportOutcome::kPending)], 0);
  EXPECT_EQ(counts[static_cast<int>(ImportOutcome::kFetched)], 1);
  EXPECT_EQ(counts[static_cast<int>(ImportOutcome::kRefused)], 1);
  EXPECT_EQ(counts[static_cast<int>(ImportOutcome::kInvalid)], 1);
  // Places 3 and 5 were still pending when the run was cancelled.
  EXPECT_EQ(counts[static_cast<int>(ImportOutcome::kNotReached)], 2);
  std::vector<std::pair<std::string, std::string>> listed = {
      {"https://e.example/2", "not a web address"},
      {"https://e.example/3", "not reached: the import was cancelled"},
      {"https://e.example/4", "blocked"}};
  // Places 2 to 5 were not saved; the limit of 3 cuts off place 5, while the count below still
  // gives 4.
  EXPECT_EQ(import_not_saved(db(), run, 3), listed);
  EXPECT_EQ(count_import_not_saved(db(), run), 4);
  auto r = latest_import_run(db());
  EXPECT_EQ(r->state, ImportState::kCancelled);
  EXPECT_EQ(r->kind, ImportKind::kExport);
  EXPECT_EQ(r->file_error, "the file changed");
  // the entries' data goes with the run's end; a new run replaces the old one
  EXPECT_EQ(import_entry(db(), run, 1)->title, "");
  ImportListWriter next(db(), ImportKind::kBookmarks);
  const std::int64_t next_run = next.finish();
  EXPECT_EQ(latest_import_run(db())->id, next_run);
  EXPECT_EQ(latest_import_run(db())->entries, 0);
  EXPECT_TRUE(import_not_saved(db(), next_run, 10).empty());
  // Counts the whole table with no filter on the run, so zero means that the first run's five rows
  // are gone too.
  EXPECT_EQ(db().query_one("SELECT count(*) AS n FROM import_entries")->integer("n"), 0);
}

}  // namespace
}  // namespace wrenlet::storage
