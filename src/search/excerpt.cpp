// Excerpts of the saved texts, found by reading the shown pages' texts alone: each text is split
// into words and folded the way the full-text index splits and folds them (letters, digits and
// marks make words; any case; accents aside), the query's words are found among them, and the
// window of words that holds the most of them is cut into pieces. Nothing is indexed at query time.
#include "search/excerpt.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <utility>

#include "text/code_points.h"
#include "text/utf8.h"

namespace wrenlet::search {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
// Characters kept before the first match when the text before it is long.
constexpr std::size_t kLeadChars = 80;
// Words shown before the first match of a window.
constexpr std::size_t kLeadWords = 5;
// The query's words that are looked for, at most (one bit each in a word's match mask).
constexpr std::size_t kMaxQueryWords = 64;

// A code point of text at i and its length in bytes; a malformed sequence is one byte of U+FFFD.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x80) return {byte, 1};
  utf8proc_int32_t c = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                  static_cast<utf8proc_ssize_t>(text.size() - i), &c);
  if (n <= 0) return {0xFFFD, 1};
  return {static_cast<char32_t>(c), static_cast<std::size_t>(n)};
}

bool is_mark(utf8proc_category_t category) {
  return category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_MC || category == UTF8PROC_CATEGORY_ME;
}

// Letters, digits, marks and private-use characters make words; everything else separates them.
bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c == 0xFFFD) return false;
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO) ||
         (category >= UTF8PROC_CATEGORY_ND && category <= UTF8PROC_CATEGORY_NO) || is_mark(category) ||
         category == UTF8PROC_CATEGORY_CO;
}

// Appends c lower-cased and without its accents (the marks of its canonical decomposition).
void append_folded(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    return;
  }
  if (is_mark(utf8proc_category(static_cast<utf8proc_int32_t>(c)))) return;
  const auto lower = utf8proc_tolower(static_cast<utf8proc_int32_t>(c));
  utf8proc_int32_t parts[8];
  int boundclass = 0;
  const auto n = utf8proc_decompose_char(lower, parts, 8, UTF8PROC_DECOMPOSE, &boundclass);
  if (n < 1 || n > 8) {
    text::append_code_point(out, static_cast<char32_t>(lower));
    return;
  }
  for (utf8proc_ssize_t k = 0; k < n; ++k) {
    if (!is_mark(utf8proc_category(parts[k]))) text::append_code_point(out, static_cast<char32_t>(parts[k]));
  }
}

// Calls each(begin, end, folded) for the words of text in order, until it returns false; folded
// is reused between calls. ASCII, most of most texts, takes a path of its own.
template <typename Each>
void for_each_word(std::string_view text, Each&& each) {
  std::string folded;
  std::size_t begin = 0;
  bool inside = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    char32_t c = byte;
    std::size_t length = 1;
    bool word_char = false;
    if (byte < 0x80) {
      word_char = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
    } else {
      std::tie(c, length) = code_point_at(text, i);
      word_char = is_word_char(c);
    }
    if (word_char) {
      if (!inside) {
        inside = true;
        begin = i;
        folded.clear();
      }
      if (byte < 0x80) {
        folded.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte));
      } else {
        append_folded(folded, c);
      }
    } else if (inside) {
      inside = false;
      if (!each(begin, i, folded)) return;
    }
    i += length;
  }
  if (inside) each(begin, text.size(), folded);
}

// The query's phrases: the words of each string of the expression, folded, the last one a prefix
// when a "*" follows the string (as _sanitize_fts_query writes them).
struct Phrase {
  std::size_t first_word = 0;  // index of its first word in Query::words
  std::size_t length = 0;
};
struct Query {
  std::vector<std::string> words;
  std::vector<bool> prefix;  // per word
  std::vector<Phrase> phrases;
};

