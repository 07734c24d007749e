// Reading the Netscape bookmark file that browsers and bookmark managers exchange: each <A> with
// its address, title, TAGS and the <DD> description after it; folders (<H3> followed by a <DL>)
// become tags of the bookmarks inside them. The file is hostile input: the reader is one pass
// over the bytes, bounded in folder depth and bookmark count, and never fails on malformed markup.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wrenlet::web {

struct Bookmark {
  std::string url;                // HREF, character references decoded, trimmed
  std::string title;              // the link text, decoded and trimmed
  std::string description;        // the <DD> text after the link, decoded and trimmed
  std::vector<std::string> tags;  // enclosing folder names, then TAGS: trimmed, lower-cased, distinct
};

struct BookmarkFile {
  enum class Outcome { kRead, kNotABookmarkFile, kTooManyBookmarks };
  Outcome outcome = Outcome::kNotABookmarkFile;
  std::vector<Bookmark> bookmarks;  // in file order; only when outcome is kRead
};

// More bookmarks than this are refused as a whole rather than imported in part.
inline constexpr std::size_t kMaxBookmarks = 100000;
// Folders nested deeper than this still hold bookmarks, but add no further tags.
inline constexpr std::size_t kMaxFolderDepth = 64;

// Reads text as a bookmark file. It is one when its first 1024 bytes hold the
// "<!DOCTYPE NETSCAPE-Bookmark-file-1>" line (case-insensitive), as every exporter writes it.
BookmarkFile read_bookmark_file(std::string_view text);

// text with HTML character references (&amp; &#39; &#x263A; ...) replaced; unknown names stay
// as written, and references to no character become U+FFFD.
std::string decode_html_text(std::string_view text);

}  // namespace wrenlet::web
