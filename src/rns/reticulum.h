// The stack as a whole: reads the configuration directory's "config" file, brings up the
// interfaces it names (TCP client interfaces and AutoInterfaces; other types are reported once
// and skipped) and
// runs the transport. One object per process is the intended use; tests may run several.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rns/config.h"
#include "rns/interfaces/auto_interface.h"
#include "rns/interfaces/tcp_client.h"
#include "rns/link.h"
#include "rns/transport.h"

namespace rns {

struct ReticulumOptions {
  // Directory holding "config"; absent: ~/.reticulum.
  std::optional<std::filesystem::path> config_dir;
  TransportOptions transport;
  TcpClientInterface::Options tcp;
  // Where start-up notices go (one line each); absent: standard output.
  std::function<void(const std::string&)> log;
};

class Reticulum {
 public:
  // Reads the configuration and starts the stack. Throws std::runtime_error when the file
  // cannot be parsed. A missing file gives a stack without interfaces. With AutoInterfaces it
  // returns after their first peering period (about 2 s), so that first announces reach the
  // peers already on the network.
  explicit Reticulum(ReticulumOptions options = {});
  ~Reticulum();
  Reticulum(const Reticulum&) = delete;
  Reticulum& operator=(const Reticulum&) = delete;

  // The stack most recently started in this process and still running, or nullptr: how code
  // that did not start the stack (a mesh client) reaches it.
  static Reticulum* get_instance();

  Transport& transport() { return *transport_; }
  const std::filesystem::path& config_dir() const { return config_dir_; }
  // The interfaces brought up, in configuration order.
  const std::vector<std::shared_ptr<Interface>>& interfaces() const { return interfaces_; }

  // Convenience for clients: an outbound single destination for a hash whose identity is known
  // from an announce, with the given app name and aspects. Throws std::runtime_error when the
  // identity is unknown or the hash does not match.
  std::shared_ptr<Destination> outbound_destination(BytesView destination_hash, const std::string& app_name,
                                                    const std::vector<std::string>& aspects);

 private:
  std::filesystem::path config_dir_;
  std::unique_ptr<Transport> transport_;
  std::vector<std::shared_ptr<Interface>> interfaces_;
};

// ~/.reticulum for the current user (HOME, else the password database).
std::filesystem::path default_config_dir();

}  // namespace rns
