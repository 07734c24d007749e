// The search page: keyword ranking over the saved pages (FTS5 bm25), fused with semantic
// similarity when semantic search is on, then matching links found on saved pages ("trusted
// sites") and matching pages of subscribed peers.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>


#include "acquisition/url.h"
#include "semantic/deferred_embedding.h"
#include "semantic/hybrid.h"
#include "storage/db.h"
#include "storage/settings.h"
#include "storage/tags.h"
#include "text/unicode.h"
#include "web/handlers.h"
#include "web/links.h"
#include "web/search_query.h"
#include "web/trusted_sites.h"

namespace wrenlet::web {

namespace {

constexpr int kKeywordLimit = 100;
constexpr int kRemoteLimit = 50;

std::vector<std::int64_t> keyword_ids(storage::Connection& db, const std::string& match) {
  std::vector<std::int64_t> ids;
  try {
    for (const auto& row : db.query(
             "SELECT p.id FROM pages_fts JOIN pages p ON p.id = pages_fts.rowid WHERE pages_fts MATCH ? "
             "ORDER BY bm25(pages_fts, 10.0, 1.0, 5.0, 3.0) LIMIT ?",
             {match, kKeywordLimit})) {
      ids.push_back(row.integer("id"));
    }
  } catch (const storage::DatabaseError&) {
    ids.clear();  // an expression FTS5 rejects finds nothing
  }
  return ids;
}

std::vector<std::int64_t> fused_ids(storage::Connection& db, const std::string& q, std::vector<std::int64_t> keyword) {
  if (!storage::semantic_search_enabled()) return keyword;
  try {
    // The query's vector needs the model; while it is still being fetched, keywords answer alone.
    if (semantic::index_stats().count > 0 && !semantic::model_if_ready()) return keyword;
    bool rerank = storage::reranker_enabled();
    std::vector<std::int64_t> ids;
    for (const auto& hit : semantic::hybrid_search(q, keyword, kKeywordLimit, &db, rerank)) ids.push_back(hit.page_id);
    return ids;
  } catch (...) {
    return keyword;
  }
}

std::string result_block(storage::Connection& db, const storage::Row& row) {
  std::string html = "<div class=\"result\">" + link_or_text(row.text("url"), Html::text(row.text("title"))).str() +
                     "<br><small>" + esc(row.text("url")) + "</small>";
  if (auto summary = row.text("summary"); !summary.empty()) html += "<br>" + esc(summary);
  if (auto note = row.text("note"); !note.empty()) html += "<div class=\"note\"><em>" + esc(note) + "</em></div>";
  auto tags = storage::_get_page_tags(row.integer("id"), db);
  if (!tags.empty()) {
    html += "<div class=\"tags\">";
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (i) html += " ";
      html += "<a href=\"/tags/" + esc(percent_encode(tags[i])) + "\" class=\"tag\">[" + esc(tags[i]) + "]</a>";
    }
    html += "</div>";
  }
  return html + "</div>";
}

std::string trusted_block(const std::vector<TrustedLink>& links) {
  if (links.empty()) return {};
  std::string html = "<details class=\"trusted\"><summary>from your trusted sites (" + std::to_string(links.size()) +
                     ")</summary><ul>";
  for (const auto& l : links) {
    html += "<li>" + link_or_text(safe_clean_url(l.url), Html::text(l.label)).str() + " <small>\xE2\x80\x94 from " +
            esc(l.source_title) + "</small></li>";
  }
  return html + "</ul></details>";
}

std::string remote_blocks(storage::Connection& db, const std::string& match) {
  struct Match {
    std::string url, title, note;
  };
  std::vector<std::string> order;
  std::map<std::string, std::vector<Match>> groups;
  try {
    for (const auto& row : db.query(
             "SELECT rp.url, rp.title, rp.note, s.name FROM remote_pages_fts "
             "JOIN remote_pages rp ON rp.id = remote_pages_fts.rowid "
             "JOIN subscriptions s ON s.id = rp.subscription_id "
             "WHERE remote_pages_fts MATCH ? ORDER BY rank LIMIT ?",
             {match, kRemoteLimit})) {
      std::string name = row.text("name");
      if (name.empty()) name = "unknown";
      if (!groups.count(name)) order.push_back(name);
      groups[name].push_back({row.text("url"), row.text("title"), row.text("note")});
    }
  } catch (const storage::DatabaseError&) {
    return {};
  }
  std::string html;
  for (const auto& name : order) {
    const auto& matches = groups[name];
    html += "<details class=\"remote\" open><summary>from " + esc(name) + " (" + std::to_string(matches.size()) +
            ")</summary><ul>";
    for (const auto& m : matches) {
      std::string clean = safe_clean_url(m.url);
      html += "<li>" + link_or_text(clean, Html::text(m.title)).str();
      if (!m.note.empty()) html += " \xE2\x80\x94 <em>" + esc(m.note) + "</em>";
      html += " <small>(" + esc(clean) + ")</small></li>";
    }
    html += "</ul></details>";
  }
  return html;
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
  const long long n = db.query_one("SELECT count(*) AS n FROM pages")->integer("n");
  std::unique_lock held(lock);
  // Counted after the version was taken: at least as new as it says.
  if (version >= counted_at) {
    counted_at = version;
    counted = n;
  }
  return n;
}

}  // namespace

ResponseData handle_search(const FormFields& query) {
  const std::string q = text::unicode_trim(first_value(query, "q"));
  const long long page = _paginate(query);

  auto db = storage::get_db();
  const long long count = page_count(*db);
  std::string html = "<form method=\"get\" action=\"/\"><input name=\"q\" value=\"" + esc(q) +
                     "\" placeholder=\"search your index\" size=\"40\"> <button type=\"submit\">search</button></form>"
                     "<p class=\"meta\">" + std::to_string(count) +
                     " pages indexed \xC2\xB7 <a href=\"/add\">+ add url</a></p>";
  if (q.empty()) return _respond(html);

  const std::string match = _sanitize_fts_query(q);
  auto fused = fused_ids(*db, q, keyword_ids(*db, match));
  const long long total = static_cast<long long>(fused.size());
  const long long offset = (page - 1) * PER_PAGE;

  std::vector<std::int64_t> shown(fused.begin() + std::min<long long>(offset, total),
                                  fused.begin() + std::min<long long>(offset + PER_PAGE, total));
  std::map<std::int64_t, storage::Row> rows;
  if (!shown.empty()) {
    std::string placeholders;
    std::vector<storage::Value> params;
    for (auto id : shown) {
      placeholders += placeholders.empty() ? "?" : ", ?";
      params.emplace_back(static_cast<long long>(id));
    }
    for (auto& row : db->query("SELECT id, url, title, note, summary FROM pages WHERE id IN (" + placeholders + ")", params))
      rows.emplace(row.integer("id"), row);
  }

  std::set<std::string> excluded;
  std::string results;
  for (auto id : shown) {
    auto it = rows.find(id);
    if (it == rows.end()) continue;
    excluded.insert(it->second.text("url"));
    results += result_block(*db, it->second);
  }
  html += results.empty() ? "<p>No results in your index.</p>" : results;
  html += _page_nav(page, total, "/?q=" + percent_encode(q)).str();
  html += trusted_block(trusted_links(*db, q, excluded));
  html += remote_blocks(*db, match);
  return _respond(html);
}

}  // namespace wrenlet::web
