// The search text turned into an FTS5 MATCH expression for pages holding all its words, and the
// stopwords left out of keyword queries.
#pragma once

#include <string>
#include <string_view>

namespace wrenlet::search {

// The MATCH expression for pages holding every word and phrase of query and none of its excluded
// words (query syntax of query_syntax.h); "\"\"" (the empty phrase, which matches nothing) when
// no word survives. Every word becomes a string that the column tokenizer splits as it split the
// page, so a word copied from a saved page ("node.js", "don't", "e-mail") finds that page.
std::string _sanitize_fts_query(std::string_view query);
// Whether word (any case) is one of the 56 words left out of keyword queries.
bool is_stopword(std::string_view word);

}  // namespace wrenlet::search
