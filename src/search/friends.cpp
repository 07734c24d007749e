// Friends' matches: the query over the peers' pages and their grouping by peer.
#include "search/friends.h"

#include <map>

namespace wrenlet::search {

namespace {

constexpr int kFriendsLimit = 50;

}  // namespace

std::vector<FriendMatches> friends_matches(storage::Connection& db, const std::string& match) {
  std::vector<FriendMatches> groups;
  std::map<std::string, std::size_t> group_of;
  try {
    // Most stores hold no friend's pages; the full-text query costs more than finding that out.
    if (!db.query_one("SELECT 1 FROM remote_pages LIMIT 1")) return groups;
    for (const auto& row : db.query(
             "SELECT rp.url, rp.title, rp.note, s.name FROM remote_pages_fts "
             "JOIN remote_pages rp ON rp.id = remote_pages_fts.rowid "
             "JOIN subscriptions s ON s.id = rp.subscription_id "
             "WHERE remote_pages_fts MATCH ? ORDER BY rank LIMIT ?",
             {match, kFriendsLimit})) {
      std::string name = row.text("name");
      // Peers without a name share one group.
      if (name.empty()) name = "unknown";
      auto [it, fresh] = group_of.try_emplace(name, groups.size());
      if (fresh) groups.push_back({name, {}});
      groups[it->second].matches.push_back({row.text("url"), row.text("title"), row.text("note")});
    }
  } catch (const storage::DatabaseError&) {
    return {};
  }
  return groups;
}

}  // namespace wrenlet::search
