// The search text turned into an FTS5 MATCH expression: words split at white space, characters
// with a meaning to FTS5 turned into separators, stopwords dropped, every word a quoted phrase
// and the last a prefix phrase.
#pragma once

#include <string>
#include <string_view>

namespace wrenlet::search {

// The MATCH expression for query; "\"\"" (the empty phrase, which matches nothing) when no word
// survives. Every word becomes a string that the column tokenizer splits as it split the page,
// so a word copied from a saved page ("node.js", "don't", "e-mail") finds that page.
std::string _sanitize_fts_query(std::string_view query);
// Whether word (any case) is one of the 56 words left out of keyword queries.
bool is_stopword(std::string_view word);

}  // namespace wrenlet::search
