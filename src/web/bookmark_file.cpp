// The bookmark file reader: a small tag scanner and one pass over the markup that collects
// bookmarks, folder tags and descriptions.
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

// Whether the doctype line that every exporter writes stands in the first 1024 bytes.
bool is_bookmark_file(std::string_view text) {
  std::string head(text.substr(0, 1024));
  std::transform(head.begin(), head.end(), head.begin(), lower);
  return head.find("<!doctype netscape-bookmark-file-1>") != std::string::npos;
}

// One pass over a bookmark file's markup, carrying what is open between tags: the folders, the
// text being collected (a link's title, a folder's heading or a bookmark's description) and the
// bookmarks read so far.
class BookmarkReader {
 public:
  explicit BookmarkReader(std::string_view text) : text_(text) { file_.outcome = BookmarkFile::Outcome::kRead; }

  // Reads to the end, or until more than kMaxBookmarks bookmarks are read; then the whole file is
  // refused.
  BookmarkFile read() &&;

 private:
  enum class Sink { kNone, kTitle, kHeading, kDescription };

  bool over_limit() const { return file_.bookmarks.size() > kMaxBookmarks; }
  // Moves past what starts at the "<" at pos_ when it is no tag (a comment, a declaration, a "<"
  // that is text); false, moving nothing, at a tag.
  bool skip_non_tag();
  // Ends the title, heading or description that the tag closes. True when the tag is used up: it
  // was the closing tag, or markup inside the text that is dropped.
  bool end_text(const Tag& tag);
  void open_element(const Tag& tag);
  void close_element(const std::string& name);
  void finish_bookmark();
  void finish_heading();
  void finish_description();

  std::string_view text_;
  std::size_t pos_ = 0;
  BookmarkFile file_;

  // Folder names of the open lists; an empty name (a browser's own root folder, a list without
  // a heading, or one beyond kMaxFolderDepth) adds no tag.
  std::vector<std::string> folders_;
  std::size_t hidden_depth_ = 0;        // lists opened beyond kMaxFolderDepth
  std::optional<std::string> heading_;  // a folder heading waiting for its list
  bool heading_is_root_ = false;

  Sink sink_ = Sink::kNone;
  std::string buffer_;
  std::string href_, tag_attribute_;
  bool description_allowed_ = false;  // a <DD> here belongs to the bookmark just read
};

BookmarkFile BookmarkReader::read() && {
  while (pos_ < text_.size() && !over_limit()) {
    std::size_t lt = text_.find('<', pos_);
    std::string_view chunk = text_.substr(pos_, lt == std::string_view::npos ? std::string_view::npos : lt - pos_);
    if (sink_ != Sink::kNone) buffer_.append(chunk);
    if (lt == std::string_view::npos) break;
    pos_ = lt;
    if (skip_non_tag()) continue;
    Tag tag = read_tag(text_, pos_);
    if (end_text(tag)) continue;
    if (tag.end) {
      close_element(tag.name);
    } else {
      open_element(tag);
    }
  }
  // The file ended inside a link or a description.
  if (sink_ == Sink::kTitle) finish_bookmark();
  if (sink_ == Sink::kDescription) finish_description();
  if (over_limit()) {
    file_.outcome = BookmarkFile::Outcome::kTooManyBookmarks;
    file_.bookmarks.clear();
  }
  return std::move(file_);
}

bool BookmarkReader::skip_non_tag() {
  if (text_.substr(pos_, 4) == "<!--") {
    std::size_t close = text_.find("-->", pos_ + 4);
    pos_ = close == std::string_view::npos ? text_.size() : close + 3;
    return true;
  }
  if (pos_ + 1 < text_.size() && (text_[pos_ + 1] == '!' || text_[pos_ + 1] == '?')) {
    std::size_t close = text_.find('>', pos_);
    pos_ = close == std::string_view::npos ? text_.size() : close + 1;
    return true;
  }
  if (pos_ + 1 >= text_.size() ||
      !(std::isalpha(static_cast<unsigned char>(text_[pos_ + 1])) || text_[pos_ + 1] == '/')) {
    // A "<" that starts no tag is text.
    if (sink_ != Sink::kNone) buffer_.push_back('<');
    ++pos_;
    return true;
  }
  return false;
}

