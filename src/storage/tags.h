// Page tags: the owner's labels on saved pages. Every operation works on the caller's connection
// inside the caller's transaction and never commits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/connection.h"

namespace wrenlet::storage {

// The distinct names of a tag string, in order of first appearance: split at ",", each piece
// trimmed of Unicode white space and lower-cased, empty pieces dropped.
std::vector<std::string> parse_tag_string(std::string_view tag_string);

// One name made fit to stand in a tag string as a single piece: every comma becomes a blank, since
// a comma would split it (a bookmark folder or a friend's tag "a,b" stays one tag, "a b").
std::string single_tag_piece(std::string_view name);

// The page's tag names in ascending byte order; empty for a page without tags or no page.
std::vector<std::string> _get_page_tags(long long page_id, Connection& db);
// Makes the page's tags exactly the names of tag_string. Dropped tags stay as orphans.
// Throws the store's foreign-key error for a page id that names no page (when tags are given).
void _set_page_tags(long long page_id, std::string_view tag_string, Connection& db);
// Deletes every tag that no page carries.
void _cleanup_orphaned_tags(Connection& db);

// A tag in use and the number of pages that carry it.
struct TagCount {
  std::string name;
  std::int64_t pages = 0;
};

// Every tag some page carries, in ascending byte order of name, with its page count.
std::vector<TagCount> tags_in_use(Connection& db);
// Number of distinct tags that some page carries.
std::int64_t count_tags_in_use(Connection& db);

}  // namespace wrenlet::storage
