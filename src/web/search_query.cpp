/*
 * Builds an FTS5 match expression from what a user typed. Each word is stripped of syntax
 * characters, then tested against the stopwords, and the survivors are joined by blanks, which
 * FTS5 reads as AND.
 */
#include "web/search_query.h"

#include <algorithm>
#include <array>

#include "text/unicode.h"

namespace wrenlet::web {

namespace {

constexpr std::array<std::string_view, 56> STOPWORDS = {
    "a",    "i",    "an",   "as",   "at",   "be",   "by",    "do",    "he",    "if",   "in",   "is",
    "it",   "me",   "my",   "no",   "of",   "on",   "or",    "so",    "to",    "we",   "and",  "are",
    "but",  "can",  "did",  "for",  "had",  "has",  "how",   "its",   "not",   "she",  "the",  "was",
    "who",  "you",  "been", "does", "from", "have", "into",  "that",  "they",  "this", "were", "what",
    "when", "will", "with", "your", "about", "being", "where", "which"};

// Characters FTS5 would read as syntax: quotes, grouping, prefix, required/excluded, column filter.
constexpr std::string_view kRemoved = "\"'()*+-^~";

}  // namespace

// Lowercases first, so the upper-case operators AND, OR and NOT count as stopwords too.
bool is_stopword(std::string_view word) {
  std::string lowered = text::unicode_lower(word);
  return std::find(STOPWORDS.begin(), STOPWORDS.end(), lowered) != STOPWORDS.end();
}

std::string _sanitize_fts_query(std::string_view query) {
  auto words = text::unicode_split(query);
  std::string expression;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string word;
    for (char c : words[i])
      if (kRemoved.find(c) == std::string_view::npos) word.push_back(c);
    // Tested after stripping, so a quoted "the" is still recognized.
    if (word.empty() || is_stopword(word)) continue;
    if (!expression.empty()) expression += " ";
    // The prefix star goes by position in the typed text: "the quick fox" gives "quick" fox*, but
    // after "fox the" the dropped last word leaves "fox" as a plain phrase.
    expression += i + 1 == words.size() ? word + "*" : "\"" + word + "\"";
  }
  return expression.empty() ? "\"\"" : expression;
}

}  // namespace wrenlet::web
