// The OpenSearch description a browser reads to add this program as a search engine of its
// address bar: the site's name and the address of the search page with a place for the words.
#pragma once

#include <string>
#include <string_view>

namespace wrenlet::web::views {

// The longest short name the description format allows, in characters.
inline constexpr std::size_t kMaxShortNameChars = 16;

// The description (OpenSearch 1.1 XML) for the site called site_name whose pages a browser opens
// at http://host (host as a Host header gives it: a name or address, and a port). REQUIRES:
// site_name and host are valid UTF-8.
std::string opensearch_description(std::string_view site_name, std::string_view host);

}  // namespace wrenlet::web::views
