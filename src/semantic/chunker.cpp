// The chunker: paragraphs, sentences and words of a page's text in code points, split at Unicode
// white space, packed into chunks that fit the model's word budget.
#include "semantic/chunker.h"

#include <algorithm>

#include <utf8proc.h>

#include "text/code_points.h"

namespace wrenlet::semantic {

namespace {

constexpr std::size_t kWindowOverlap = 50;
constexpr std::size_t kMinParagraphChars = 20;

// White space as the rest of the program counts it (text/unicode.h): separators of
// category Zs (the no-break space included) and characters whose bidirectional class is white
// space, segment or paragraph separator (tabs, line and paragraph breaks).
bool is_space(char32_t c) {
  if (c == U' ' || c == U'\n' || c == U'\t' || c == U'\r') return true;
  if (c < 0x80 && c > U' ') return false;
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  return p->category == UTF8PROC_CATEGORY_ZS || p->bidi_class == UTF8PROC_BIDI_CLASS_WS ||
         p->bidi_class == UTF8PROC_BIDI_CLASS_B || p->bidi_class == UTF8PROC_BIDI_CLASS_S;
}

std::u32string trim(const std::u32string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && is_space(s[a])) ++a;
  while (b > a && is_space(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// Words: runs of non-white-space characters, as [begin, end) offsets.
std::vector<std::pair<std::size_t, std::size_t>> words_of(const std::u32string& s) {
  std::vector<std::pair<std::size_t, std::size_t>> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) words.emplace_back(start, i);
  }
  return words;
}

// Paragraphs of a trimmed body: separated by a line feed, any white space, and a line feed (the
// longest such run, as a greedy "\n\s*\n" finds it).
std::vector<std::u32string> paragraphs_of(const std::u32string& body) {
  std::vector<std::u32string> out;
  std::size_t start = 0, i = 0;
  while (i < body.size()) {
    if (body[i] != U'\n') {
      ++i;
      continue;
    }
    std::size_t run_end = i + 1;
    while (run_end < body.size() && is_space(body[run_end])) ++run_end;
    std::size_t last_lf = std::u32string::npos;
    for (std::size_t k = run_end; k > i + 1; --k) {
      if (body[k - 1] == U'\n') {
        last_lf = k - 1;
        break;
      }
    }
    if (last_lf == std::u32string::npos) {
      i = run_end;
      continue;
    }
    out.push_back(body.substr(start, i - start));
    start = i = last_lf + 1;
  }
  out.push_back(body.substr(start));
  return out;
}

// Sentences of a paragraph, split at white space that directly follows ".", "!" or "?"; the
// white space goes, the punctuation stays with its sentence.
std::vector<std::u32string> sentences_of(const std::u32string& para) {
  std::vector<std::u32string> out;
  std::size_t start = 0, i = 0;
  while (i < para.size()) {
    if (is_space(para[i]) && i > 0 && (para[i - 1] == U'.' || para[i - 1] == U'!' || para[i - 1] == U'?')) {
      std::size_t end = i;
      while (i < para.size() && is_space(para[i])) ++i;
      out.push_back(para.substr(start, end - start));
      start = i;
    } else {
      ++i;
    }
  }
  out.push_back(para.substr(start));
  return out;
}

}  // namespace

std::vector<std::string> chunk_text(std::string_view title_text, std::string_view body_text) {
  const std::u32string body = trim(text::decode_utf8(body_text));
  std::vector<std::string> chunks;
  if (body.empty()) {
    if (!title_text.empty()) chunks.emplace_back(title_text);
    return chunks;
  }
  const std::string prefix = title_text.empty() ? std::string() : std::string(title_text) + ": ";
  const long long prefix_words = static_cast<long long>(words_of(text::decode_utf8(prefix)).size());
  const long long max_words = static_cast<long long>(MAX_TOKENS) - prefix_words;
  // The window step is the budget less the overlap. A title so long that no positive step is left
  // gets windows of at least 50 words without overlap, so long sentences still end in few chunks.
  long long window = max_words, step = max_words - static_cast<long long>(kWindowOverlap);
  if (step < 1) {
    window = std::max<long long>(max_words, kWindowOverlap);
    step = window;
  }

  auto emit = [&](const std::u32string& text) {
    std::string chunk = prefix;
    text::append_utf8(chunk, text);
    chunks.push_back(std::move(chunk));
  };

  for (const std::u32string& raw : paragraphs_of(body)) {
    const std::u32string para = trim(raw);
    if (para.size() < kMinParagraphChars) continue;
    if (static_cast<long long>(words_of(para).size()) <= max_words) {
      emit(para);
      continue;
    }
    std::vector<std::u32string> accumulated;
    long long count = 0;
    auto flush = [&] {
      std::u32string joined;
      for (std::size_t k = 0; k < accumulated.size(); ++k) {
        if (k) joined.push_back(U' ');
        joined += accumulated[k];
      }
      emit(joined);
      accumulated.clear();
      count = 0;
    };
    for (const std::u32string& sentence : sentences_of(para)) {
      const auto words = words_of(sentence);
      const long long n = static_cast<long long>(words.size());
      if (!accumulated.empty() && count + n > max_words) flush();
      if (n > max_words) {
        for (long long s = 0; s < n; s += step) {
          std::u32string piece;
          for (long long w = s; w < std::min(n, s + window); ++w) {
            if (w > s) piece.push_back(U' ');
            piece.append(sentence, words[w].first, words[w].second - words[w].first);
          }
          emit(piece);
        }
      } else {
        accumulated.push_back(sentence);
        count += n;
      }
    }
    if (!accumulated.empty()) flush();
  }
  if (chunks.empty() && !title_text.empty()) chunks.emplace_back(title_text);
  return chunks;
}

bool is_blank(std::string_view text) { return trim(text::decode_utf8(text)).empty(); }

}  // namespace wrenlet::semantic
