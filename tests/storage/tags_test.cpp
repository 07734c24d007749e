/*
 * Checks how typed tag text is split into names and how those names are stored against pages. The
 * parsing cases need no database; the other tests run on a new database under a temporary home,
 * with two pages inserted first and one connection held throughout. They count rows as well as
 * reading names back, so duplicates and leftovers show up.
 */
#include "storage/tags.h"

#include <gtest/gtest.h>

#include "storage/db.h"
#include "support/temp_home.h"

namespace wrenlet::storage {
namespace {

class TagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_db();
    db_ = std::make_unique<Db>(get_db());
    page_a = add_page("https://a.example/");
    page_b = add_page("https://b.example/");
  }
  long long add_page(const char* url) {
    (*db_)->execute("INSERT INTO pages (url, title) VALUES (?, 't')", {url});
    return (*db_)->last_insert_rowid();
  }
  long long count(const char* table) {
    // A table name cannot be a bound parameter, so it is joined into the SQL; pass literals only.
    return (*db_)->query_one(std::string("SELECT count(*) AS n FROM ") + table)->integer("n");
  }
  Connection& db() { return **db_; }

  // Declared before db_ and so destroyed after it: the connection goes before the pool is reset
  // and the directory removed.
  wrenlet::testing::TempHome home;
  std::unique_ptr<Db> db_;
  long long page_a = 0, page_b = 0;
};

TEST(TagString, Cases) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"  Rust , ,web dev,RUST,\tweb dev ", {"rust", "web dev"}},
      {"", {}},
      {" , ,\n,", {}},
      {"\xC3\x89T\xC3\x89,\xC3\xA9t\xC3\xA9", {"\xC3\xA9t\xC3\xA9"}},               // ÉTÉ and été are one tag
      {"\xE2\x80\x83spaced\xC2\xA0", {"spaced"}},                                    // em space, no-break space
      {"\xC4\xB0stanbul", {"i\xCC\x87stanbul"}},                                     // full lower-case of İ
      {"a;b,c=d", {"a;b", "c=d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tag_string(c.text), c.names) << c.text;
}

TEST_F(TagsTest, SetGetAndReplace) {
  _set_page_tags(page_a, "zebra, Apple,  mango ,apple", db());
  EXPECT_EQ(_get_page_tags(page_a, db()), (std::vector<std::string>{"apple", "mango", "zebra"}));
  EXPECT_EQ(count("page_tags"), 3);

  _set_page_tags(page_a, "zebra, Apple,  mango ,apple", db());
  EXPECT_EQ(count("tags"), 3) << "setting the same tags again adds no rows";
  EXPECT_EQ(count("page_tags"), 3);

  _set_page_tags(page_b, "APPLE", db());
  EXPECT_EQ(count("tags"), 3) << "one row per name whatever the case typed";

  _set_page_tags(page_a, "", db());
  EXPECT_TRUE(_get_page_tags(page_a, db()).empty());
  EXPECT_EQ(count("tags"), 3) << "dropped tags stay until the clean-up";
  _cleanup_orphaned_tags(db());
  // Only apple is left, still held by page_b; mango and zebra lost their last page above.
  EXPECT_EQ(count("tags"), 1);
  EXPECT_EQ(_get_page_tags(page_b, db()), std::vector<std::string>{"apple"});
  EXPECT_TRUE(_get_page_tags(9999, db()).empty());
}

TEST_F(TagsTest, NoCommitAndForeignKeysHold) {
  // Settles the pages inserted by SetUp, so that the rollback below undoes the tags alone.
  db().commit();
  _set_page_tags(page_a, "kept?", db());
  db().rollback();
  EXPECT_TRUE(_get_page_tags(page_a, db()).empty()) << "the caller's transaction decides";
  EXPECT_THROW(_set_page_tags(424242, "x", db()), DatabaseError);
  // Separators alone yield no names, so no row is written that could break the foreign key.
  EXPECT_NO_THROW(_set_page_tags(424242, " , ", db()));
}

}  // namespace
}  // namespace wrenlet::storage
