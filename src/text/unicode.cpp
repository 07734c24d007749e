#include "text/unicode.h"

#include <utf8proc.h>

namespace wrenlet::text {

namespace {

struct CodePoint {
  utf8proc_int32_t value;
  std::size_t size;  // bytes it took; invalid bytes count one each and decode as U+FFFD
};

CodePoint decode_at(std::string_view s, std::size_t i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return {0xFFFD, 1};
  return {cp, static_cast<std::size_t>(n)};
}

void append(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// White space as Python's str.isspace sees it: separators of category Zs and characters whose
// bidirectional class is white space, segment or paragraph separator (tabs, line breaks, ...).
bool is_space(utf8proc_int32_t cp) {
  const utf8proc_property_t* p = utf8proc_get_property(cp);
  if (p->category == UTF8PROC_CATEGORY_ZS) return true;
  return p->bidi_class == UTF8PROC_BIDI_CLASS_WS || p->bidi_class == UTF8PROC_BIDI_CLASS_B ||
         p->bidi_class == UTF8PROC_BIDI_CLASS_S;
}

}  // namespace

std::vector<std::string> unicode_split(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < s.size();) {
    auto c = decode_at(s, i);
    if (is_space(c.value)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(s.substr(i, c.size));
    }
    i += c.size;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string unicode_trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto c = decode_at(s, begin);
    if (!is_space(c.value)) break;
    begin += c.size;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    auto c = decode_at(s, i);
    i += c.size;
    if (!is_space(c.value)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = decode_at(s, i);
    i += c.size;
    if (c.value == 0x130) {
      // The one character whose full lower-case form is two: LATIN CAPITAL I WITH DOT ABOVE.
      out += "i\xCC\x87";
      continue;
    }
    append(out, utf8proc_tolower(c.value));
  }
  return out;
}

}  // namespace wrenlet::text
