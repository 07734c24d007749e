// The site list for peers and for the owner's other tools: JSON at GET /api/sites, refused
// while sharing is off. Any origin may read it, so the answer carries a wildcard CORS header.
#include "peers/site_list.h"
#include "storage/settings.h"
#include "text/unicode.h"
#include "web/handlers.h"

namespace wrenlet::web {

ResponseData handle_api_sites(const FormFields& query) {
  Headers headers;
  headers.set("Access-Control-Allow-Origin", "*");
  if (!storage::sharing_enabled()) return _json_response({{"error", "sharing disabled"}}, 403, headers);
  std::string since = text::unicode_trim(first_value(query, "since", ""));
  return _json_response(peers::build_site_list(since), 200, std::move(headers));
}

}  // namespace wrenlet::web
