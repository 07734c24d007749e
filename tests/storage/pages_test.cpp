// Saved pages: an address saved again stays one row with its id and tags, and takes what its
// saving path says; a delete leaves nothing of the page behind (tags, links, full text, vectors).
#include "storage/pages.h"

#include <gtest/gtest.h>

#include "storage/db.h"
#include "storage/tags.h"
#include "support/temp_home.h"

namespace wrenlet::storage {
namespace {

// Each test gets its own store. The helpers count rows in the tables directly, so leftovers that
// the page functions would not report still show.
class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_db();
    db_ = std::make_unique<Db>(get_db());
  }
  Connection& db() { return **db_; }
  // Takes everything that follows FROM, a WHERE clause included, with params filling its question
  // marks. A count(*) gives one row even for an empty table, so the result can be dereferenced.
  long long count(const std::string& sql, std::initializer_list<Value> params = {}) {
    return db().query_one("SELECT count(*) AS n FROM " + sql, params)->integer("n");
  }
  // Pages whose full text holds the word.
  long long found(const char* word) { return count("pages_fts WHERE pages_fts MATCH ?", {word}); }
  // Reads the tags table itself and not the tags of some page, so a tag that no page carries any
  // more would appear here.
  std::vector<std::string> tag_names() {
    std::vector<std::string> names;
    for (const auto& row : db().query("SELECT name FROM tags ORDER BY name")) names.push_back(row.text("name"));
    return names;
  }
  // Gives every field a recognisable old value, so a later save shows which fields it replaced. It
  // does not commit; a test that looks at the transaction state has to commit first.
  std::int64_t first_save() {
    auto id = save_page(db(), {"https://a.example/", "Oldtitle", "oldbody", "oldnote", "2024-01-01T00:00:00",
                               "oldsummary", "abcd"});
    _set_page_tags(id, "kept", db());
    return id;
  }

  wrenlet::testing::TempHome home;
  std::unique_ptr<Db> db_;
};

