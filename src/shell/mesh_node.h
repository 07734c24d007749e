// The instance as a node of the Reticulum mesh: its configuration file, identity, announced
// destination and the handler that answers peers' requests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "rns/destination.h"
#include "rns/identity.h"
#include "rns/request.h"
#include "storage/settings.h"
#include "web/request.h"
#include "web/response.h"

namespace wrenlet::shell {

using storage::DEFAULT_TRANSPORT_HOST;
using storage::DEFAULT_TRANSPORT_PORT;

// Brings the mesh node up in start-up order: configuration file, stack, identity, destination
// and request handler, a 2-second pause, one announce, the dest_hash setting. Returns the
// destination hash as 32 lower-case hex digits, or empty text when this build has no mesh node.
// rns_config_dir is RNS_CONFIG_DIR (absent or empty: the stack's default directory).
// Throws on failure; start-up stops then.
std::string start_mesh_node(const std::string& transport_host, long transport_port,
                            const std::optional<std::string>& rns_config_dir);

inline constexpr const char* APP_NAME = "wrenlet";
inline constexpr const char* ASPECT = "server";
inline constexpr const char* IDENTITY_FILE = "wrenlet_identity";
inline constexpr const char* MESH_REQUEST_PATH = "/wrenlet";

// What a peer's request may be, checked before it is decoded: a site-list request is a few
// hundred bytes holding some twenty values, wrapped in the stack's [time, path hash, data].
inline constexpr rns::MsgpackLimits MESH_REQUEST_LIMITS{8 * 1024, 256, 8};
// What a peer's answer may be: the response record with the site list as one JSON text, so a few
// values but many bytes. 64 MiB, the most one resource carries, holds the list of some hundred
// thousand pages (a page takes a few hundred bytes in it).
inline constexpr rns::MsgpackLimits MESH_RESPONSE_LIMITS{64 * 1024 * 1024, 4096, 8};

// Writes <config_dir>/config (17 lines) unless it already names the desired transport node,
// and prints "Created Reticulum config at <path>" when it writes. Absent directory: ~/.reticulum;
// absent host or port: the transport_host and transport_port settings. Throws when the file
// cannot be written.
void ensure_rns_config(const std::optional<std::filesystem::path>& config_dir,
                       const std::optional<std::string>& transport_host, std::optional<long> transport_port);

// Whether the file's "TCP Transport" subsection under "interfaces" has exactly this target_host
// and target_port. A file that cannot be read or parsed does not match.
bool _transport_settings_match(const std::filesystem::path& config_file, const std::string& desired_host,
                               long desired_port);

// The configuration text ensure_rns_config writes.
std::string rns_config_text(const std::string& transport_host, long transport_port);

// ~/.wrenlet/wrenlet_identity, created (mode 0600, written atomically) when missing; an existing
// file's mode is set to 0600 before it is loaded. Throws, naming the file and what to do, when an
// existing file is empty, has the wrong length or cannot be loaded: it is never replaced, since
// friends know the instance by the hash of that identity.
rns::Identity load_or_create_identity();

// The answer to a peer's request data (packed msgpack; empty or nil when absent): only a map with
// method "GET" and path "/api/sites" reaches the site-list handler; everything else gets a bare
// 403 with the text "Forbidden".
web::ResponseData answer_mesh_request(const rns::Bytes& packed_data);
// The request handler registered on the destination: the response record as a msgpack map
// (status, content_type, body, headers), whose headers are only those meant for peers (the
// site list's CORS header), never a cookie.
std::optional<rns::Bytes> rns_request_handler(const rns::RequestContext& request);

}  // namespace wrenlet::shell
