// The search: the ranking, the rows of its shown page, trusted sites and friends' matches.
#include "search/search.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "search/query_syntax.h"
#include "search/hybrid.h"
#include "search/keyword.h"
#include "semantic/deferred_embedding.h"
#include "semantic/vector_index.h"
#include "storage/db.h"
#include "storage/page_checks.h"
#include "storage/page_queries.h"
#include "storage/settings.h"
#include "text/unicode.h"

namespace wrenlet::search {

namespace {

// The keyword ranking fused with semantic similarity while semantic search is on; the keyword
// ranking alone whenever the semantic side cannot answer. Semantic pages are held to the query's
// filters and exclusions as keyword pages are. Sets fused when the result is fused.
std::vector<std::int64_t> ranking(storage::Connection& db, const ParsedQuery& q, const std::vector<std::int64_t>& keyword,
                                  bool& fused) {
  fused = false;
  if (!storage::semantic_search_enabled()) return keyword;
  try {
    // The query's vector needs the model; while it is still being fetched, keywords answer alone.
    if (semantic::index_stats().count > 0 && !semantic::model_if_ready()) return keyword;
    const std::string text = terms_text(q);
    auto semantic = semantic::semantic_search(text, kSemanticCandidates, &db);
    if (q.has_filters() || !q.excluded.empty()) {
      std::vector<std::int64_t> semantic_ids;
      for (const auto& hit : semantic) semantic_ids.push_back(hit.page_id);
      const auto kept_ids = keep_filtered(db, q, semantic_ids);
      const std::set<std::int64_t> kept(kept_ids.begin(), kept_ids.end());
      std::erase_if(semantic, [&](const semantic::SemanticHit& hit) { return !kept.count(hit.page_id); });
    }
    const bool rerank = storage::reranker_enabled();
    std::vector<std::int64_t> ids;
    for (const auto& hit : rank_hybrid(text, keyword, semantic, kKeywordLimit, &db, rerank)) ids.push_back(hit.page_id);
    fused = true;
    return ids;
  } catch (...) {
    return keyword;
  }
}

// The rows, tags and excerpts (for match) of the pages ids, in the order of ids; a page deleted
// meanwhile is left out. The saved text is read with the row: the note and summary are stored
// after it, so reading them walks the text's pages anyway.
std::vector<PageResult> page_results(storage::Connection& db, const std::vector<std::int64_t>& ids,
                                     const std::string& match) {
  if (ids.empty()) return {};
  std::string placeholders;
  std::vector<storage::Value> params;
  for (auto id : ids) {
    placeholders += placeholders.empty() ? "?" : ", ?";
    params.emplace_back(static_cast<long long>(id));
  }
  std::map<std::int64_t, storage::Row> rows;
  const std::string sql = "SELECT id, url, title, note, summary, body FROM pages WHERE id IN (" + placeholders + ")";
  for (auto& row : db.query(sql, params)) rows.emplace(row.integer("id"), std::move(row));
  // The tags of every shown page at once, each page's in name order.
  std::map<std::int64_t, std::vector<std::string>> tags;
  for (const auto& row : db.query("SELECT pt.page_id, t.name FROM page_tags pt JOIN tags t ON t.id = pt.tag_id "
                                  "WHERE pt.page_id IN (" +
                                      placeholders + ") ORDER BY pt.page_id, t.name",
                                  params)) {
    tags[row.integer("page_id")].push_back(row.text("name"));
  }
  std::vector<PageResult> results;
  std::vector<std::string_view> texts;
  for (auto id : ids) {
    auto it = rows.find(id);
    if (it == rows.end()) continue;
    const storage::Row& row = it->second;
    auto page_tags = tags.find(id);
    results.push_back({id, row.text("url"), row.text("title"), row.text("note"), row.text("summary"),
                       page_tags == tags.end() ? std::vector<std::string>{} : std::move(page_tags->second), {}});
    texts.push_back(text_of(row["body"]));
  }
  auto page_excerpts = excerpts_of_texts(match, texts);
  for (std::size_t i = 0; i < results.size(); ++i) results[i].excerpt = std::move(page_excerpts[i]);
  const std::set<std::int64_t> broken = storage::broken_among(db, ids);
  for (auto& result : results) result.broken = broken.count(result.id) > 0;
  return results;
}

// The number of saved pages, counted again only after something was committed: a full count
// reads an index entry per page, milliseconds at a hundred thousand pages, on every page view.
long long page_count(storage::Connection& db) {
  static std::mutex lock;
  static std::uint64_t counted_at = 0;
  static long long counted = 0;
  const std::uint64_t version = storage::store_version();
  {
    std::unique_lock held(lock);
    if (counted_at == version) return counted;
  }
  const long long n = storage::count_pages(db);
  std::unique_lock held(lock);
  // Counted after the version was taken: at least as new as it says.
  if (version >= counted_at) {
    counted_at = version;
    counted = n;
  }
  return n;
}

// One read transaction for the statements it outlives: each statement outside a transaction
// takes and drops the store's read lock on its own, and the shown page's rows, tags, checks,
// trusted links and friends' matches are some thirty statements. They also all see one state of
// the store. Only reads run under it; the pool rolls back whatever is left open.
class ReadTogether {
 public:
  explicit ReadTogether(storage::Connection& db) : db_(db) {
    if (db_.in_transaction()) return;
    try {
      db_.execute_script("BEGIN");
      began_ = true;
    } catch (const storage::DatabaseError&) {
    }
  }
  ~ReadTogether() {
    if (!began_) return;
    try {
      db_.rollback();
    } catch (const storage::DatabaseError&) {
    }
  }
  ReadTogether(const ReadTogether&) = delete;
  ReadTogether& operator=(const ReadTogether&) = delete;

 private:
  storage::Connection& db_;
  bool began_ = false;
};

}  // namespace

Results run(const Query& query) {
  Results results;
  results.text = text::unicode_trim(query.text);
  results.page = query.page;
  results.per_page = query.per_page;

  auto db = storage::get_db();
  results.pages_indexed = page_count(*db);
  if (results.text.empty()) return results;

  const ParsedQuery q = parse_query(results.text);
  std::vector<std::int64_t> ranked;
  std::set<std::int64_t> partial;
  if (q.has_terms()) {
    const KeywordRanking keyword = keyword_ranking(*db, q);
    partial.insert(keyword.ids.begin() + static_cast<std::ptrdiff_t>(keyword.all_terms), keyword.ids.end());
    ranked = ranking(*db, q, keyword.ids, results.fused);
    if (!results.fused && !partial.empty()) results.partial_from = static_cast<long long>(keyword.all_terms);
  } else if (q.has_filters()) {
    ranked = filtered_pages(*db, q);
  } else if (!q.typed.empty()) {
    // Stopwords alone match no page by keyword; by meaning they still may.
    ranked = ranking(*db, q, {}, results.fused);
  }
  results.total = static_cast<long long>(ranked.size());
  const long long offset = (query.page - 1) * query.per_page;
  const std::vector<std::int64_t> shown(ranked.begin() + std::min(offset, results.total),
                                        ranked.begin() + std::min(offset + query.per_page, results.total));
  ReadTogether together(*db);
  results.own = page_results(*db, shown, marked_terms_expression(q));
  for (auto& page : results.own) page.partial = partial.count(page.id) > 0;

  std::set<std::string> excluded;
  for (const auto& page : results.own) excluded.insert(page.url);
  results.trusted = trusted_links(*db, terms_text(q), excluded);
  results.friends = friends_matches(*db, all_terms_expression(q));
  return results;
}

}  // namespace wrenlet::search
