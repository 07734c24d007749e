// The site list for peers and for the owner's other tools: JSON at GET /api/sites, refused
// while sharing is off. Any origin may read it, so the answer carries a wildcard CORS header; for
// the same reason it is refused here while sharing is friends only, as a page in the owner's
// browser could otherwise read it. Friends get it over the mesh, whose server knows who asks.
#include "peers/site_list.h"
#include "storage/settings.h"
#include "text/unicode.h"
#include "web/handlers.h"

namespace wrenlet::web {

ResponseData handle_api_sites(const FormFields& query, bool from_friend) {
  Headers headers;
  headers.set("Access-Control-Allow-Origin", "*");
  const storage::SharingMode mode = storage::sharing_mode();
  const bool shared = mode == storage::SharingMode::kEveryone || (mode == storage::SharingMode::kFriends && from_friend);
  if (!shared) return _json_response({{"error", "sharing disabled"}}, 403, headers);
  std::string since = text::unicode_trim(first_value(query, "since", ""));
  return _json_response(peers::build_site_list(since), 200, std::move(headers));
}

}  // namespace wrenlet::web
