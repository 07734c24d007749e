/*
 * Brings up the program's side of the Reticulum network: a config file, the running stack, a
 * lasting identity, and an announced destination that answers peers' requests for the site list.
 * start_mesh_node runs these steps in order and leaves the stack and destination in one
 * process-wide MeshNode. Peers' queries later arrive through the registered callbacks and go to
 * the web handler for the site list. Failures are thrown, and the shell's main turns them into a
 * failed start-up.
 */
#include "shell/mesh_node.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "peers/friends.h"
#include "peers/mesh_client.h"
#include "peers/protocol.h"
#include "rns/config.h"
#include "rns/reticulum.h"
#include "shell/app.h"
#include "storage/db.h"
#include "storage/settings.h"
#include "web/handlers.h"

namespace wrenlet::shell {

namespace fs = std::filesystem;

namespace {

// The running stack and the announced destination: kept for the life of the process.
struct MeshNode {
  // Declared first and so destroyed last: the node lets go of its destination before the stack
  // goes.
  std::unique_ptr<rns::Reticulum> reticulum;
  std::shared_ptr<rns::Destination> destination;
};

// The static is made on the first call, so nothing is set up at load time.
MeshNode& mesh_node() {
  static MeshNode node;
  return node;
}

}  // namespace

std::string rns_config_text(const std::string& transport_host, long transport_port) {
  return "[reticulum]\n"
         "  enable_transport = False\n"
         "  share_instance = No\n"
         "\n"
         "[logging]\n"
         "  loglevel = 4\n"
         "\n"
         "[interfaces]\n"
         "  [[Default Interface]]\n"
         "    type = AutoInterface\n"
         "    enabled = Yes\n"
         "\n"
         "  [[TCP Transport]]\n"
         "    type = TCPClientInterface\n"
         "    enabled = yes\n"
         "    target_host = " + transport_host + "\n"
         "    target_port = " + std::to_string(transport_port) + "\n";
}

// The port is compared as text, so a file saying 04242 does not match 4242. A missing section or
// key, or a file that cannot be read, counts as no match, which makes ensure_rns_config write the
// file again.
bool _transport_settings_match(const fs::path& config_file, const std::string& desired_host, long desired_port) {
  try {
    rns::ConfigSection config = rns::read_config_file(config_file);
    const rns::ConfigSection* interfaces = config.section("interfaces");
    const rns::ConfigSection* tcp = interfaces ? interfaces->section("TCP Transport") : nullptr;
    if (!tcp) return false;
    auto host = tcp->get("target_host");
    auto port = tcp->get("target_port");
    return host && port && *host == desired_host && *port == std::to_string(desired_port);
  } catch (const std::exception&) {
    return false;
  }
}

// Absent arguments fall back to the default directory and the stored settings. A file whose TCP
// host and port match is kept with whatever else it holds; any other is replaced whole, not
// merged.
void ensure_rns_config(const std::optional<fs::path>& config_dir, const std::optional<std::string>& transport_host,
                       std::optional<long> transport_port) {
  fs::path dir = config_dir ? *config_dir : rns::default_config_dir();
  fs::path file = dir / "config";
  std::string host = transport_host ? *transport_host : storage::transport_host();
  long port = transport_port ? *transport_port : read_transport_port();
  if (fs::exists(file) && _transport_settings_match(file, host, port)) return;
  // A host with a line break would smuggle further lines into the file.
  if (host.find_first_of("\r\n") != std::string::npos) throw std::runtime_error("transport_host contains a line break");
  fs::create_directories(dir);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << rns_config_text(host, port);
    // Closing flushes the buffer, so the check after it also catches a write that fails only then,
    // such as on a full disk.
    out.close();
    if (!out) throw std::runtime_error("Could not write " + file.string());
  }
  std::cout << "Created Reticulum config at " << file.string() << std::endl;
}

rns::Identity load_or_create_identity() {
  fs::path dir = storage::data_dir();
  fs::create_directories(dir);
  fs::path file = dir / IDENTITY_FILE;
  if (fs::is_regular_file(file)) {
    // An empty or cut-short file is what a crash during an old, unsynced write leaves behind.
    auto size = fs::file_size(file);
    // A wrong size throws instead of falling through to generate, which would overwrite the file
    // and change the hash friends know. A file of 0 bytes is reported as "is empty", one of 10 as
    // "holds 10 bytes instead of" the key size.
    if (size != rns::kKeySize) {
      std::string what = size == 0 ? "is empty" : "holds " + std::to_string(size) + " bytes instead of " +
                                                      std::to_string(rns::kKeySize);
      throw std::runtime_error("Identity file " + file.string() + " " + what +
                               ". It is left as it is, because friends know this instance by the hash of its "
                               "identity: restore the file from a backup, or remove it to start with a new "
                               "identity and a new destination hash.");
    }
    // Narrowed before the key is read: a file with mode 0644 becomes 0600.
    auto perms = fs::status(file).permissions() & fs::perms::mask;
    if (perms != (fs::perms::owner_read | fs::perms::owner_write))
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    return rns::Identity::from_file(file);
  }
  rns::Identity identity = rns::Identity::generate();
  // Written before it is returned, so the next start finds the same identity.
  identity.to_file(file);
  return identity;
}

// Peers get what the web handler gives for the same query and friend flag, with its status, type,
// body and headers carried over.
peers::MeshAnswer site_list_for_peers(const peers::MeshQuery& query, bool from_friend) {
  storage::VersionPin pinned;
  web::ResponseData response = web::handle_api_sites(query, from_friend);
  peers::MeshAnswer answer{response.status, std::move(response.content_type), std::move(response.body), {}};
  for (const auto& header : response.headers) answer.headers.push_back(header);
  return answer;
}

std::string start_mesh_node(const std::string& transport_host, long transport_port,
                            const std::optional<std::string>& rns_config_dir) {
  std::optional<fs::path> dir;
  // An empty directory name counts as none, so the config writer and the stack both use the
  // default.
  if (rns_config_dir && !rns_config_dir->empty()) dir = fs::path(*rns_config_dir);
  ensure_rns_config(dir, transport_host, transport_port);

  MeshNode& node = mesh_node();
  rns::ReticulumOptions options;
  options.config_dir = dir;
  // The size limits go in through the options, so they must be set before the stack is constructed
  // from them.
  options.transport.limits.request = peers::MESH_REQUEST_LIMITS;
  options.transport.limits.response = peers::MESH_RESPONSE_LIMITS;
  node.reticulum = std::make_unique<rns::Reticulum>(options);

  rns::Identity identity = load_or_create_identity();
  peers::set_mesh_identity(identity);
  node.destination = std::make_shared<rns::Destination>(identity, rns::Direction::In, rns::DestinationType::Single,
                                                        peers::APP_NAME, std::vector<std::string>{peers::ASPECT});
  // The request handler is attached before the destination is registered and announced, so a peer
  // that reacts to the announcement at once finds it there.
  peers::serve_site_list(*node.destination, site_list_for_peers,
                         [](const std::optional<rns::Bytes>& identity_hash, const peers::MeshQuery& query) {
                           return peers::check_requester(identity_hash, query);
                         });
  node.reticulum->transport().register_destination(node.destination);

  // This wait holds up the caller: the shell's main starts its gateway only after this function
  // returns.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  node.reticulum->transport().announce(*node.destination);

  std::string hash = node.destination->hexhash();
  storage::set_settings({{storage::kDestHash, hash}, {storage::kIdentityHash, identity.hexhash()}});
  return hash;
}

}  // namespace wrenlet::shell
