// Trusted sites read through the distinct (address, label) pairs agree with reading every link.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "search/saved_pages.h"
#include "search/trusted_sites.h"

namespace wrenlet::search {
namespace {

class TrustedSitesTest : public wrenlet::testing::SavedPages {};

// Many links to few addresses under a handful of labels, changed the ways links change: the
// distinct pairs the lookup reads must give exactly what reading every link gives.
TEST_F(TrustedSitesTest, FromPairsMatchEveryLinkRead) {
  std::mt19937 rng(7);
  const std::vector<std::string> urls = {"https://a.example/", "https://b.example/", "https://c.example/x",
                                         "https://d.example/", "https://e.example/"};
  const std::vector<storage::Value> labels = {"asyncio Semaphore", "ASYNCIO queues", "semaphores in threading",
                                              "Asyncio", "os.path", "re: match objects", "Ünïcode ASYNCIO", nullptr};
  std::vector<long long> sources;
  for (int i = 0; i < 6; ++i)
    sources.push_back(add("https://src" + std::to_string(i) + ".example/", "Source " + std::to_string(i)));
  auto fill = [&](int n) {
    for (int i = 0; i < n; ++i)
      link(sources[rng() % sources.size()], urls[rng() % urls.size()], labels[rng() % labels.size()]);
  };
  fill(400);
  struct Query {
    std::string q;
    std::set<std::string> excluded;
  };
  const std::vector<Query> queries = {{"asyncio semaphore", {}}, {"asyncio", {"https://a.example/"}},
                                      {"semaphore", {}},          {"ünïcode", {}},
                                      {"os", {}},                  {"re match", {"https://b.example/"}},
                                      {"queues", {}},              {"nothing here", {}}};
  auto agree = [&](const char* step) {
    auto db = storage::get_db();
    for (const auto& [q, excluded] : queries) {
      auto by_link = _trusted_links_by_link(*db, q, excluded);
      EXPECT_EQ(trusted_links(*db, q, excluded), by_link) << step << ": " << q;
    }
    // The pairs are exactly the distinct ones of the links, each under its first link.
    EXPECT_EQ(db->query("SELECT id, url, label FROM link_pairs ORDER BY id").size(),
              db->query("SELECT min(id) FROM links WHERE label IS NOT NULL GROUP BY url, label").size())
        << step;
    EXPECT_FALSE(db->query_one("SELECT 1 FROM link_pairs p WHERE p.id <> (SELECT min(id) FROM links l "
                               "WHERE l.url = p.url AND l.label = p.label)"))
        << step << ": a pair not under its first link";
  };
  agree("filled");
  ASSERT_FALSE(trusted_links(*storage::get_db(), "asyncio", {}).empty());

  {
    auto db = storage::get_db();
    db->execute("DELETE FROM pages WHERE id = ?", {sources[0]});  // its links go with it
    db->execute("DELETE FROM links WHERE id % 7 = 0");
    db->execute("UPDATE links SET label = 'Asyncio moved' WHERE id % 5 = 0");
    db->execute("UPDATE links SET url = 'https://a.example/' WHERE id % 11 = 0");
    db->commit();
  }
  sources.erase(sources.begin());
  agree("deleted and changed");
  fill(100);
  agree("added to");

  // A file from before the pairs existed gets them from its links.
  {
    auto db = storage::get_db();
    db->execute_script(
        "DROP TRIGGER links_pair_ai; DROP TRIGGER links_pair_ad; DROP TRIGGER links_pair_au; DROP TABLE link_pairs_fts; "
        "DROP TABLE link_pairs; DROP INDEX idx_links_url_label;");
  }
  storage::reset_pool();
  storage::init_db();
  agree("upgraded");
}

// Links that outlived their page (written with foreign keys off): the next link of the pair is
// taken, as reading every link does.
TEST_F(TrustedSitesTest, PassOverALinkWhosePageIsGone) {
  long long gone = add("https://gone.example/", "Gone");
  long long kept = add("https://kept.example/", "Kept");
  link(gone, "https://x.example/", "compost heap");
  link(kept, "https://x.example/", "compost heap");
  {
    storage::Connection raw(storage::database_path(), 1000, /*foreign_keys=*/false);
    raw.execute("DELETE FROM pages WHERE id = ?", {gone});
    raw.commit();
  }
  auto db = storage::get_db();
  auto taken = trusted_links(*db, "compost", {});
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].source_title, "Kept");
  EXPECT_EQ(taken, _trusted_links_by_link(*db, "compost", {}));
}

}  // namespace
}  // namespace wrenlet::search
