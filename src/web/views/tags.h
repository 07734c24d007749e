// The tag pages: every tag in use with its page count, and one screen of the pages that carry
// one tag.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/page_queries.h"
#include "storage/tags.h"
#include "web/html.h"

namespace wrenlet::web::views {

// The list of tags; a page saying there are none when tags is empty.
Html tag_list_page(const std::vector<storage::TagCount>& tags);

// One screen of a tag's pages.
struct TagPages {
  std::string tag;
  std::int64_t total = 0;  // pages with the tag in all
  long long screen = 1;    // from 1
  std::vector<storage::ListedPage> pages;
};

Html tag_page(const TagPages& tag);

}  // namespace wrenlet::web::views
