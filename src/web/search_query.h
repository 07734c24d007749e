// The search text turned into an FTS5 MATCH expression: words split at white space, characters
// with a meaning to FTS5 removed, stopwords dropped, every word a phrase and the last a prefix.
#pragma once

#include <string>
#include <string_view>

namespace wrenlet::web {

// The MATCH expression for query; "\"\"" (the empty phrase, which matches nothing) when no word
// survives.
std::string _sanitize_fts_query(std::string_view query);
// Whether word (any case) is one of the 56 words left out of keyword queries.
bool is_stopword(std::string_view word);

}  // namespace wrenlet::web
