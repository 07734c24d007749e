// The search text read as a query: plain words, "exact phrases", -excluded words, #tag and
// tag:name filters, and site:host filters. Anything that only looks like syntax (C#, -5, e-mail,
// a lone "-", "#" or "site:") is read as a word or left out, never as an error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wrenlet::search {

// The most words, phrases and excluded words together that a query keeps; the rest are ignored,
// so that an "any of the words" query stays cheap whatever is pasted into the box.
inline constexpr std::size_t kMaxQueryTerms = 32;
// The most tag and site filters a query keeps, each.
inline constexpr std::size_t kMaxQueryFilters = 8;

// A parsed search text. Words and phrases are cleaned of the characters the full-text index
// reads as syntax (each such run stands for a break between tokens); tags are lower-cased as
// stored; sites are host names, lower-cased, without scheme, port, path or a leading "www.".
struct ParsedQuery {
  std::vector<std::string> words;     // plain words, stopwords left out, in order
  std::vector<std::string> phrases;   // "quoted" phrases, stopwords kept
  std::vector<std::string> excluded;  // -word or -"phrase": pages holding it are left out
  std::vector<std::string> tags;      // #tag or tag:name: pages must carry every one
  std::vector<std::string> sites;     // site:host: pages must be on one of these hosts or below
  bool last_word_prefix = false;      // the text ends in the last of words: it is matched as a prefix
  std::vector<std::string> typed;     // the words (stopwords too) and phrases as typed, quotes aside

  // Whether anything is searched for by text.
  bool has_terms() const { return !words.empty() || !phrases.empty(); }
  // Whether the query narrows its pages by tag or site.
  bool has_filters() const { return !tags.empty() || !sites.empty(); }
};

// text read as a query.
ParsedQuery parse_query(std::string_view text);

// The FTS5 expression for pages holding every word and phrase and no excluded one; the last word
// a prefix when last_word_prefix. "\"\"" (matches nothing) when there is nothing to search for.
std::string all_terms_expression(const ParsedQuery& q);
// The FTS5 expression for pages holding some of the words (every phrase still required) and no
// excluded one; empty when the query has fewer than two words, where it would add nothing.
std::string some_terms_expression(const ParsedQuery& q);
// The FTS5 expression for the words and phrases alone (no exclusions, no operators): what the
// excerpts mark.
std::string marked_terms_expression(const ParsedQuery& q);
// The FTS5 expression for pages holding any excluded word or phrase; empty when none is.
std::string excluded_expression(const ParsedQuery& q);
// The words and phrases as typed (stopwords and punctuation kept, quotes and operators left out),
// for the semantic side and the trusted links.
std::string terms_text(const ParsedQuery& q);

// Whether the address url (as stored, normalised) is on host site or a subdomain of it.
bool url_on_site(std::string_view url, std::string_view site);

}  // namespace wrenlet::search
