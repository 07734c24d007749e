// The keyword query over the saved pages' full-text index, and the query's filters in SQL. The
// SQL is made of fixed text only; every tag, host and expression is a bound parameter.
#include "search/keyword.h"

#include <unordered_set>

namespace wrenlet::search {

namespace {

// s with LIKE's wildcards and its escape character escaped by "\".
std::string like_escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The conditions on pages p for q's tags (every one carried) and sites (on one of them), with
// their parameters appended to params. The site test in SQL is a cheap superset (the host
// followed by "/" or ":" anywhere in the address); on_sites makes it exact.
std::string filter_sql(const ParsedQuery& q, std::vector<storage::Value>& params) {
  std::string sql;
  for (const auto& tag : q.tags) {
    sql += " AND p.id IN (SELECT pt.page_id FROM page_tags pt JOIN tags t ON t.id = pt.tag_id WHERE t.name = ?)";
    params.emplace_back(tag);
  }
  if (!q.sites.empty()) {
    sql += " AND (";
    for (std::size_t i = 0; i < q.sites.size(); ++i) {
      sql += i ? " OR " : "";
      sql += "p.url LIKE ? ESCAPE '\\' OR p.url LIKE ? ESCAPE '\\'";
      params.emplace_back("%" + like_escaped(q.sites[i]) + "/%");
      params.emplace_back("%" + like_escaped(q.sites[i]) + ":%");
    }
    sql += ")";
  }
  return sql;
}

bool on_sites(const ParsedQuery& q, const std::string& url) {
  if (q.sites.empty()) return true;
  for (const auto& site : q.sites) {
    if (url_on_site(url, site)) return true;
  }
  return false;
}

// The ids of the rows of sql (selecting p.id and p.url) that are on q's sites, skipping those in
// seen and adding the rest to it; empty when the statement fails (an expression FTS5 rejects).
std::vector<std::int64_t> run(storage::Connection& db, const ParsedQuery& q, const std::string& sql,
                              const std::vector<storage::Value>& params, std::unordered_set<std::int64_t>& seen) {
  std::vector<std::int64_t> ids;
  try {
    for (const auto& row : db.query(sql, params)) {
      const std::int64_t id = row.integer("id");
      if (on_sites(q, row.text("url")) && seen.insert(id).second) ids.push_back(id);
    }
  } catch (const storage::DatabaseError&) {
    ids.clear();
  }
  return ids;
}

// The pages matching the FTS5 expression match and q's filters, best first.
std::vector<std::int64_t> matching(storage::Connection& db, const ParsedQuery& q, const std::string& match,
                                   std::unordered_set<std::int64_t>& seen) {
  std::vector<storage::Value> params{match};
  const std::string filters = filter_sql(q, params);
  params.emplace_back(kKeywordLimit);
  // bm25's weights follow the columns of pages_fts: title, body, url, note.
  return run(db, q,
             "SELECT p.id, p.url FROM pages_fts JOIN pages p ON p.id = pages_fts.rowid WHERE pages_fts MATCH ?" +
                 filters + " ORDER BY bm25(pages_fts, 10.0, 1.0, 5.0, 3.0) LIMIT ?",
             params, seen);
}

}  // namespace

KeywordRanking keyword_ranking(storage::Connection& db, const ParsedQuery& q) {
  KeywordRanking ranking;
  std::unordered_set<std::int64_t> seen;
  ranking.ids = matching(db, q, all_terms_expression(q), seen);
  ranking.all_terms = ranking.ids.size();
  const std::string some = some_terms_expression(q);
  // Every page of the first tier holds some of the words too, so the second query's first
  // kKeywordLimit rows hold enough new pages to fill the list. Its cost is that of searching
  // for the commonest word alone, and it is skipped whenever the first tier is full already.
  if (!some.empty() && ranking.ids.size() < static_cast<std::size_t>(kKeywordLimit)) {
    for (std::int64_t id : matching(db, q, some, seen)) {
      if (ranking.ids.size() == static_cast<std::size_t>(kKeywordLimit)) break;
      ranking.ids.push_back(id);
    }
  }
  return ranking;
}

std::vector<std::int64_t> filtered_pages(storage::Connection& db, const ParsedQuery& q) {
  std::vector<storage::Value> params;
  std::string sql = "SELECT p.id, p.url FROM pages p WHERE 1" + filter_sql(q, params);
  if (!q.excluded.empty()) {
    sql += " AND p.id NOT IN (SELECT rowid FROM pages_fts WHERE pages_fts MATCH ?)";
    params.emplace_back(excluded_expression(q));
  }
  sql += " ORDER BY p.last_modified DESC, p.id DESC LIMIT ?";
  params.emplace_back(kKeywordLimit);
  std::unordered_set<std::int64_t> seen;
  return run(db, q, sql, params, seen);
}

std::vector<std::int64_t> keep_filtered(storage::Connection& db, const ParsedQuery& q,
                                        const std::vector<std::int64_t>& ids) {
  if (ids.empty() || (!q.has_filters() && q.excluded.empty())) return ids;
  std::vector<storage::Value> params;
  std::string placeholders;
  for (auto id : ids) {
    placeholders += placeholders.empty() ? "?" : ", ?";
    params.emplace_back(static_cast<long long>(id));
  }
  std::string sql = "SELECT p.id, p.url FROM pages p WHERE p.id IN (" + placeholders + ")" + filter_sql(q, params);
  if (!q.excluded.empty()) {
    sql += " AND p.id NOT IN (SELECT rowid FROM pages_fts WHERE pages_fts MATCH ?)";
    params.emplace_back(excluded_expression(q));
  }
  std::unordered_set<std::int64_t> seen;
  const auto kept_ids = run(db, q, sql, params, seen);
  const std::unordered_set<std::int64_t> kept(kept_ids.begin(), kept_ids.end());
  std::vector<std::int64_t> out;
  for (auto id : ids) {
    if (kept.count(id)) out.push_back(id);
  }
  return out;
}

}  // namespace wrenlet::search
