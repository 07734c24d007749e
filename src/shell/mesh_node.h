// The instance as a node of the Reticulum mesh: its configuration file, identity and announced
// destination, wired to the site-list handler through peers/mesh_server, which answers peers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "peers/mesh_server.h"
#include "rns/identity.h"
#include "storage/settings.h"

namespace wrenlet::shell {

using storage::DEFAULT_TRANSPORT_HOST;
using storage::DEFAULT_TRANSPORT_PORT;

// Brings the mesh node up in start-up order: configuration file, stack, identity, destination
// and request handler, a 2-second pause, one announce, the dest_hash setting. Returns the
// destination hash as 32 lower-case hex digits.
// rns_config_dir is RNS_CONFIG_DIR (absent or empty: the stack's default directory).
// Throws on failure; start-up stops then.
std::string start_mesh_node(const std::string& transport_host, long transport_port,
                            const std::optional<std::string>& rns_config_dir);

// The identity's file in the data directory.
inline constexpr const char* IDENTITY_FILE = "wrenlet_identity";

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

// The site-list handler's answer as it goes to a peer (peers::SiteListAnswer), read under one
// version pin like a request from the owner's browser.
peers::MeshAnswer site_list_for_peers(const peers::MeshQuery& query, bool from_friend);

}  // namespace wrenlet::shell
