// Excerpts of the saved texts: FTS5's snippet(), over the shown pages alone, picks the window and
// finds the matches exactly as the keyword query matched them; the pieces and the clipping are
// done here.
#include "search/excerpt.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "text/utf8.h"

namespace wrenlet::search {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
// Characters kept before the first match when the text before it is long.
constexpr std::size_t kLeadChars = 80;

// The window of the page's text (column 1) around its best matches, and whether the text is free
// of the marks' bytes, without which the pieces could not be told apart. For a page that matched
// only outside its text, snippet() gives the start of the text.
constexpr const char* kSnippet =
    "SELECT rowid, snippet(texts, 1, ?1, ?2, ?3, ?4) AS snippet, "
    "instr(CAST(body AS BLOB), X'FE') = 0 AND instr(CAST(body AS BLOB), X'FF') = 0 AS clean "
    "FROM texts WHERE texts MATCH ?5";

// Bytes of a text put before its first hit and after it into the excerpts' table: far more than an
// excerpt shows, so that snippet() still chooses among the matches near the first, while a long
// page with hundreds of matches costs no more to tokenize and score than a short one.
constexpr std::size_t kWindowBefore = 1024;
constexpr std::size_t kWindowAfter = 3072;

// The words of an expression from _sanitize_fts_query (the runs of letters and digits inside its
// quoted strings), ASCII letters lower-cased.
std::vector<std::string> match_terms(std::string_view match) {
  std::vector<std::string> terms;
  std::string current;
  bool quoted = false;
  for (char c : match) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"') quoted = !quoted;  // a doubled quote inside a string toggles twice
    if (quoted && (std::isalnum(u) || u >= 0x80)) {
      current.push_back(static_cast<char>(std::tolower(u)));
    } else if (!current.empty()) {
      terms.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) terms.push_back(std::move(current));
  return terms;
}

// The part of text around the first word that starts with one of terms (ASCII letters in any case),
// from a word's start to a character's end; the start of the text when none is found as written
// (a word the index matched through folding other than ASCII case, or a match outside the text).
std::string_view around_first_hit(std::string_view text, const std::vector<std::string>& terms) {
  std::string lowered(text);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t first = std::string::npos;
  auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || (c & 0x80); };
  for (const auto& term : terms) {
    // Only where a word starts: "os" is not in "most".
    auto at = lowered.find(term);
    while (at != std::string::npos && at > 0 && word_char(lowered[at - 1])) at = lowered.find(term, at + 1);
    first = std::min(first, at);
  }
  if (first == std::string::npos) first = 0;
  std::size_t begin = first > kWindowBefore ? first - kWindowBefore : 0;
  if (begin > 0) {
    // From the first blank on, so the window neither starts inside a word nor inside a character.
    const auto blank = text.find_first_of(" \t\n", begin);
    begin = blank != std::string_view::npos && blank < first ? blank + 1 : first;
  }
  std::size_t end = std::min(text.size(), first + kWindowAfter);
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return text.substr(begin, end - begin);
}

// The shown pages' columns in a full-text table of their own, in memory: snippet() there costs
// the tokenizing of ten texts, where on the whole index a query's prefix word is expanded over
// every page that has one of its words, for each page again (tens of milliseconds for a common
// word at 100,000 pages). A connection of its own, not the pool's, so its writes never open a
// transaction on the store; one per thread, made on first use.
class ShownTexts {
 public:
  ShownTexts() {
    if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, "CREATE VIRTUAL TABLE texts USING fts5(title, body, url, note)", nullptr, nullptr,
                     nullptr) != SQLITE_OK) {
      throw storage::DatabaseError("cannot make the excerpts' table", SQLITE_ERROR);
    }
  }
  ~ShownTexts() { sqlite3_close_v2(db_); }
  ShownTexts(const ShownTexts&) = delete;
  ShownTexts& operator=(const ShownTexts&) = delete;

  // Each matching page's snippet among rows, if its text is clean of the marks' bytes. The rows
  // go in within a transaction that is rolled back: FTS5 keeps them in memory meanwhile and never
  // writes them out, and the table is empty again for the next search.
  std::map<std::int64_t, std::string> snippets(const std::vector<storage::Row>& rows, const std::string& match) {
    sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    fill(rows, match_terms(match));
    auto out = matches(match);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return out;
  }

 private:
  void fill(const std::vector<storage::Row>& rows, const std::vector<std::string>& terms) {
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO texts (rowid, title, body, url, note) VALUES (?, ?, ?, ?, ?)", -1, &insert,
                       nullptr);
    for (const auto& row : rows) {
      sqlite3_bind_int64(insert, 1, row.integer("id"));
      int column = 2;
      for (const char* name : {"title", "body", "url", "note"}) {
        const std::string text = row.text(name);
        const std::string_view kept = std::string_view(name) == "body" ? around_first_hit(text, terms) : text;
        sqlite3_bind_text(insert, column++, kept.data(), static_cast<int>(kept.size()), SQLITE_TRANSIENT);
      }
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
  }

  std::map<std::int64_t, std::string> matches(const std::string& match) {
    std::map<std::int64_t, std::string> out;
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db_, kSnippet, -1, &query, nullptr) != SQLITE_OK) return out;
    sqlite3_bind_text(query, 1, kMarkOpen.data(), static_cast<int>(kMarkOpen.size()), SQLITE_STATIC);
    sqlite3_bind_text(query, 2, kMarkClose.data(), static_cast<int>(kMarkClose.size()), SQLITE_STATIC);
    sqlite3_bind_text(query, 3, kEllipsis.data(), static_cast<int>(kEllipsis.size()), SQLITE_STATIC);
    sqlite3_bind_int(query, 4, kExcerptWords);
    sqlite3_bind_text(query, 5, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
    // An expression FTS5 rejects ends the loop at once: nothing matched.
    while (sqlite3_step(query) == SQLITE_ROW) {
      if (sqlite3_column_int(query, 2) == 0) continue;
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(query, 1));
      out.emplace(sqlite3_column_int64(query, 0),
                  std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(query, 1))));
    }
    sqlite3_finalize(query);
    return out;
  }

  sqlite3* db_ = nullptr;
};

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

// The start of a page's text, unmarked. Only the bytes that can hold its first kExcerptChars + 1
// characters are read; a character cut there is beyond what is shown.
Excerpt start_of_text(std::string_view body) {
  return clip({{text::repair_utf8(body.substr(0, 4 * (kExcerptChars + 1))), false}});
}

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
  if (ids.empty()) return out;
  std::string placeholders;
  std::vector<storage::Value> params;
  for (auto id : ids) {
    placeholders += placeholders.empty() ? "?" : ", ?";
    params.emplace_back(static_cast<long long>(id));
  }
  const auto rows =
      db.query("SELECT id, title, body, url, note FROM pages WHERE id IN (" + placeholders + ")", params);
  thread_local ShownTexts texts;
  const auto snippets = texts.snippets(rows, match);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (auto it = snippets.find(ids[i]); it != snippets.end()) {
      out[i] = _excerpt_from_snippet(it->second);
      continue;
    }
    // Matched by meaning alone, or a text holding the marks' bytes (written before every way in
    // repaired text): its start, nothing marked. A page deleted meanwhile has no row.
    for (const auto& row : rows) {
      if (row.integer("id") == ids[i]) out[i] = start_of_text(row.text("body"));
    }
  }
  return out;
}

}  // namespace wrenlet::search