TEST_F(PagesTest, SavingAnAddressAgainKeepsOneRowItsIdAndTags) {
  struct Case {
    const char* name;
    OnSaved on_saved;
    // nullopt keeps the destination already stored, while empty text clears it: "abcd" survives
    // the save by hand but not the new fetch.
    std::optional<std::string_view> dest;
    // What the row holds afterwards.
    const char* title;
    const char* note;
    const char* summary;
    const char* last_modified;
    const char* reticulum_dest;
  };
  // Both kReplace cases take the new title, note, summary and time, and differ only in the
  // destination. With kNoteOnly the note is the one field that changes.
  const Case cases[] = {
      {"fetched again", OnSaved::kReplace, "", "Newtitle", "newnote", "newsummary", "2025-02-02T00:00:00", ""},
      {"entered by hand", OnSaved::kReplace, std::nullopt, "Newtitle", "newnote", "newsummary",
       "2025-02-02T00:00:00", "abcd"},
      {"bookmark not fetched", OnSaved::kNoteOnly, std::nullopt, "Oldtitle", "newnote", "oldsummary",
       "2024-01-01T00:00:00", "abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the table so that first_save inserts a new row in each case instead of updating the
    // one left by the case before.
    db().execute("DELETE FROM pages");
    const std::int64_t id = first_save();
    const std::int64_t again = save_page(db(), {"https://a.example/", "Newtitle", "newbody", "newnote",
                                                "2025-02-02T00:00:00", "newsummary", c.dest},
                                         c.on_saved);
    // Tags, links and vectors refer to the page by its id, so a save that made a new row would cut
    // them off.
    EXPECT_EQ(again, id);
    EXPECT_EQ(count("pages"), 1);
    auto row = db().query_one("SELECT * FROM pages WHERE id = ?", {id});
    EXPECT_EQ(row->text("title"), c.title);
    EXPECT_EQ(row->text("note"), c.note);
    EXPECT_EQ(row->text("summary"), c.summary);
    EXPECT_EQ(row->text("last_modified"), c.last_modified);
    EXPECT_EQ(row->text("reticulum_dest"), c.reticulum_dest);
    EXPECT_EQ(_get_page_tags(id, db()), std::vector<std::string>{"kept"});
    // The full-text row follows the stored title, never both.
    EXPECT_EQ(found("Newtitle") + found("Oldtitle"), 1);
    // The sum above shows that just one title is indexed; this shows it is the right one, the old
    // title in the bookmark case.
    EXPECT_EQ(found(c.title), 1);
  }
}

// A new row has no earlier destination to keep, so nullopt reads back as empty text. An address
// that was never saved gives nullopt from both lookups, not an empty note or a zero id.
TEST_F(PagesTest, ANewPageSavedWithoutDestinationHasNone) {
  const auto id = save_page(db(), {"https://b.example/", "t", "b", "", "2025-01-01T00:00:00", "", std::nullopt});
  EXPECT_EQ(find_page_id(db(), "https://b.example/"), id);
  EXPECT_EQ(db().query_one("SELECT reticulum_dest FROM pages WHERE id = ?", {id})->text("reticulum_dest"), "");
  EXPECT_EQ(find_page_id(db(), "https://other.example/"), std::nullopt);
  EXPECT_EQ(find_page_note(db(), "https://other.example/"), std::nullopt);
}

// Page a shares one tag and one link with b and has one more of each for itself. After the delete
// the shared ones must remain and the others must be gone.
TEST_F(PagesTest, DeleteLeavesNothingOfThePageAndOnlyItsOrphanTagsGo) {
  const std::int64_t a = first_save();
  _set_page_tags(a, "shared, only-a", db());
  replace_page_links(db(), a, {{"https://x.example/", "x"}, {"https://y.example/", "y"}});
  // Put in by hand so that the page has a vector to lose; its one-byte content plays no part.
  db().execute("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, 0, 'c', X'00')", {a});
  const std::int64_t b = save_page(db(), {"https://b.example/", "Other", "", "", "", "", std::nullopt});
  _set_page_tags(b, "shared", db());
  // There are now three link rows but two distinct pairs, as both pages link to x with the same
  // label. Deleting a leaves one of each.
  replace_page_links(db(), b, {{"https://x.example/", "x"}});
  db().commit();

  delete_pages(db(), {a, 999});  // an id that names no page is passed over
  db().commit();
  EXPECT_EQ(count("pages"), 1);
  EXPECT_EQ(count("page_tags WHERE page_id = ?", {a}), 0);
  EXPECT_EQ(count("links WHERE page_id = ?", {a}), 0);
  EXPECT_EQ(count("links"), 1);
  EXPECT_EQ(count("link_pairs"), 1) << "the pair b still links to stays";
  EXPECT_EQ(count("chunks"), 0);
  EXPECT_EQ(found("Oldtitle"), 0);
  EXPECT_EQ(found("Other"), 1);
  EXPECT_EQ(tag_names(), std::vector<std::string>{"shared"});
}

TEST_F(PagesTest, LinksAreReplacedAsAWhole) {
  const std::int64_t a = first_save();
  replace_page_links(db(), a, {{"https://x.example/", "x"}, {"https://y.example/", "y"}});
  // The second list drops y, gives x a new label and puts z first. Reading back by id shows that
  // the rows were written in the order of the list.
  replace_page_links(db(), a, {{"https://z.example/", "z"}, {"https://x.example/", "x2"}});
  std::vector<std::string> links;
  for (const auto& row : db().query("SELECT url, label FROM links WHERE page_id = ? ORDER BY id", {a}))
    links.push_back(row.text("url") + " " + row.text("label"));
  EXPECT_EQ(links, (std::vector<std::string>{"https://z.example/ z", "https://x.example/ x2"}));
}

TEST_F(PagesTest, EditAndRetagOfAMissingPageWriteNothing) {
  const std::int64_t a = first_save();
  // Ends the transaction opened by first_save, so in_transaction below tells only about the two
  // refused calls.
  db().commit();
  EXPECT_FALSE(edit_page(db(), a + 1, {"t", "s", "n", "new"}));
  // One id exists and the other does not. The whole call is refused, and the existing page keeps
  // its tag "kept".
  EXPECT_FALSE(retag_pages(db(), {a, a + 1}, "new", RetagMode::kReplace));
  EXPECT_FALSE(db().in_transaction()) << "nothing was written";
  EXPECT_EQ(tag_names(), std::vector<std::string>{"kept"});

  ASSERT_TRUE(edit_page(db(), a, {"Edited", "sum", "why", "Two, one"}));
  auto row = db().query_one("SELECT title, summary, note FROM pages WHERE id = ?", {a});
  EXPECT_EQ(row->text("title") + "|" + row->text("summary") + "|" + row->text("note"), "Edited|sum|why");
  EXPECT_EQ(tag_names(), (std::vector<std::string>{"one", "two"})) << "the dropped tag goes";
  EXPECT_EQ(found("Edited"), 1);
}

TEST_F(PagesTest, RetagAddsToOrReplacesEachPagesTags) {
  const std::int64_t a = first_save();
  const std::int64_t b = save_page(db(), {"https://b.example/", "t", "", "", "", "", std::nullopt});
  _set_page_tags(b, "bee", db());
  // "Kept" falls together with the "kept" that page a already has, so a ends with three tags and
  // b, which had "bee", with four.
  ASSERT_TRUE(retag_pages(db(), {a, b}, "zed, Kept, alpha", RetagMode::kAdd));
  EXPECT_EQ(_get_page_tags(a, db()), (std::vector<std::string>{"alpha", "kept", "zed"}));
  EXPECT_EQ(_get_page_tags(b, db()), (std::vector<std::string>{"alpha", "bee", "kept", "zed"}));
  // Replacing on both pages leaves alpha, bee, kept and zed without a page, so their rows must go
  // too.
  ASSERT_TRUE(retag_pages(db(), {a, b}, "only", RetagMode::kReplace));
  EXPECT_EQ(_get_page_tags(b, db()), std::vector<std::string>{"only"});
  EXPECT_EQ(tag_names(), std::vector<std::string>{"only"}) << "tags no page carries go";
}

}  // namespace
}  // namespace wrenlet::storage
