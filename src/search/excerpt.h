// Excerpts of saved pages for the search page: a few dozen words of a page's saved text around
// the words searched for, in pieces that say which words matched, so that the page can mark
// them without the text ever being read as markup.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/connection.h"

namespace wrenlet::search {

// A run of an excerpt's text; marked when it is a word (or phrase) of the query as the page
// spells it.
struct ExcerptPiece {
  std::string text;  // valid UTF-8
  bool marked = false;
  bool operator==(const ExcerptPiece&) const = default;
};

// An excerpt: its pieces in order, "…" within the unmarked pieces where the text was cut. Empty
// when the page has no saved text.
using Excerpt = std::vector<ExcerptPiece>;

// Words in the window of text an excerpt is taken from, at most.
inline constexpr int kExcerptWords = 30;
// Characters an excerpt shows at most, besides the "…" added where it was cut.
inline constexpr std::size_t kExcerptChars = 240;

// The excerpts of the saved texts of the pages ids, in the order of ids, for match (an
// expression from _sanitize_fts_query). A text holding the query's words is shown around the
// window of kExcerptWords words that holds the most of them, each marked where the text holds it
// the way full-text search matches it (any case, accents aside, the last word as a prefix: "gard"
// marks "Gardening" whole; a word of several parts, "node.js", only where its parts stand
// together). A text holding none of them (a page that matched by its title, address or note, or
// by meaning alone) shows its start unmarked. A page deleted meanwhile gets an empty excerpt.
std::vector<Excerpt> excerpts(storage::Connection& db, const std::string& match, const std::vector<std::int64_t>& ids);

// The same for texts already read, in their order: for a caller that reads the pages' rows anyway.
std::vector<Excerpt> excerpts_of_texts(const std::string& match, const std::vector<std::string_view>& texts);

// A column's text (or a blob's bytes) where it lies, without a copy: a saved text can be megabytes
// long. Empty for NULL; a column of text affinity holds no numbers.
std::string_view text_of(const storage::Value& value);

// Whether text holds a word as the full-text index splits text into words (letters, digits,
// marks): text without one would be an empty search term.
bool holds_word(std::string_view text);

}  // namespace wrenlet::search
