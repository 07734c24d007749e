/*
 * Classifies a requester from the stored sharing mode and friends list, keeping no state of its
 * own; the overload without a time only supplies the clock.
 */
#include "peers/friends.h"

#include <chrono>
#include <string>

#include "peers/protocol.h"
#include "rns/identity.h"
#include "storage/friends.h"
#include "storage/settings.h"

namespace wrenlet::peers {

Requester check_requester(const std::optional<rns::Bytes>& identity_hash, const MeshQuery& query, std::int64_t now) {
  if (storage::sharing_mode() != storage::SharingMode::kFriends) return Requester::kAnyone;
  // Without a full-length hash there is no identity to look up or record, so this comes before
  // both.
  if (!identity_hash || identity_hash->size() != rns::kTruncatedHashLength) return Requester::kStranger;
  const std::string hex = rns::to_hex(*identity_hash);
  if (storage::is_friend(hex)) return Requester::kFriend;
  std::string name;
  // Only the first value counts; with none, the identity is still recorded, under an empty name.
  if (auto field = query.find(REQUESTER_NAME_FIELD); field != query.end() && !field->second.empty())
    name = field->second.front();
  storage::record_asking(hex, name, now);
  return Requester::kStranger;
}

Requester check_requester(const std::optional<rns::Bytes>& identity_hash, const MeshQuery& query) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return check_requester(identity_hash, query, std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace wrenlet::peers
