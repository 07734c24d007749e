#include "web/bookmark_file.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "storage/tags.h"
#include "text/code_points.h"
#include "text/unicode.h"
#include "web/request.h"

namespace wrenlet::web {

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

struct Tag {
  bool end = false;
  std::string name;  // lower-cased
  std::vector<std::pair<std::string, std::string>> attributes;  // names lower-cased, values raw

  const std::string* attribute(std::string_view key) const {
    for (const auto& [k, v] : attributes)
      if (k == key) return &v;
    return nullptr;
  }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Reads the tag that starts at text[pos] == '<'; pos ends after its '>' (or at the end).
Tag read_tag(std::string_view text, std::size_t& pos) {
  Tag tag;
  std::size_t i = pos + 1;
  if (i < text.size() && text[i] == '/') {
    tag.end = true;
    ++i;
  }
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])))) tag.name.push_back(lower(text[i++]));
  while (i < text.size() && text[i] != '>') {
    if (is_space(text[i]) || text[i] == '/') {
      ++i;
      continue;
    }
    std::string key;
    while (i < text.size() && !is_space(text[i]) && text[i] != '=' && text[i] != '>') key.push_back(lower(text[i++]));
    while (i < text.size() && is_space(text[i])) ++i;
    std::string value;
    if (i < text.size() && text[i] == '=') {
      ++i;
      while (i < text.size() && is_space(text[i])) ++i;
      if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
        char quote = text[i++];
        std::size_t close = text.find(quote, i);
        if (close == std::string_view::npos) close = text.size();
        value = text.substr(i, close - i);
        i = std::min(close + 1, text.size());
      } else {
        while (i < text.size() && !is_space(text[i]) && text[i] != '>') value.push_back(text[i++]);
      }
    }
    if (!key.empty()) tag.attributes.emplace_back(std::move(key), std::move(value));
  }
  pos = std::min(i + 1, text.size());
  return tag;
}

std::string clean_text(std::string_view raw) { return text::unicode_trim(to_valid_utf8(decode_html_text(raw))); }

}  // namespace

std::string decode_html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    std::size_t semi = text.find(';', i + 1);
    // A reference is short; a lone "&" in a title stays as written.
    if (semi == std::string_view::npos || semi - i > 12) {
      out.push_back('&');
      continue;
    }
    std::string_view ref = text.substr(i + 1, semi - i - 1);
    std::optional<char32_t> c;
    if (!ref.empty() && ref[0] == '#') {
      std::string_view digits = ref.substr(1);
      int base = 10;
      if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
        base = 16;
        digits.remove_prefix(1);
      }
      std::uint32_t value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
      if (!digits.empty() && end == digits.data() + digits.size()) c = ec == std::errc() ? value : 0xFFFD;
    } else if (ref == "amp") {
      c = '&';
    } else if (ref == "lt") {
      c = '<';
    } else if (ref == "gt") {
      c = '>';
    } else if (ref == "quot") {
      c = '"';
    } else if (ref == "apos") {
      c = '\'';
    } else if (ref == "nbsp") {
      c = 0xA0;
    }
    if (!c) {
      out.push_back('&');
      continue;
    }
    // A character reference to NUL, a surrogate or past U+10FFFF stands for the replacement
    // character, as browsers read it.
    char32_t cp = *c;
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    text::append_code_point(out, cp);
    i = semi;
  }
  return out;
}

