// The search text as an FTS5 MATCH expression, and the stopwords left out of it.
#include "search/fts_query.h"

#include <algorithm>
#include <array>

#include "text/unicode.h"

namespace wrenlet::search {

namespace {

constexpr std::array<std::string_view, 56> STOPWORDS = {
    "a",    "i",    "an",   "as",   "at",   "be",   "by",    "do",    "he",    "if",   "in",   "is",
    "it",   "me",   "my",   "no",   "of",   "on",   "or",    "so",    "to",    "we",   "and",  "are",
    "but",  "can",  "did",  "for",  "had",  "has",  "how",   "its",   "not",   "she",  "the",  "was",
    "who",  "you",  "been", "does", "from", "have", "into",  "that",  "they",  "this", "were", "what",
    "when", "will", "with", "your", "about", "being", "where", "which"};

// Characters FTS5 reads as syntax outside a string: quotes, grouping, prefix, required/excluded,
// initial token, and "~", long kept out of queries too. None of them is part of a token under the
// default tokenizer, so inside a word they stand for the break the tokenizer made there on the
// page ("don't" was indexed as "don" "t").
constexpr std::string_view kSeparators = "\"'()*+-^~";

// The word with every separator run made one blank and the ends trimmed.
std::string separate(std::string_view word) {
  std::string out;
  bool gap = false;
  for (char c : word) {
    if (kSeparators.find(c) != std::string_view::npos) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  return out;
}

// text as an FTS5 string: everything inside is handed to the tokenizer, so ".", "#" or ":" are
// plain separators there rather than syntax; a double quote is written twice.
std::string fts5_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

bool is_stopword(std::string_view word) {
  std::string lowered = text::unicode_lower(word);
  return std::find(STOPWORDS.begin(), STOPWORDS.end(), lowered) != STOPWORDS.end();
}

std::string _sanitize_fts_query(std::string_view query) {
  auto words = text::unicode_split(query);
  std::string expression;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string word = separate(words[i]);
    if (word.empty() || is_stopword(word)) continue;
    if (!expression.empty()) expression += " ";
    // A "*" after a string makes the last token of that string a prefix.
    expression += fts5_string(word) + (i + 1 == words.size() ? "*" : "");
  }
  return expression.empty() ? "\"\"" : expression;
}

}  // namespace wrenlet::search
