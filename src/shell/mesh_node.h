// The instance as a node of the Reticulum mesh: its configuration file, identity, announced
// destination and the handler that answers peers' requests.
#pragma once

#include <optional>
#include <string>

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

}  // namespace wrenlet::shell