bool BookmarkReader::end_text(const Tag& tag) {
  const std::string& name = tag.name;
  switch (sink_) {
    case Sink::kTitle:
      if (tag.end && name == "a") {
        finish_bookmark();
        return true;
      }
      // Markup inside a link's text (<b>, <br>) is dropped; a list or entry ends the link.
      if (name != "a" && name != "dt" && name != "dl" && name != "dd" && name != "h3") return true;
      finish_bookmark();
      return false;
    case Sink::kHeading:
      if (tag.end && name == "h3") {
        finish_heading();
        return true;
      }
      if (name != "dt" && name != "dl" && name != "a" && name != "h3") return true;
      finish_heading();
      return false;
    case Sink::kDescription:
      if (name == "br" || name == "p") return true;
      finish_description();
      return false;
    case Sink::kNone:
      break;
  }
  return false;
}

void BookmarkReader::open_element(const Tag& tag) {
  const std::string& name = tag.name;
  if (name == "a") {
    heading_.reset();
    const std::string* h = tag.attribute("href");
    href_ = h ? *h : "";
    const std::string* t = tag.attribute("tags");
    tag_attribute_ = t ? *t : "";
    buffer_.clear();
    sink_ = Sink::kTitle;
  } else if (name == "h3") {
    // The browsers' own containers (the toolbar, "Other Bookmarks") are no folders of the owner's.
    heading_is_root_ = tag.attribute("personal_toolbar_folder") || tag.attribute("unfiled_bookmarks_folder");
    buffer_.clear();
    sink_ = Sink::kHeading;
    description_allowed_ = false;
  } else if (name == "dl") {
    std::string folder = heading_ && !heading_is_root_ ? *heading_ : "";
    heading_.reset();
    heading_is_root_ = false;
    if (folders_.size() >= kMaxFolderDepth) {
      ++hidden_depth_;
    } else {
      folders_.push_back(std::move(folder));
    }
    description_allowed_ = false;
  } else if (name == "dd") {
    if (description_allowed_ && !file_.bookmarks.empty()) {
      buffer_.clear();
      sink_ = Sink::kDescription;
    }
    description_allowed_ = false;
  } else if (name == "dt" || name == "hr") {
    // A heading followed by anything but its list was an empty folder written without one.
    heading_.reset();
    description_allowed_ = false;
  }
}

void BookmarkReader::close_element(const std::string& name) {
  if (name == "dl") {
    if (hidden_depth_ > 0) {
      --hidden_depth_;
    } else if (!folders_.empty()) {
      folders_.pop_back();
    }
  }
  if (name != "p") description_allowed_ = false;
}

void BookmarkReader::finish_bookmark() {
  Bookmark mark;
  mark.url = clean_text(href_);
  mark.title = clean_text(buffer_);
  std::string tag_string;
  for (const auto& folder : folders_) {
    if (folder.empty()) continue;
    tag_string += storage::single_tag_piece(folder) + ",";  // a folder is one tag, whatever its name
  }
  tag_string += clean_text(tag_attribute_);
  mark.tags = storage::parse_tag_string(tag_string);
  file_.bookmarks.push_back(std::move(mark));
  buffer_.clear();
  sink_ = Sink::kNone;
  description_allowed_ = true;
}

void BookmarkReader::finish_heading() {
  heading_ = clean_text(buffer_);
  buffer_.clear();
  sink_ = Sink::kNone;
}

void BookmarkReader::finish_description() {
  if (sink_ == Sink::kDescription) file_.bookmarks.back().description = clean_text(buffer_);
  buffer_.clear();
  sink_ = Sink::kNone;
}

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
  if (!is_bookmark_file(text)) return {};
  return BookmarkReader(text).read();
}

}  // namespace wrenlet::web