BookmarkFile read_bookmark_file(std::string_view text) {
  BookmarkFile file;
  std::string head(text.substr(0, 1024));
  std::transform(head.begin(), head.end(), head.begin(), lower);
  if (head.find("<!doctype netscape-bookmark-file-1>") == std::string::npos) return file;
  file.outcome = BookmarkFile::Outcome::kRead;

  // Folder names of the open lists; an empty name (a browser's own root folder, a list without
  // a heading, or one beyond kMaxFolderDepth) adds no tag.
  std::vector<std::string> folders;
  std::size_t hidden_depth = 0;  // lists opened beyond kMaxFolderDepth
  std::optional<std::string> heading;  // a folder heading waiting for its list
  bool heading_is_root = false;

  enum class Sink { kNone, kTitle, kHeading, kDescription };
  Sink sink = Sink::kNone;
  std::string buffer;
  std::string href, tag_attribute;
  bool description_allowed = false;  // a <DD> here belongs to the bookmark just read

  auto finish_bookmark = [&]() {
    Bookmark mark;
    mark.url = clean_text(href);
    mark.title = clean_text(buffer);
    std::string tag_string;
    for (const auto& folder : folders) {
      if (folder.empty()) continue;
      tag_string += storage::single_tag_piece(folder) + ",";  // a folder is one tag, whatever its name
    }
    tag_string += clean_text(tag_attribute);
    mark.tags = storage::parse_tag_string(tag_string);
    file.bookmarks.push_back(std::move(mark));
    buffer.clear();
    sink = Sink::kNone;
    description_allowed = true;
  };
  auto finish_description = [&]() {
    if (sink == Sink::kDescription) file.bookmarks.back().description = clean_text(buffer);
    buffer.clear();
    sink = Sink::kNone;
  };

  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lt = text.find('<', pos);
    std::string_view chunk = text.substr(pos, lt == std::string_view::npos ? std::string_view::npos : lt - pos);
    if (sink != Sink::kNone) buffer.append(chunk);
    if (lt == std::string_view::npos) break;
    pos = lt;
    if (text.substr(pos, 4) == "<!--") {
      std::size_t close = text.find("-->", pos + 4);
      pos = close == std::string_view::npos ? text.size() : close + 3;
      continue;
    }
    if (pos + 1 < text.size() && (text[pos + 1] == '!' || text[pos + 1] == '?')) {
      std::size_t close = text.find('>', pos);
      pos = close == std::string_view::npos ? text.size() : close + 1;
      continue;
    }
    if (pos + 1 >= text.size() || !(std::isalpha(static_cast<unsigned char>(text[pos + 1])) || text[pos + 1] == '/')) {
      // A "<" that starts no tag is text.
      if (sink != Sink::kNone) buffer.push_back('<');
      ++pos;
      continue;
    }
    Tag tag = read_tag(text, pos);
    const std::string& name = tag.name;

    if (sink == Sink::kTitle) {
      if (tag.end && name == "a") {
        finish_bookmark();
        if (file.bookmarks.size() > kMaxBookmarks) {
          file.outcome = BookmarkFile::Outcome::kTooManyBookmarks;
          file.bookmarks.clear();
          return file;
        }
        continue;
      }
      // Markup inside a link's text (<b>, <br>) is dropped; a list or entry ends the link.
      if (name != "a" && name != "dt" && name != "dl" && name != "dd" && name != "h3") continue;
      finish_bookmark();
      if (file.bookmarks.size() > kMaxBookmarks) {
        file.outcome = BookmarkFile::Outcome::kTooManyBookmarks;
        file.bookmarks.clear();
        return file;
      }
    }
    if (sink == Sink::kHeading) {
      if (tag.end && name == "h3") {
        heading = clean_text(buffer);
        buffer.clear();
        sink = Sink::kNone;
        continue;
      }
      if (name != "dt" && name != "dl" && name != "a" && name != "h3") continue;
      heading = clean_text(buffer);
      buffer.clear();
      sink = Sink::kNone;
    }
    if (sink == Sink::kDescription) {
      if (name == "br" || name == "p") continue;
      finish_description();
    }

    if (tag.end) {
      if (name == "dl") {
        if (hidden_depth > 0) {
          --hidden_depth;
        } else if (!folders.empty()) {
          folders.pop_back();
        }
      }
      if (name != "p") description_allowed = false;
      continue;
    }
    if (name == "a") {
      heading.reset();
      const std::string* h = tag.attribute("href");
      href = h ? *h : "";
      const std::string* t = tag.attribute("tags");
      tag_attribute = t ? *t : "";
      buffer.clear();
      sink = Sink::kTitle;
    } else if (name == "h3") {
      // The browsers' own containers (the toolbar, "Other Bookmarks") are no folders of the owner's.
      heading_is_root = tag.attribute("personal_toolbar_folder") || tag.attribute("unfiled_bookmarks_folder");
      buffer.clear();
      sink = Sink::kHeading;
      description_allowed = false;
    } else if (name == "dl") {
      std::string folder = heading && !heading_is_root ? *heading : "";
      heading.reset();
      heading_is_root = false;
      if (folders.size() >= kMaxFolderDepth) {
        ++hidden_depth;
      } else {
        folders.push_back(std::move(folder));
      }
      description_allowed = false;
    } else if (name == "dd") {
      if (description_allowed && !file.bookmarks.empty()) {
        buffer.clear();
        sink = Sink::kDescription;
      }
      description_allowed = false;
    } else if (name == "dt" || name == "hr") {
      // A heading followed by anything but its list was an empty folder written without one.
      heading.reset();
      description_allowed = false;
    }
  }
  // The file ended inside a link or a description.
  if (sink == Sink::kTitle) finish_bookmark();
  if (sink == Sink::kDescription) finish_description();
  if (file.bookmarks.size() > kMaxBookmarks) {
    file.outcome = BookmarkFile::Outcome::kTooManyBookmarks;
    file.bookmarks.clear();
  }
  return file;
}

}  // namespace wrenlet::web
