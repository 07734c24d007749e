// Sharing with friends only, on the answering side: whether a peer asking for the site list is a
// friend, and remembering a stranger as asking so that the owner can approve or ignore it on the
// subscriptions page. The lists themselves are kept by storage/friends.
#pragma once

#include <cstdint>
#include <optional>

#include "peers/mesh_server.h"
#include "rns/bytes.h"

namespace wrenlet::peers {

// The RequesterCheck the mesh node serves with. While the stored sharing mode is friends only, an
// identity on the friends list is a friend; any other requester is a stranger, and one that
// identified is remembered as asking at now (seconds since the epoch) with the name in its
// query's REQUESTER_NAME_FIELD (within the asking list's bounds; an ignored identity is not
// remembered). Any other mode: kAnyone, and nothing is remembered.
Requester check_requester(const std::optional<rns::Bytes>& identity_hash, const MeshQuery& query, std::int64_t now);
// The same at the current time.
Requester check_requester(const std::optional<rns::Bytes>& identity_hash, const MeshQuery& query);

}  // namespace wrenlet::peers
