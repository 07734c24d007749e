// Friends' matches: pages from the site lists of subscribed peers that match the search,
// grouped by the peer they came from.
#pragma once

#include <string>
#include <vector>

#include "storage/connection.h"

namespace wrenlet::search {

// A page of a peer's site list, as the peer sent it.
struct FriendMatch {
  std::string url, title, note;
};

// A peer's matches, best first.
struct FriendMatches {
  std::string peer;  // the subscription's name; "unknown" when it has none
  std::vector<FriendMatch> matches;
};

// The 50 best peers' pages matching match (an expression from _sanitize_fts_query), grouped by peer name
// in the order each name first appears in the ranking. Empty when FTS5 rejects the expression.
std::vector<FriendMatches> friends_matches(storage::Connection& db, const std::string& match);

}  // namespace wrenlet::search
