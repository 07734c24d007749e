// The site list this instance gives out to peers: its name, the saved pages newest first and,
// for a full list, every stored address. A delta lists only the pages changed after a mark.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace wrenlet::peers {


// The site list as a JSON object with the members name, sites and (only when since is empty)
// all_urls. since is compared with each page's last_modified as text; pages without one are
// never in a delta. REQUIRES: since already trimmed. Takes and gives back one pooled connection.
nlohmann::ordered_json build_site_list(std::string_view since);

}  // namespace wrenlet::peers
