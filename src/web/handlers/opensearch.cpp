// The OpenSearch description, for the browser's address bar.
#include "storage/settings.h"
#include "web/dispatch.h"
#include "web/handlers.h"
#include "web/views/opensearch.h"

namespace wrenlet::web {

ResponseData handle_opensearch(const std::string& host) {
  ResponseData r;
  r.content_type = "application/opensearchdescription+xml";
  r.body = views::opensearch_description(storage::get_site_name(),
                                         host.empty() ? "localhost:" + std::to_string(gateway_port()) : host);
  return r;
}

}  // namespace wrenlet::web
