// "Trusted sites": links found on the owner's saved pages whose labels hold a word of the query,
// listed under the search results. Candidates come from a trigram index over the labels, so a
// query does not read every stored link.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "storage/connection.h"

namespace wrenlet::web {

struct TrustedLink {
  std::string url, label, source_title;
};

// Up to 20 stored links, in the store's order, whose lower-cased label contains a word of q
// (lower-cased, split at white space), skipping the excluded URLs and repeated ones; each with
// the title of the page it was found on.
std::vector<TrustedLink> trusted_links(storage::Connection& db, const std::string& q,
                                       const std::set<std::string>& excluded);

}  // namespace wrenlet::web
