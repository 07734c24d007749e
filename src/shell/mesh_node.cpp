#include "shell/mesh_node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "rns/config.h"
#include "rns/request.h"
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
  std::unique_ptr<rns::Reticulum> reticulum;
  std::shared_ptr<rns::Destination> destination;
};

MeshNode& mesh_node() {
  static MeshNode node;
  return node;
}

// Reads a map of field name -> list of texts as peers send it; a single text counts as a list of
// one, and entries of other types are dropped.
web::FormFields form_fields(const nlohmann::json& j) {
  web::FormFields out;
  if (!j.is_object()) return out;
  for (const auto& [key, value] : j.items()) {
    if (value.is_string()) {
      out[key].push_back(value.get<std::string>());
    } else if (value.is_array()) {
      for (const auto& v : value)
        if (v.is_string()) out[key].push_back(v.get<std::string>());
    }
  }
  return out;
}

// The only headers an answer to a peer carries. The browser's cookie and security headers stay
// off the mesh: the destination hash is public, so a cookie sent to peers would hand anyone a
// token the gateway accepts.
constexpr std::string_view kPeerHeaders[] = {"Access-Control-Allow-Origin"};

// What every request but the site list gets: the status and a word, nothing of the owner's page
// frame, template or site name.
web::ResponseData mesh_refusal() {
  web::ResponseData refusal;
  refusal.status = 403;
  refusal.content_type = "text/plain; charset=utf-8";
  refusal.body = "Forbidden";
  return refusal;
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
    if (size != rns::kKeySize) {
      std::string what = size == 0 ? "is empty" : "holds " + std::to_string(size) + " bytes instead of " +
                                                      std::to_string(rns::kKeySize);
      throw std::runtime_error("Identity file " + file.string() + " " + what +
                               ". It is left as it is, because friends know this instance by the hash of its "
                               "identity: restore the file from a backup, or remove it to start with a new "
                               "identity and a new destination hash.");
    }
    auto perms = fs::status(file).permissions() & fs::perms::mask;
    if (perms != (fs::perms::owner_read | fs::perms::owner_write))
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    return rns::Identity::from_file(file);
  }
  rns::Identity identity = rns::Identity::generate();
  identity.to_file(file);
  return identity;
}

web::ResponseData answer_mesh_request(const rns::Bytes& packed_data) {
  nlohmann::json data;  // null: absent data
  if (!packed_data.empty()) {
    try {
      // Bounds size, count and nesting before the JSON library builds a value for each element.
      rns::msgpack_check(packed_data, MESH_REQUEST_LIMITS);
      data = nlohmann::json::from_msgpack(packed_data, true, false);
    } catch (const std::exception&) {
      data = nlohmann::json::value_t::discarded;
    }
  }
  if (!data.is_object() || data.value("method", nlohmann::json()) != "GET" ||
      data.value("path", nlohmann::json()) != "/api/sites")
    return mesh_refusal();
  // The site-list handler alone, not the dispatcher: a peer gets no CSRF token, no cookie and
  // none of the headers meant for the owner's browser.
  storage::VersionPin pinned;
  return web::handle_api_sites(data.contains("query") ? form_fields(data["query"]) : web::FormFields());
}

std::optional<rns::Bytes> rns_request_handler(const rns::RequestContext& request) {
  web::ResponseData response = answer_mesh_request(request.data);
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (std::string_view name : kPeerHeaders)
    if (const std::string* value = response.headers.find(name)) headers[std::string(name)] = *value;
  nlohmann::ordered_json map = {{"status", response.status},
                                {"content_type", response.content_type},
                                {"body", response.body},
                                {"headers", headers}};
  std::vector<std::uint8_t> packed = nlohmann::ordered_json::to_msgpack(map);
  return rns::Bytes(packed.begin(), packed.end());
}

std::string start_mesh_node(const std::string& transport_host, long transport_port,
                            const std::optional<std::string>& rns_config_dir) {
  std::optional<fs::path> dir;
  if (rns_config_dir && !rns_config_dir->empty()) dir = fs::path(*rns_config_dir);
  ensure_rns_config(dir, transport_host, transport_port);

  MeshNode& node = mesh_node();
  rns::ReticulumOptions options;
  options.config_dir = dir;
  options.transport.limits.request = MESH_REQUEST_LIMITS;
  options.transport.limits.response = MESH_RESPONSE_LIMITS;
  node.reticulum = std::make_unique<rns::Reticulum>(options);

  rns::Identity identity = load_or_create_identity();
  node.destination = std::make_shared<rns::Destination>(identity, rns::Direction::In, rns::DestinationType::Single,
                                                        APP_NAME, std::vector<std::string>{ASPECT});
  node.destination->register_request_handler(MESH_REQUEST_PATH, rns_request_handler, rns::RequestPolicy::AllowAll);
  node.reticulum->transport().register_destination(node.destination);

  std::this_thread::sleep_for(std::chrono::seconds(2));
  node.reticulum->transport().announce(*node.destination);

  std::string hash = node.destination->hexhash();
  storage::set_setting("dest_hash", hash);
  return hash;
}

}  // namespace wrenlet::shell
