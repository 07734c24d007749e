// Hybrid ranking: the keyword and semantic rankings fused, cut to the limit or handed to the
// reranker, with each page's best chunk; and the whole search over stored pages.
#include <gtest/gtest.h>

#include "search/hybrid.h"
#include "search/search.h"
#include "semantic/numbered_pages.h"
#include "storage/settings.h"

namespace search = wrenlet::search;
namespace sem = wrenlet::semantic;
namespace storage = wrenlet::storage;

namespace {

class Hybrid : public sem::testing::NumberedPages {
 protected:
  static std::vector<sem::SemanticHit> semantic(std::vector<std::int64_t> ids) {
    std::vector<sem::SemanticHit> hits;
    float score = 0.9f;
    for (auto id : ids) hits.push_back({id, score -= 0.01f, "page " + std::to_string(id) + ": chunk"});
    return hits;
  }

  static std::vector<std::int64_t> ids(const std::vector<search::HybridHit>& hits) {
    std::vector<std::int64_t> out;
    for (const auto& h : hits) out.push_back(h.page_id);
    return out;
  }

  std::vector<std::int64_t> ranked(const std::vector<std::int64_t>& keyword, const std::vector<std::int64_t>& sem_ids,
                                   bool rerank, std::size_t limit = 10) {
    auto db = storage::get_db();
    return ids(search::rank_hybrid("gardens", keyword, semantic(sem_ids), limit, &*db, rerank));
  }
};

TEST_F(Hybrid, FusionOrdersWithoutACrossEncoder) {
  add_pages(120);
  const std::int64_t A = 1, B = 2, C = 3, D = 4;
  struct Case {
    const char* name;
    std::vector<std::int64_t> keyword, semantic, expected;
  };
  const std::vector<Case> cases = {
      {"keywords alone", {5, 9, 2}, {}, {5, 9, 2}},
      {"semantic alone", {}, {C, D}, {C, D}},
      {"nothing", {}, {}, {}},
      {"A in both lists wins", {A, B}, {C, A}, {A, C, B}},
      {"equal scores keep table order", {A, B}, {C}, {A, C, B}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ranked(c.keyword, c.semantic, false), c.expected) << c.name;
    // With reranking on but no cross-encoder files the order is the same.
    EXPECT_EQ(ranked(c.keyword, c.semantic, true), c.expected) << c.name << " (rerank)";
  }
  auto db = storage::get_db();
  auto hits = search::rank_hybrid("q", {5, 9, 2}, semantic({9}), 10, &*db, false);
  EXPECT_EQ(hits[0].chunk_text, "page 9: chunk");  // 9 is in both lists
  EXPECT_EQ(hits[1].chunk_text, "");

  EXPECT_EQ(ranked(range(1, 100), {}, true), range(1, 30));
  EXPECT_EQ(ranked(range(1, 100), {}, false, 5), range(1, 5));
  EXPECT_EQ(ranked(range(1, 100), {}, true, 100).size(), 30u);
  EXPECT_EQ(sem::reranker_slot().published(), nullptr);
}

TEST_F(Hybrid, SearchesStoredPagesEndToEnd) {
  install_model();
  add_pages(3);
  auto db = storage::get_db();
  EXPECT_TRUE(search::hybrid_search("gardens", {}, 10, &*db).empty());  // no index yet
  EXPECT_EQ(ids(search::hybrid_search("gardens", {2, 1}, 10, &*db)), (std::vector<std::int64_t>{2, 1}));
  for (int i = 1; i <= 3; ++i) {
    auto row = db->query_one("SELECT title, body FROM pages WHERE id = ?", {i});
    sem::store_embeddings(i, row->text("title"), row->text("body"), *db);
  }
  auto hits = search::hybrid_search("gardens", {}, 10, &*db, true);
  ASSERT_EQ(hits.size(), 3u);
  for (const auto& h : hits) EXPECT_EQ(h.chunk_text.rfind("page " + std::to_string(h.page_id) + ": ", 0), 0u);
}

// The search fuses the whole keyword ranking, pages holding some of the words included, with the
// semantic pages; the query's filters hold for the semantic pages too.
TEST_F(Hybrid, SearchFusesPartialMatchesAndFiltersSemanticPages) {
  install_model();
  add_pages(3);
  storage::set_setting("semantic_search", "1");
  storage::set_setting("use_reranker", "0");
  {
    auto db = storage::get_db();
    for (int i = 1; i <= 3; ++i) {
      auto row = db->query_one("SELECT title, body FROM pages WHERE id = ?", {i});
      sem::store_embeddings(i, row->text("title"), row->text("body"), *db);
    }
    // A page the vectors do not know: only its words can bring it.
    db->execute("INSERT INTO pages (id, url, title, body) VALUES (4, 'https://p4.example/', 'Tandems', "
                "'bicycles for two')");
    db->commit();
  }
  const search::Results r = search::run({.text = "bicycles zyxwvut"});
  EXPECT_TRUE(r.fused);
  EXPECT_EQ(r.partial_from, -1) << "fused: the tiers are mixed";
  ASSERT_EQ(r.total, 4);
  bool found = false;
  for (const auto& page : r.own) {
    EXPECT_TRUE(page.partial) << page.id << " holds bicycles only";
    found = found || page.id == 4;
  }
  EXPECT_TRUE(found) << "the partial keyword match is fused in";

  const search::Results site = search::run({.text = "gardens site:p2.example"});
  ASSERT_EQ(site.own.size(), 1u);
  EXPECT_EQ(site.own[0].id, 2);
  const search::Results excluded = search::run({.text = "tandems -bicycles"});
  EXPECT_EQ(excluded.total, 0) << "semantic pages holding an excluded word are left out";
}

}  // namespace
