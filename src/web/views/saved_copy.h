// The saved copy of a page: what Wrenlet kept of it (title, address, date saved, tags, note and
// the saved text in paragraphs) with what the background checks found, readable whatever became
// of the site; and the marks that lead to it from the library and the search results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/page_checks.h"
#include "storage/page_queries.h"
#include "web/html.h"

namespace wrenlet::web::views {

// A paragraph of the saved copy runs to about this many bytes before it ends at a sentence's end.
inline constexpr std::size_t kParagraphBytes = 600;

// text cut into paragraphs: at line breaks, and a longer run after the first sentence end past
// kParagraphBytes. Pieces are trimmed of white space; empty ones are dropped.
std::vector<std::string_view> split_paragraphs(std::string_view text);

// The saved copy page's body.
Html saved_copy_page(const storage::PageCopy& page, const std::optional<storage::PageCheck>& check);

// The address of the page's saved copy.
std::string saved_copy_address(std::int64_t page_id);
// The mark of a page whose address was found gone.
Html broken_badge();

}  // namespace wrenlet::web::views