Query query_of(std::string_view match) {
  Query q;
  for (std::size_t i = 0; i < match.size(); ++i) {
    if (match[i] != '"') continue;
    std::string content;
    for (++i; i < match.size(); ++i) {
      if (match[i] != '"') {
        content.push_back(match[i]);
      } else if (i + 1 < match.size() && match[i + 1] == '"') {
        content.push_back('"');  // a doubled quote inside the string
        ++i;
      } else {
        break;
      }
    }
    const bool prefix = i + 1 < match.size() && match[i + 1] == '*';
    Phrase phrase{q.words.size(), 0};
    for_each_word(content, [&](std::size_t, std::size_t, const std::string& folded) {
      if (q.words.size() >= kMaxQueryWords) return false;
      q.words.push_back(folded);
      q.prefix.push_back(false);
      ++phrase.length;
      return true;
    });
    if (phrase.length == 0) continue;
    if (prefix) q.prefix.back() = true;
    q.phrases.push_back(phrase);
  }
  return q;
}

// A word of the text: where it stands, and which of the query's words it is (one bit each).
struct Word {
  std::size_t begin = 0, end = 0;
  std::uint64_t matches = 0;
};
// A phrase of the query found in the text: its first and last word.
struct Hit {
  std::size_t first = 0, last = 0;
  std::size_t phrase = 0;
};

// pieces, appending text; joined to the last piece when both are marked alike.
void append(Excerpt& out, std::string_view text, bool marked) {
  if (text.empty()) return;
  if (!out.empty() && out.back().marked == marked) {
    out.back().text += text;
  } else {
    out.push_back({std::string(text), marked});
  }
}

// The last max_chars code points of valid UTF-8 text.
std::string_view last_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = text.size();
  for (std::size_t n = 0; n < max_chars && pos > 0; ++n) {
    --pos;
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  }
  return text.substr(pos);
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

// Every place in words where a phrase of q stands, by first word.
std::vector<Hit> hits_in(const std::vector<Word>& words, const Query& q) {
  std::vector<Hit> hits;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].matches == 0) continue;
    for (std::size_t p = 0; p < q.phrases.size(); ++p) {
      const Phrase& phrase = q.phrases[p];
      if (i + phrase.length > words.size()) continue;
      bool whole = true;
      for (std::size_t k = 0; k < phrase.length && whole; ++k) {
        whole = (words[i + k].matches >> (phrase.first_word + k)) & 1U;
      }
      if (whole) hits.push_back({i, i + phrase.length - 1, p});
    }
  }
  return hits;
}

// The first word of the window of kExcerptWords words that holds the most of the query's phrases,
// then the most hits; the earliest of equals. Each window starts kLeadWords before a hit.
std::size_t best_window(const std::vector<Hit>& hits, std::size_t phrases) {
  std::size_t best_start = 0, best_distinct = 0, best_count = 0;
  std::vector<bool> seen(phrases);
  for (std::size_t a = 0; a < hits.size(); ++a) {
    const std::size_t start = hits[a].first > kLeadWords ? hits[a].first - kLeadWords : 0;
    const std::size_t end = start + kExcerptWords;
    std::fill(seen.begin(), seen.end(), false);
    std::size_t distinct = 0, count = 0;
    // Hits are in order of their first word: those inside lie around the anchor.
    std::size_t from = a;
    while (from > 0 && hits[from - 1].first >= start) --from;
    for (std::size_t h = from; h < hits.size() && hits[h].first < end; ++h) {
      if (hits[h].last >= end) continue;
      ++count;
      if (!seen[hits[h].phrase]) {
        seen[hits[h].phrase] = true;
        ++distinct;
      }
    }
    if (distinct > best_distinct || (distinct == best_distinct && count > best_count)) {
      best_start = start;
      best_distinct = distinct;
      best_count = count;
    }
  }
  return best_start;
}

// Whether a word of text starts at or after pos.
bool has_word_after(std::string_view text, std::size_t pos) {
  bool found = false;
  for_each_word(text.substr(pos), [&](std::size_t, std::size_t, const std::string&) {
    found = true;
    return false;
  });
  return found;
}

