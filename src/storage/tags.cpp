#include "storage/tags.h"

#include <utf8proc.h>

#include <algorithm>

namespace wrenlet::storage {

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

std::vector<std::string> parse_tag_string(std::string_view tag_string) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= tag_string.size()) {
    auto comma = tag_string.find(',', start);
    auto piece = tag_string.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? tag_string.size() + 1 : comma + 1;
    std::string name = unicode_trim(piece);
    if (name.empty()) continue;
    name = unicode_lower(name);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> _get_page_tags(long long page_id, Connection& db) {
  std::vector<std::string> names;
  for (const auto& row : db.query(
           "SELECT t.name FROM tags t JOIN page_tags pt ON pt.tag_id = t.id WHERE pt.page_id = ? ORDER BY t.name",
           {page_id})) {
    names.push_back(row.text("name"));
  }
  return names;
}

void _set_page_tags(long long page_id, std::string_view tag_string, Connection& db) {
  db.execute("DELETE FROM page_tags WHERE page_id = ?", {page_id});
  for (const auto& name : parse_tag_string(tag_string)) {
    db.execute("INSERT OR IGNORE INTO tags (name) VALUES (?)", {name});
    auto tag = db.query_one("SELECT id FROM tags WHERE name = ?", {name});
    db.execute("INSERT OR IGNORE INTO page_tags (page_id, tag_id) VALUES (?, ?)", {page_id, tag->integer("id")});
  }
}

void _cleanup_orphaned_tags(Connection& db) {
  db.execute("DELETE FROM tags WHERE id NOT IN (SELECT tag_id FROM page_tags)");
}

}  // namespace wrenlet::storage
