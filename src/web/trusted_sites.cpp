#include "web/trusted_sites.h"

#include "text/unicode.h"
#include "text/utf8.h"

namespace wrenlet::web {

namespace {

constexpr std::size_t kTrustedLimit = 20;
// Shorter words cannot be looked up by trigram; a query holding one scans the links in order.
constexpr std::size_t kTrigram = 3;

// Walks candidate links in the store's order, taking those whose lower-cased label holds a query
// word, skipping excluded and repeated URLs, until kTrustedLimit are taken. The source page's
// title is read only for a link that is taken: a label found on many pages offers the same URL
// thousands of times, and most offers end at the seen-URL test.
class TrustedWalk {
 public:
  TrustedWalk(storage::Connection& db, const std::vector<std::string>& words, const std::set<std::string>& excluded)
      : title_of_(db, "SELECT title FROM pages WHERE id = ?"), words_(words), excluded_(excluded) {}

  // Offers one link; false once enough are taken. A link whose page is gone is passed over.
  bool offer(const std::string& url, const storage::Value& label, std::int64_t page_id) {
    if (label.is_null() || excluded_.count(url) || seen_.count(url)) return true;
    std::string lowered = text::unicode_lower(label.text());
    for (const auto& w : words_) {
      if (lowered.find(w) != std::string::npos) {
        title_of_.bind({page_id});
        if (!title_of_.step()) return true;
        std::string title = title_of_.row().text("title");
        title_of_.reset();
        seen_.insert(url);
        taken_.push_back({url, label.text(), std::move(title)});
        break;
      }
    }
    return taken_.size() < kTrustedLimit;
  }
  const std::vector<TrustedLink>& taken() const { return taken_; }

 private:
  storage::Statement title_of_;
  const std::vector<std::string>& words_;
  const std::set<std::string>& excluded_;
  std::set<std::string> seen_;
  std::vector<TrustedLink> taken_;
};

}  // namespace

std::vector<TrustedLink> trusted_links(storage::Connection& db, const std::string& q,
                                       const std::set<std::string>& excluded) {
  std::vector<std::string> words = text::unicode_split(text::unicode_lower(q));
  if (words.empty()) return {};
  TrustedWalk walk(db, words, excluded);
  bool indexable = true;
  for (const auto& w : words) indexable = indexable && text::char_count(w) >= kTrigram;

  if (!indexable) {
    storage::Statement scan(db, "SELECT url, label, page_id FROM links ORDER BY id");
    scan.bind({});
    while (scan.step()) {
      auto row = scan.row();
      if (!walk.offer(row.text("url"), row["label"], row.integer("page_id"))) break;
    }
    return walk.taken();
  }
  // Candidates come from the trigram index in link order (FTS5 hands out rowids ascending, so
  // the walk can stop early); the exact test in the walk decides.
  std::string match;
  for (const auto& w : words) {
    if (!match.empty()) match += " OR ";
    std::string quoted;
    for (char c : w) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    match += "\"" + quoted + "\"";
  }
  storage::Statement candidates(db,
                                "SELECT l.url, l.label, l.page_id FROM links_fts JOIN links l ON l.id = links_fts.rowid "
                                "WHERE links_fts MATCH ? ORDER BY links_fts.rowid");
  try {
    candidates.bind({match});
    while (candidates.step()) {
      auto row = candidates.row();
      if (!walk.offer(row.text("url"), row["label"], row.integer("page_id"))) break;
    }
  } catch (const storage::DatabaseError&) {
  }
  return walk.taken();
}

}  // namespace wrenlet::web
