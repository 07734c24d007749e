/*
 * Drives index_url from an address to the rows it leaves in the database. Each test first scripts
 * in the FakeSite what an address yields, then indexes it, then reads the stored page, links or
 * chunks back through SQL. The fake site also records which addresses were fetched and which
 * embeddings were asked for, so tests can check work that must not happen. Semantic search starts
 * switched off, and tests about vectors turn it on themselves.
 */
#include "acquisition/index_pipeline.h"

#include <gtest/gtest.h>

#include "storage/db.h"
#include "storage/settings.h"
#include "storage/tags.h"
#include "support/fake_site.h"
#include "support/temp_home.h"

namespace wrenlet::acquisition {
namespace {

using wrenlet::testing::FakeSite;

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage::init_db();
    storage::set_setting("semantic_search", "0");
  }
  // Empty when the address has no row. The lookup is by exact text, so callers must pass the
  // normal form of the address.
  std::optional<storage::Row> page(const std::string& url) {
    auto db = storage::get_db();
    return db->query_one("SELECT * FROM pages WHERE url = ?", {url});
  }
  // Ordering by id gives the links in the order they were inserted, so comparisons also check that
  // the page's own order is kept.
  std::vector<std::string> links(long long page_id) {
    auto db = storage::get_db();
    std::vector<std::string> out;
    for (auto& r : db->query("SELECT url, label FROM links WHERE page_id = ? ORDER BY id", {page_id}))
      out.push_back(r.text("url") + " " + r.text("label"));
    return out;
  }

  // Declared before site, so it is destroyed after it; it also exists before SetUp opens the
  // database.
  wrenlet::testing::TempHome home;
  FakeSite site;
};

TEST_F(PipelineTest, StoresPageLinksAndSummaryUnderTheNormalForm) {
  site.page("https://garden.example/tools", "Garden tools", "rakes and hoes", std::string(21, 'd'),
            {{"https://garden.example/rakes", "Rakes"}, {"https://garden.example/hoes", "Hoes"}});
  EXPECT_EQ(index_url("http://WWW.Garden.example/tools#top", "for spring"), "Garden tools");
  EXPECT_EQ(site.fetched, std::vector<std::string>{"https://garden.example/tools"});
  auto row = page("https://garden.example/tools");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("body"), "rakes and hoes");
  EXPECT_EQ(row->text("note"), "for spring");
  EXPECT_EQ(row->text("summary"), std::string(21, 'd'));
  EXPECT_EQ(row->text("last_modified").size(), 19u);
  EXPECT_EQ(links(row->integer("id")),
            (std::vector<std::string>{"https://garden.example/rakes Rakes", "https://garden.example/hoes Hoes"}));

  // One character shorter than the summary above: 21 characters are kept, 20 are not.
  site.page("https://short.example/", "Short", "x", std::string(20, 'd'));
  index_url("https://short.example/");
  EXPECT_EQ(page("https://short.example/")->text("summary"), "") << "20 characters are too few for a summary";
  site.page("https://accents.example/", "Accents", "x", "\xC3\xA9t\xC3\xA9 " + std::string(17, 'x'));
  index_url("https://accents.example/");
  EXPECT_NE(page("https://accents.example/")->text("summary"), "") << "characters, not bytes, are counted";
}

TEST_F(PipelineTest, IndexingAgainKeepsIdAndTagsAndReplacesTheRest) {
  site.page("https://a.example/", "Old", "old body", std::string(30, 'o'), {{"https://a.example/1", "one"}});
  index_url("https://a.example/", "my note");
  auto first = page("https://a.example/");
  {
    auto db = storage::get_db();
    // Tags are written directly on this connection, and the helper is followed by an explicit
    // commit so that the next index_url sees them.
    storage::_set_page_tags(first->integer("id"), "keep, me", *db);
    db->commit();
  }
  // Title, body, summary and link all differ from the first version, so a field left over from it
  // would show.
  site.page("https://a.example/", "New", "new body", "", {{"https://a.example/2", "two"}});
  EXPECT_EQ(index_url("https://www.a.example"), "New") << "another form of the same address";
  auto second = page("https://a.example/");
  // Tags, links and chunks refer to the page by id, so a replaced row with a new id would lose its
  // tags.
  EXPECT_EQ(second->integer("id"), first->integer("id"));
  EXPECT_EQ(second->text("title"), "New");
  EXPECT_EQ(second->text("note"), "") << "no note given: the stored one is erased";
  EXPECT_EQ(second->text("summary"), "");
  EXPECT_EQ(links(second->integer("id")), std::vector<std::string>{"https://a.example/2 two"});
  auto db = storage::get_db();
  EXPECT_EQ(storage::_get_page_tags(second->integer("id"), *db), (std::vector<std::string>{"keep", "me"}));
  EXPECT_EQ(db->query_one("SELECT count(*) AS n FROM pages")->integer("n"), 1);
}