// The excerpt of body for q: its best window with the hits marked, or the start of the text when
// no phrase of q stands in it.
Excerpt excerpt_of(std::string_view body, const Query& q) {
  if (body.empty()) return {};
  // The text is read up to a window's length past the point where every word of the query has
  // been seen: the window chosen lies in what was read, and a long page that names the words
  // early costs no more than a short one.
  std::vector<Word> words;
  std::uint64_t seen = 0;
  const std::uint64_t all = q.words.size() >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << q.words.size()) - 1;
  std::size_t read_until = std::string::npos;
  for_each_word(body, [&](std::size_t begin, std::size_t end, const std::string& folded) {
    Word word{begin, end, 0};
    for (std::size_t k = 0; k < q.words.size(); ++k) {
      const std::string& wanted = q.words[k];
      const bool match = q.prefix[k] ? folded.compare(0, wanted.size(), wanted) == 0 : folded == wanted;
      if (match) word.matches |= std::uint64_t{1} << k;
    }
    words.push_back(word);
    seen |= word.matches;
    if (read_until == std::string::npos && seen == all) read_until = words.size() + kExcerptWords;
    return words.size() < read_until;
  });
  const std::vector<Hit> hits = hits_in(words, q);
  if (hits.empty()) return start_of_text(body);

  // A window that would run past the last word read starts earlier instead: a short text is
  // shown whole.
  const std::size_t start = std::min(best_window(hits, q.phrases.size()),
                                     words.size() > kExcerptWords ? words.size() - kExcerptWords : 0);
  const std::size_t end = std::min(words.size(), start + kExcerptWords);
  // The window's text: from the text's start when it holds the first word, else from its first
  // word; to the text's end when it holds the last word, else to its last word's end.
  const std::size_t text_begin = start == 0 ? 0 : words[start].begin;
  const bool to_the_end = end == words.size() && (end == 0 || !has_word_after(body, words.back().end));
  const std::size_t text_end = to_the_end ? body.size() : words[end - 1].end;

  Excerpt pieces;
  if (start > 0) append(pieces, kEllipsis, false);
  std::size_t pos = text_begin;
  for (const Hit& hit : hits) {
    if (hit.first < start || hit.last >= end) continue;
    const std::size_t mark_begin = std::max(pos, words[hit.first].begin);
    const std::size_t mark_end = words[hit.last].end;
    if (mark_end <= pos) continue;  // within a hit already marked
    append(pieces, text::repair_utf8(body.substr(pos, mark_begin - pos)), false);
    append(pieces, text::repair_utf8(body.substr(mark_begin, mark_end - mark_begin)), true);
    pos = mark_end;
  }
  append(pieces, text::repair_utf8(body.substr(pos, text_end - pos)), false);
  Excerpt out = clip(pieces);
  if (!to_the_end && (out.empty() || out.back().text.size() < kEllipsis.size() ||
                             out.back().marked ||
                             out.back().text.compare(out.back().text.size() - kEllipsis.size(), kEllipsis.size(),
                                                     kEllipsis) != 0)) {
    append(out, kEllipsis, false);
  }
  return out;
}

}  // namespace

std::string_view text_of(const storage::Value& value) {
  if (const auto* text = std::get_if<std::string>(&value.raw())) return *text;
  if (const auto* bytes = std::get_if<storage::Blob>(&value.raw())) {
    return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
  }
  return {};
}

bool holds_word(std::string_view text) { return has_word_after(text, 0); }

std::vector<Excerpt> excerpts(storage::Connection& db, const std::string& match, const std::vector<std::int64_t>& ids) {
  std::vector<Excerpt> out(ids.size());
  if (ids.empty()) return out;
  std::string placeholders;
  std::vector<storage::Value> params;
  for (auto id : ids) {
    placeholders += placeholders.empty() ? "?" : ", ?";
    params.emplace_back(static_cast<long long>(id));
  }
  const auto rows = db.query("SELECT id, body FROM pages WHERE id IN (" + placeholders + ")", params);
  const Query q = query_of(match);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // A page deleted meanwhile has no row and no excerpt.
    for (const auto& row : rows) {
      if (row.integer("id") == ids[i]) out[i] = excerpt_of(text_of(row["body"]), q);
    }
  }
  return out;
}

std::vector<Excerpt> excerpts_of_texts(const std::string& match, const std::vector<std::string_view>& texts) {
  std::vector<Excerpt> out(texts.size());
  if (texts.empty()) return out;
  const Query q = query_of(match);
  for (std::size_t i = 0; i < texts.size(); ++i) out[i] = excerpt_of(texts[i], q);
  return out;
}

}  // namespace wrenlet::search
