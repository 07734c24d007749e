// The keyword query over the saved pages' full-text index.
#include "search/keyword.h"

namespace wrenlet::search {

std::vector<std::int64_t> keyword_ids(storage::Connection& db, const std::string& match) {
  std::vector<std::int64_t> ids;
  try {
    // bm25's weights follow the columns of pages_fts: title, body, url, note.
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

}  // namespace wrenlet::search
