// The subscriptions pages: the list of subscriptions with their controls, and one subscription's
// site list beside the own library, to import sites from.
#pragma once

#include <string>
#include <vector>

#include "peers/subscriptions.h"
#include "storage/friends.h"
#include "storage/settings.h"
#include "web/html.h"
#include "web/notice.h"

namespace wrenlet::web::views {

// Who this instance shares with while sharing is friends only: the identities that asked, and the
// friends list with its field for a pasted identity hash.
struct FriendsSection {
  storage::SharingMode sharing = storage::SharingMode::kOff;
  std::vector<storage::AskingPeer> asking;
  std::vector<storage::Friend> friends;
  std::string typed_friend;     // what the friend field shows
  bool friend_refused = false;  // the notice refuses typed_friend
};

// notice comes first; typed_hash is what the subscribe field shows.
Html subscriptions_page(const std::vector<peers::Subscription>& subs, const Notice& notice,
                        const std::string& typed_hash = "", const FriendsSection& friends = {});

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
