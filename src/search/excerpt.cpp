// Excerpts of the saved texts: FTS5's snippet() picks the window and finds the matches exactly as
// the keyword query matched them; the pieces and the clipping are done here.
#include "search/excerpt.h"

#include "text/utf8.h"

namespace wrenlet::search {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
// Characters kept before the first match when the text before it is long.
constexpr std::size_t kLeadChars = 80;

// The window of the page's text (column 1 of pages_fts) around its best matches, and whether the
// text is free of the marks' bytes, without which the pieces could not be told apart. For a page
// that matched only outside its text, snippet() gives the start of the text.
constexpr const char* kSnippet =
    "SELECT snippet(pages_fts, 1, ?, ?, ?, ?) AS snippet, "
    "instr(CAST(body AS BLOB), X'FE') = 0 AND instr(CAST(body AS BLOB), X'FF') = 0 AS clean "
    "FROM pages_fts WHERE pages_fts MATCH ? AND rowid = ?";

// The last max_chars code points of valid UTF-8 text.
std::string_view last_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = text.size();
  for (std::size_t n = 0; n < max_chars && pos > 0; ++n) {
    --pos;
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  }
  return text.substr(pos);
}

// Appends a piece, joined to the last one when both are marked alike; empty text adds nothing.
void append(Excerpt& out, std::string_view text, bool marked) {
  if (text.empty()) return;
  if (!out.empty() && out.back().marked == marked) {
    out.back().text += text;
  } else {
    out.push_back({std::string(text), marked});
  }
}

// pieces clipped to about kExcerptChars characters: a long lead-in before the first match keeps
// its last kLeadChars characters from a word's start, and the text stops once kExcerptChars are
// shown, at a word's end where an unmarked piece is cut; "…" stands for what was cut. Cuts fall
// between characters, never inside one.
Excerpt clip(const Excerpt& pieces) {
  Excerpt out;
  std::size_t budget = kExcerptChars;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view text = pieces[i].text;
    const bool marked = pieces[i].marked;
    if (i == 0 && !marked && pieces.size() > 1 && text::char_count(text) > kLeadChars) {
      text = last_chars(text, kLeadChars);
      if (auto blank = text.find(' '); blank != std::string_view::npos) text.remove_prefix(blank + 1);
      append(out, kEllipsis, false);
    }
    const std::size_t n = text::char_count(text);
    if (n <= budget) {
      append(out, text, marked);
      budget -= n;
      continue;
    }
    std::string_view kept = text::first_chars(text, budget);
    if (!marked) {
      if (auto blank = kept.rfind(' '); blank != std::string_view::npos) kept = kept.substr(0, blank);
    }
    append(out, kept, marked);
    append(out, kEllipsis, false);
    break;
  }
  return out;
}

// The start of a page's text, unmarked; head is its first kExcerptChars + 1 characters.
Excerpt start_of_text(std::string_view head) { return clip({{text::repair_utf8(head), false}}); }

}  // namespace

Excerpt _excerpt_from_snippet(std::string_view snippet) {
  Excerpt pieces;
  bool marked = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= snippet.size(); ++i) {
    const bool open = i < snippet.size() && snippet[i] == kMarkOpen[0];
    const bool close = i < snippet.size() && snippet[i] == kMarkClose[0];
    if (i < snippet.size() && !open && !close) continue;
    append(pieces, text::repair_utf8(snippet.substr(start, i - start)), marked);
    if (open) marked = true;
    if (close) marked = false;
    start = i + 1;
  }
  return clip(pieces);
}

std::vector<Excerpt> excerpts(storage::Connection& db, const std::string& match, const std::vector<std::int64_t>& ids) {
  std::vector<Excerpt> out(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const long long id = ids[i];
    std::optional<storage::Row> row;
    try {
      // One page at a time: FTS5 seeks the query's matches straight to the page's row.
      row = db.query_one(kSnippet, {kMarkOpen, kMarkClose, kEllipsis, kExcerptWords, match, id});
    } catch (const storage::DatabaseError&) {
      // An expression FTS5 rejects matched nothing: the page came by meaning alone.
    }
    if (row && row->integer("clean")) {
      out[i] = _excerpt_from_snippet(row->text("snippet"));
      continue;
    }
    // Matched by meaning alone, or a text holding the marks' bytes (written before every way in
    // repaired text): its start, nothing marked.
    if (auto head = db.query_one("SELECT substr(body, 1, ?) AS head FROM pages WHERE id = ?",
                                 {static_cast<long long>(kExcerptChars + 1), id})) {
      out[i] = start_of_text(head->text("head"));
    }
  }
  return out;
}

}  // namespace wrenlet::search
