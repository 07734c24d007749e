// The subscriptions pages: the list of subscriptions with their controls, and one subscription's
// site list beside the own library, to import sites from.
#pragma once

#include <string>
#include <vector>

#include "peers/subscriptions.h"
#include "web/html.h"
#include "web/notice.h"

namespace wrenlet::web::views {

// notice comes first; typed_hash is what the subscribe field shows.
Html subscriptions_page(const std::vector<peers::Subscription>& subs, const Notice& notice,
                        const std::string& typed_hash = "");

// A friend's site as the browse page lists it, its address in normal form.
struct BrowsedSite {
  peers::RemoteSite site;
  std::string address;
};

// One subscription's sites: fresh ones to pick from, and those the own library already holds.
struct BrowsePage {
  peers::Subscription sub;
  std::size_t available = 0;  // sites in the list
  std::vector<BrowsedSite> fresh;
  std::vector<BrowsedSite> indexed;
};

Html browse_page(const BrowsePage& page);

// The name a subscription is shown by: its list's name, or fallback when it has none.
std::string display_name(const std::string& name, const std::string& fallback);

}  // namespace wrenlet::web::views
