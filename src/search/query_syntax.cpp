// The search text read as a query, and the FTS5 expressions made of it. Every word and phrase
// reaches FTS5 inside a string, where its characters are handed to the tokenizer and can never
// be read as operators; the operators between the strings are written here.
#include "search/query_syntax.h"

#include "search/excerpt.h"
#include "search/fts_query.h"
#include "text/unicode.h"

namespace wrenlet::search {

namespace {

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
    if (gap && !out.empty() && out.back() != ' ' && c != ' ') out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  return out;
}

// text as an FTS5 string: everything inside is handed to the tokenizer, so ".", "#" or ":" are
// plain separators there rather than syntax; a double quote is written twice (none is left by
// separate, but the string stays well formed whatever it is given).
std::string fts5_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

bool starts_with_ci(std::string_view token, std::string_view prefix) {
  if (token.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = token[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A host as typed after "site:" in the form stored addresses have: lower case, without scheme,
// user, port, path or a leading "www."; empty when nothing of a host is left.
std::string site_host(std::string_view typed) {
  std::string host = text::unicode_lower(typed);
  if (auto scheme = host.find("://"); scheme != std::string::npos) host.erase(0, scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  host = host.substr(0, host.find(':'));
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.rfind("www.", 0) == 0) host.erase(0, 4);
  return holds_word(host) ? host : std::string();
}

// The host of a stored address (scheme://host[:port]/...), lower-cased; empty without one.
std::string host_of(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  authority = authority.substr(0, authority.find(':'));
  std::string host = text::unicode_lower(authority);
  if (host.rfind("www.", 0) == 0) host.erase(0, 4);
  return host;
}

template <typename T>
void push_bounded(std::vector<T>& list, T value, std::size_t most) {
  if (list.size() < most) list.push_back(std::move(value));
}

// "(a OR b ...)" of the strings, or the one string alone.
std::string any_of(const std::vector<std::string>& strings) {
  if (strings.size() == 1) return strings.front();
  std::string out = "(";
  for (std::size_t i = 0; i < strings.size(); ++i) out += (i ? " OR " : "") + strings[i];
  return out + ")";
}

// The words as FTS5 strings, the last a prefix when the query says so.
std::vector<std::string> word_strings(const ParsedQuery& q) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < q.words.size(); ++i) {
    // A "*" after a string makes the last token of that string a prefix.
    out.push_back(fts5_string(q.words[i]) + (q.last_word_prefix && i + 1 == q.words.size() ? "*" : ""));
  }
  return out;
}

std::string with_exclusions(std::string positive, const ParsedQuery& q) {
  if (q.excluded.empty()) return positive;
  return "(" + positive + ") NOT " + excluded_expression(q);
}

}  // namespace

ParsedQuery parse_query(std::string_view text) {
  ParsedQuery q;
  const std::vector<std::string> tokens = text::unicode_split(text);
  std::size_t terms = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string_view token = tokens[i];
    const bool last = i + 1 == tokens.size();
    const bool negated = token.size() > 1 && token[0] == '-' && token[1] != '-' && !is_digit(token[1]);
    if (negated) token.remove_prefix(1);

    // A quote opens a phrase only where it touches a word; one standing alone is ignored.
    if (token == "\"") continue;
    if (token.front() == '"') {
      // A phrase runs to the next token that ends in a quote, or to the end of the text when it
      // is never closed (the owner may still be typing it).
      std::string phrase(token.substr(1));
      bool closed = phrase.size() > 0 && phrase.back() == '"';
      while (!closed && i + 1 < tokens.size()) {
        phrase += " " + tokens[++i];
        closed = phrase.back() == '"';
      }
      std::string cleaned = separate(phrase);
      if (!holds_word(cleaned) || terms >= kMaxQueryTerms) continue;
      ++terms;
      (negated ? q.excluded : q.phrases).push_back(cleaned);
      if (!negated) {
        std::erase(phrase, '"');
        q.typed.push_back(phrase);
      }
      continue;
    }
    if (negated) {
      std::string word = separate(token);
      if (holds_word(word) && terms < kMaxQueryTerms) {
        ++terms;
        q.excluded.push_back(word);
      }
      continue;
    }
    if (token.size() > 1 && token[0] == '#') {
      std::string tag = text::unicode_lower(token.substr(1));
      if (holds_word(tag)) push_bounded(q.tags, tag, kMaxQueryFilters);
      continue;
    }
    if (starts_with_ci(token, "tag:")) {
      std::string tag = text::unicode_lower(token.substr(4));
      if (!tag.empty()) push_bounded(q.tags, tag, kMaxQueryFilters);
      continue;
    }
    if (starts_with_ci(token, "site:")) {
      std::string host = site_host(token.substr(5));
      if (!host.empty()) push_bounded(q.sites, host, kMaxQueryFilters);
      continue;
    }
    std::string word = separate(token);
    if (!holds_word(word) || terms >= kMaxQueryTerms) continue;
    q.typed.emplace_back(token);
    if (is_stopword(word)) continue;
    ++terms;
    q.words.push_back(word);
    q.last_word_prefix = last;
  }
  return q;
}

std::string all_terms_expression(const ParsedQuery& q) {
  if (!q.has_terms()) return "\"\"";
  std::string positive;
  for (const auto& phrase : q.phrases) positive += (positive.empty() ? "" : " ") + fts5_string(phrase);
  for (const auto& word : word_strings(q)) positive += (positive.empty() ? "" : " ") + word;
  return with_exclusions(positive, q);
}

std::string some_terms_expression(const ParsedQuery& q) {
  if (q.words.size() < 2) return {};
  std::string positive;
  // FTS5 reads two strings side by side as both required, but a string beside a group only
  // with an explicit AND.
  for (const auto& phrase : q.phrases) positive += fts5_string(phrase) + " AND ";
  positive += any_of(word_strings(q));
  return with_exclusions(positive, q);
}

std::string marked_terms_expression(const ParsedQuery& q) {
  ParsedQuery terms;
  terms.words = q.words;
  terms.phrases = q.phrases;
  terms.last_word_prefix = q.last_word_prefix;
  return all_terms_expression(terms);
}

std::string excluded_expression(const ParsedQuery& q) {
  if (q.excluded.empty()) return {};
  std::vector<std::string> strings;
  for (const auto& excluded : q.excluded) strings.push_back(fts5_string(excluded));
  return any_of(strings);
}

std::string terms_text(const ParsedQuery& q) {
  std::string out;
  for (const auto& typed : q.typed) out += (out.empty() ? "" : " ") + typed;
  return out;
}

bool url_on_site(std::string_view url, std::string_view site) {
  const std::string host = host_of(url);
  if (site.empty() || host.size() < site.size()) return false;
  if (host == site) return true;
  return host.size() > site.size() && host.compare(host.size() - site.size(), site.size(), site) == 0 &&
         host[host.size() - site.size() - 1] == '.';
}

}  // namespace wrenlet::search