TEST_F(PipelineTest, AFailedFetchChangesNothing) {
  site.page("https://a.example/", "Kept", "body", "", {{"https://a.example/1", "one"}});
  index_url("https://a.example/", "note");
  auto before = page("https://a.example/");
  site.fail("https://a.example/", "Site blocks automated access: 403", acquisition::FetchFailure::kBlocked);
  // The note "other" would show up below if the note were stored before the fetch had succeeded;
  // the later call without a note would likewise have erased it.
  EXPECT_THROW(index_url("https://a.example/", "other"), FetchError);
  site.refuse("https://a.example/", "URL resolves to blocked address: 10.0.0.1");
  EXPECT_THROW(index_url("https://a.example/"), UrlError);
  auto after = page("https://a.example/");
  EXPECT_EQ(after->text("title"), "Kept");
  EXPECT_EQ(after->text("note"), "note");
  EXPECT_EQ(after->text("last_modified"), before->text("last_modified"));
  EXPECT_EQ(links(after->integer("id")).size(), 1u);
  // 99999 is above 65535, the highest port number.
  EXPECT_THROW(index_url("https://bad.example:99999/"), UrlError) << "a malformed port fails before any fetch";
}

TEST_F(PipelineTest, EmbeddingRunsOnlyWhenSemanticSearchIsOnAndItsFailureIsSwallowed) {
  site.page("https://a.example/", "A");
  index_url("https://a.example/");
  EXPECT_TRUE(site.embedded.empty()) << "semantic_search is \"0\"";

  {
    // Removes the row itself, because a missing setting is a different case from the stored "0"
    // tested above.
    auto db = storage::get_db();
    db->execute("DELETE FROM settings WHERE key = 'semantic_search'");
    db->commit();
  }
  index_url("https://a.example/");
  EXPECT_TRUE(site.embedded.empty()) << "an absent setting is off";
  storage::set_setting("semantic_search", "1");
  // The hook writes and then fails before committing: its writes must never be committed later.
  site.embed_hook = [](std::int64_t page_id, storage::Connection& db) {
    db.execute("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, 0, 'half', x'00')",
               {page_id});
    throw std::runtime_error("model missing");
  };
  EXPECT_EQ(index_url("https://a.example/"), "A") << "the failure is swallowed";
  // The attempt is recorded although the hook threw; the two earlier calls, made with the setting
  // off or absent, added nothing.
  EXPECT_EQ(site.embedded.size(), 1u);
  auto db = storage::get_db();
  // An unrelated write and commit. Had the hook's insert been left in an open transaction on a
  // reused connection, this commit would have saved the half-written chunk as well.
  db->execute("INSERT INTO settings (key, value) VALUES ('later', 'commit')");
  db->commit();
  EXPECT_EQ(db->query_one("SELECT count(*) AS n FROM chunks")->integer("n"), 0);
  // The page outlives the failed embedding, so undoing the hook's writes must not undo the page.
  EXPECT_TRUE(db->query_one("SELECT id FROM pages WHERE url = 'https://a.example/'"));
}

// Paths that store many pages leave the vectors to the background embedding: the page is stored
// at once, and vectors of text it no longer has go, so the background finds it without vectors.
TEST_F(PipelineTest, PagesForLaterEmbeddingLoseOnlyVectorsOfTextTheyNoLongerHave) {
  storage::set_setting("semantic_search", "1");
  site.page("https://a.example/", "A", "first text");
  const auto stored_id = [&] { return page("https://a.example/")->integer("id"); };
  // Gives the page one chunk row, as a finished embedding would. Only the number of rows is read,
  // so the one-byte blob need not be a real vector.
  auto add_chunk = [&] {
    auto db = storage::get_db();
    db->execute("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, 0, 'x', x'00')",
                {stored_id()});
    db->commit();
  };
  auto chunks = [&] {
    auto db = storage::get_db();
    return db->query_one("SELECT count(*) AS n FROM chunks WHERE page_id = ?", {stored_id()})->integer("n");
  };
  EXPECT_EQ(index_url("https://a.example/", "", FetchOptions{}, std::nullopt, Vectors::kLater), "A");
  EXPECT_TRUE(site.embedded.empty()) << "nothing embedded on the calling thread";
  EXPECT_EQ(site.embedded_later, 1u);
  ASSERT_TRUE(page("https://a.example/")) << "stored at once";

  add_chunk();
  index_url("https://a.example/", "", FetchOptions{}, std::nullopt, Vectors::kLater);
  EXPECT_EQ(chunks(), 1) << "the same title and text keep their vectors";
  // The first round changes only the title, the second only the body, so each is shown to drop the
  // vectors by itself. The add_chunk at the end of a round gives the next one something to lose.
  for (auto [title, body] : {std::pair{"B", "first text"}, std::pair{"B", "second text"}}) {
    site.page("https://a.example/", title, body);
    index_url("https://a.example/", "", FetchOptions{}, std::nullopt, Vectors::kLater);
    EXPECT_EQ(chunks(), 0) << title << " / " << body;
    add_chunk();
  }
  // One for the first store, one for the unchanged page and two from the loop: a page that keeps
  // its vectors is still passed on for later embedding.
  EXPECT_EQ(site.embedded_later, 4u);
  EXPECT_TRUE(site.embedded.empty());

  storage::set_setting("semantic_search", "0");
  index_url("https://a.example/", "", FetchOptions{}, std::nullopt, Vectors::kLater);
  EXPECT_EQ(site.embedded_later, 4u) << "not with semantic search off";
}

}  // namespace
}  // namespace wrenlet::acquisition
