// What two instances agree on when one asks the other for its site list over the mesh: the
// destination's name, the request path, the request inside it and the bounds each side holds the
// other's data to. The server (mesh_server) and the client (mesh_client) both read them here.
#pragma once

#include <cstddef>

#include "rns/request.h"

namespace wrenlet::peers {

// The announced destination is named APP_NAME.ASPECT; a peer derives its hash from these and the
// instance's identity.
inline constexpr const char* APP_NAME = "wrenlet";
inline constexpr const char* ASPECT = "server";
// The path the destination answers requests on.
inline constexpr const char* REQUEST_PATH = "/wrenlet";
// The path inside a request's data that asks for the site list, the only one answered.
inline constexpr const char* SITE_LIST_PATH = "/api/sites";

// The query field of a site-list request that carries the requester's instance name, which a
// sharer with friends only shows its owner beside the identity that asked.
inline constexpr const char* REQUESTER_NAME_FIELD = "name";
// The answer header that tells a refused requester why: a 403 with SHARING_HEADER set to
// FRIENDS_ONLY was refused because its identity is not on the friends list, and the owner was
// told that it asked. A peer that does not know the header reads the 403 as any refusal.
inline constexpr const char* SHARING_HEADER = "X-Wrenlet-Sharing";
inline constexpr const char* FRIENDS_ONLY = "friends-only";

// A peer's list is outside input, bounded before the JSON reader builds a value for any of it.
// Whole-list bounds: a list beyond one is refused as a whole. A list of MAX_SITES sites of
// ordinary size stays well below MAX_SITE_LIST_BYTES; MAX_SITE_LIST_VALUES counts every value
// (objects, arrays, texts, numbers, ...) and leaves room for about a dozen tags per site at
// MAX_SITES sites.
inline constexpr std::size_t MAX_SITE_LIST_BYTES = 64u << 20;
inline constexpr std::size_t MAX_SITES = 50000;
inline constexpr int MAX_SITE_LIST_DEPTH = 32;
inline constexpr std::size_t MAX_SITE_LIST_VALUES = 1000000;
// Per-entry bounds, in bytes of UTF-8: a site beyond one is skipped and counted with the
// unusable ones. An address beyond MAX_ADDRESS_BYTES in all_urls is left out of it; a name
// beyond MAX_TITLE_BYTES counts as missing.
inline constexpr std::size_t MAX_ADDRESS_BYTES = 8192;
inline constexpr std::size_t MAX_TITLE_BYTES = 4096;
inline constexpr std::size_t MAX_NOTE_BYTES = 65536;
inline constexpr std::size_t MAX_TAG_BYTES = 256;
inline constexpr std::size_t MAX_TAGS_PER_SITE = 64;

// What a peer's request may be, checked before it is decoded: a site-list request is a few
// hundred bytes holding some twenty values, wrapped in the stack's [time, path hash, data].
inline constexpr rns::MsgpackLimits MESH_REQUEST_LIMITS{8 * 1024, 256, 8};
// What a peer's answer may be: the response record with the site list as one JSON text, so a few
// values but many bytes. 64 MiB, the most one resource carries, holds the list of some hundred
// thousand pages (a page takes a few hundred bytes in it).
inline constexpr rns::MsgpackLimits MESH_RESPONSE_LIMITS{MAX_SITE_LIST_BYTES, 4096, 8};

}  // namespace wrenlet::peers
