// What the store keeps of a fetched page: title, text, description and the links that stay on
// the same site, read from the HTML tree that gumbo builds.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wrenlet::acquisition {

// One link kept from a page.
struct PageLink {
  std::string href;   // absolute, without fragment
  std::string label;  // at most 200 characters
};

// The reduced page that the index pipeline stores.
struct FetchedPage {
  std::string title;  // never absent: the final address when the page has no usable title
  std::string body;   // the page's text pieces joined by single spaces
  std::vector<PageLink> links;
  std::string meta_desc;  // empty when the page has no description
};

// Endings of links that point at files rather than pages.
inline constexpr std::string_view SKIP_EXT[] = {".png", ".jpg", ".jpeg", ".gif", ".svg",
                                                ".pdf", ".zip", ".mp3", ".mp4", ".css",
                                                ".js",  ".ico", ".xml", ".json"};

// Path fragments of wiki namespaces whose pages are not articles.
inline constexpr std::string_view WIKI_NAMESPACES[] = {"/special:", "/talk:", "/user:", "/wikipedia:",
                                                       "/help:",    "/portal:", "/file:", "/category:"};

// Elements whose content is page furniture, not text.
inline constexpr std::string_view NOISE_ELEMENTS[] = {"script", "style",  "nav",  "footer",
                                                      "header", "noscript", "aside"};

// Longest link label kept, in characters.
inline constexpr std::size_t MAX_LABEL_CHARS = 200;

// Bounds on the markup the parser accepts. Parsing time per token grows with the number of open
// elements and with the attributes of one tag; formatting elements reopened after every closed
// paragraph add elements that have no markup of their own, and each new formatting element
// compares its attributes with those of the active ones. Pages beyond these bounds are hostile or
// broken, and are refused. Real pages stay far below them: no page of the Python documentation
// nests more than about 50 deep.
inline constexpr int MAX_OPEN_ELEMENTS = 400;
inline constexpr int MAX_ATTRIBUTES = 400;
// Formatting work (elements and attributes copied to reopen formatting elements, attribute pairs
// compared to match them): one unit per this many bytes of page, plus a floor.
inline constexpr std::size_t BYTES_PER_FORMATTING_WORK = 4;
inline constexpr std::size_t MIN_FORMATTING_WORK = 65536;

// Opening words of every refusal of a page whose structure exceeds the bounds above.
inline constexpr std::string_view NESTING_REFUSAL = "Page nesting too deep: ";

// A page that the extraction refuses; the message starts with NESTING_REFUSAL.
class ExtractionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reduces html (valid UTF-8) to a FetchedPage; final_url is the address that served it, against
// which links are resolved. Throws ExtractionError when the markup exceeds the bounds above, and
// never fails otherwise; within them, its time and memory grow linearly with html's size.
FetchedPage extract_page(std::string_view html, const std::string& final_url);

}  // namespace wrenlet::acquisition
