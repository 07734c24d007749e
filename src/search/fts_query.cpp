// The search text as an FTS5 MATCH expression, and the stopwords left out of it.
#include "search/fts_query.h"

#include <algorithm>
#include <array>

#include "search/query_syntax.h"
#include "text/unicode.h"

namespace wrenlet::search {

namespace {

// Turns search text into an FTS5 expression by way of parse_query, which calls back into
// is_stopword for each plain word. Entries must be lower case, since the lowered word is compared
// with them whole.
constexpr std::array<std::string_view, 56> STOPWORDS = {
    "a",    "i",    "an",   "as",   "at",   "be",   "by",    "do",    "he",    "if",   "in",   "is",
    "it",   "me",   "my",   "no",   "of",   "on",   "or",    "so",    "to",    "we",   "and",  "are",
    "but",  "can",  "did",  "for",  "had",  "has",  "how",   "its",   "not",   "she",  "the",  "was",
    "who",  "you",  "been", "does", "from", "have", "into",  "that",  "they",  "this", "were", "what",
    "when", "will", "with", "your", "about", "being", "where", "which"};

}  // namespace

// Punctuation splits a word beforehand, so "It's" arrives as "It s" and is kept.
bool is_stopword(std::string_view word) {
  std::string lowered = text::unicode_lower(word);
  return std::find(STOPWORDS.begin(), STOPWORDS.end(), lowered) != STOPWORDS.end();
}

// For example, the text: the node.js becomes "node.js"* with the stopword dropped.
std::string _sanitize_fts_query(std::string_view query) { return all_terms_expression(parse_query(query)); }

}  // namespace wrenlet::search
