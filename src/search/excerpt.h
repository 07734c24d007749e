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
// expression from _sanitize_fts_query). A page whose text matches is shown around its best
// window of matches, every matching word marked the way full-text search matched it (any case,
// accents aside, the last word as a prefix: "gard" marks "Gardening" whole). A page that matched
// only by title, address or note, or only by meaning, shows the start of its text unmarked. A
// page deleted meanwhile gets an empty excerpt.
std::vector<Excerpt> excerpts(storage::Connection& db, const std::string& match, const std::vector<std::int64_t>& ids);

// The bytes around a match in a snippet: bytes that never occur in UTF-8, which the saved texts
// are (every way in repairs text first).
inline constexpr std::string_view kMarkOpen = "\xFE";
inline constexpr std::string_view kMarkClose = "\xFF";
// The pieces of a snippet made by FTS5 with kMarkOpen and kMarkClose around the matches,
// repaired to valid UTF-8 and clipped to about kExcerptChars characters.
Excerpt _excerpt_from_snippet(std::string_view snippet);

}  // namespace wrenlet::search
