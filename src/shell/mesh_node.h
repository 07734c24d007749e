// The instance as a node of the Reticulum mesh: its configuration file, identity, announced
// destination and the handler that answers peers' requests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "rns/destination.h"
#include "rns/identity.h"
#include "web/request.h"
#include "web/response.h"

namespace wrenlet::shell {

// The transport node used when the settings name none: a public node of the mesh.
inline constexpr const char* DEFAULT_TRANSPORT_HOST = "reticulum.betweentheborders.com";
inline constexpr long DEFAULT_TRANSPORT_PORT = 4242;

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

// ~/.wrenlet/wrenlet_identity, created (mode 0600) when missing; an existing file's mode is set
// to 0600 before it is loaded. Throws when an existing file cannot be loaded.
rns::Identity load_or_create_identity();

// The answer to a peer's request data (packed msgpack; empty or nil when absent): only a map with
// method "GET" and path "/api/sites" reaches the dispatcher; everything else gets the 403 page.
web::ResponseData answer_mesh_request(const rns::Bytes& packed_data);
// The request handler registered on the destination: the response record as a msgpack map
// (status, content_type, body, headers).
std::optional<rns::Bytes> rns_request_handler(const rns::RequestContext& request);

}  // namespace wrenlet::shell
