// Trusted sites: the walk over candidate links, by distinct (address, label) pair or by link.
#include "search/trusted_sites.h"

#include "text/unicode.h"
#include "text/utf8.h"

namespace wrenlet::search {

namespace {

constexpr std::size_t kTrustedLimit = 20;
// Shorter words cannot be looked up by trigram; a query holding one scans in order.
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
    passed_over_ = false;
    if (label.is_null() || excluded_.count(url) || seen_.count(url)) return true;
    std::string lowered = text::unicode_lower(label.text());
    for (const auto& w : words_) {
      if (lowered.find(w) != std::string::npos) {
        title_of_.bind({page_id});
        if (!title_of_.step()) {
          title_of_.reset();
          passed_over_ = true;
          return true;
        }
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
  // The last link offered held a query word but its page is gone.
  bool was_passed_over_for_its_page() const { return passed_over_; }

 private:
  storage::Statement title_of_;
  const std::vector<std::string>& words_;
  const std::set<std::string>& excluded_;
  std::set<std::string> seen_;
  std::vector<TrustedLink> taken_;
  bool passed_over_ = false;
};

// The walk over every candidate link, one per link: the reference the pairs' walk must agree
// with, and what answers when a pair's first link has lost its page (a file whose links outlived
// their page while foreign keys were off), where the next link of the pair would be taken.
std::vector<TrustedLink> walk_links(storage::Connection& db, const std::vector<std::string>& words,
                                    const std::string& match, const std::set<std::string>& excluded) {
  TrustedWalk walk(db, words, excluded);
  if (match.empty()) {
    storage::Statement scan(db, "SELECT url, label, page_id FROM links ORDER BY id");
    scan.bind({});
    while (scan.step()) {
      auto row = scan.row();
      if (!walk.offer(row.text("url"), row["label"], row.integer("page_id"))) break;
    }
    return walk.taken();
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

// The same walk over the distinct (address, label) pairs, each offered as its first link: a later
// link of a pair has the address and label of the first, so it could only be skipped as repeated.
// Sets lost, and stops, when a pair's first link or its page is gone.
std::vector<TrustedLink> walk_pairs(storage::Connection& db, const std::vector<std::string>& words,
                                    const std::string& match, const std::set<std::string>& excluded, bool& lost) {
  TrustedWalk walk(db, words, excluded);
  auto offer = [&](const storage::Row& row) {
    const auto& page_id = row["page_id"];  // NULL: the pair's first link is gone
    bool more = !page_id.is_null() && walk.offer(row.text("url"), row["label"], page_id.integer());
    if (page_id.is_null() || walk.was_passed_over_for_its_page()) {
      lost = true;
      return false;
    }
    return more;
  };
  if (match.empty()) {
    storage::Statement scan(db, "SELECT p.url, p.label, l.page_id FROM link_pairs p LEFT JOIN links l ON l.id = p.id ORDER BY p.id");
    scan.bind({});
    while (scan.step()) {
      if (!offer(scan.row())) break;
    }
    return walk.taken();
  }
  storage::Statement candidates(db,
                                "SELECT p.url, p.label, l.page_id FROM link_pairs_fts JOIN link_pairs p ON p.id = link_pairs_fts.rowid "
                                "LEFT JOIN links l ON l.id = p.id WHERE link_pairs_fts MATCH ? ORDER BY link_pairs_fts.rowid");
  try {
    candidates.bind({match});
    while (candidates.step()) {
      if (!offer(candidates.row())) break;
    }
  } catch (const storage::DatabaseError&) {
  }
  return walk.taken();
}

std::vector<std::string> query_words(const std::string& q) {
  return text::unicode_split(text::unicode_lower(q));
}

// Candidates come from a trigram index in link order (FTS5 hands out rowids ascending, so the
// walk can stop early); the exact test in the walk decides. Shorter words cannot be looked up by
// trigram: empty then, and the walk reads everything in order.
std::string trigram_match(const std::vector<std::string>& words) {
  for (const auto& w : words) {
    if (text::char_count(w) < kTrigram) return {};
  }
  std::string match;
  for (const auto& w : words) {
    if (!match.empty()) match += " OR ";
    std::string quoted;
    for (char c : w) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    match += "\"" + quoted + "\"";
  }
  return match;
}

}  // namespace

std::vector<TrustedLink> _trusted_links_by_link(storage::Connection& db, const std::string& q,
                                                const std::set<std::string>& excluded) {
  std::vector<std::string> words = query_words(q);
  if (words.empty()) return {};
  return walk_links(db, words, trigram_match(words), excluded);
}

std::vector<TrustedLink> trusted_links(storage::Connection& db, const std::string& q,
                                       const std::set<std::string>& excluded) {
  std::vector<std::string> words = query_words(q);
  if (words.empty()) return {};
  const std::string match = trigram_match(words);
  bool lost = false;
  auto taken = walk_pairs(db, words, match, excluded, lost);
  if (!lost) return taken;
  return walk_links(db, words, match, excluded);
}

}  // namespace wrenlet::search
