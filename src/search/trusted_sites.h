// "Trusted sites": links found on the owner's saved pages whose labels hold a word of the query,
// listed under the search results. Candidates come from a trigram index over the distinct
// (address, label) pairs, so a query reads neither every stored link nor every link of a label
// found on thousands of pages.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "storage/connection.h"

namespace wrenlet::search {

// A link taken: its address and label as stored, and the title of the page it was found on.
struct TrustedLink {
  std::string url, label, source_title;
  bool operator==(const TrustedLink&) const = default;
};

// Up to 20 stored links, in the store's order, whose lower-cased label contains a word of q
// (lower-cased, split at white space), skipping the excluded URLs and repeated ones; each with
// the title of the page it was found on.
std::vector<TrustedLink> trusted_links(storage::Connection& db, const std::string& q,
                                       const std::set<std::string>& excluded);
// The same list found by reading every candidate link instead of each distinct (address, label)
// pair once: what trusted_links falls back to, and what tests hold it to.
std::vector<TrustedLink> _trusted_links_by_link(storage::Connection& db, const std::string& q,
                                                const std::set<std::string>& excluded);

}  // namespace wrenlet::search
