/*
 * Builds a running stack from a configuration file and takes it down again. The constructor
 * creates the Transport, turns each enabled, supported and valid interface section into an object
 * held by both interfaces_ and the Transport, starts the Transport, waits for AutoInterface
 * peering and last publishes itself through the process-wide pointer behind get_instance(). The
 * destructor withdraws that pointer before it stops the Transport, so a lookup finds only a stack
 * that has finished starting and has not begun to stop.
 */
#include "rns/reticulum.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <stdexcept>

namespace rns {

namespace {
std::mutex instance_lock;
Reticulum* instance = nullptr;  // guarded by instance_lock
}  // namespace

Reticulum* Reticulum::get_instance() {
  std::lock_guard g(instance_lock);
  return instance;
}

std::filesystem::path default_config_dir() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, so both cases go on to the password database.
  std::string h = home && *home ? home : "";
  if (h.empty()) {
    if (passwd* pw = ::getpwuid(::getuid())) h = pw->pw_dir;
  }
  return std::filesystem::path(h) / ".reticulum";
}

Reticulum::Reticulum(ReticulumOptions options) {
  auto log = options.log ? options.log : [](const std::string& line) { std::cout << line << std::endl; };
  config_dir_ = options.config_dir ? *options.config_dir : default_config_dir();
  transport_ = std::make_unique<Transport>(options.transport);
  auto file = config_dir_ / "config";
  ConfigSection config;
  if (std::filesystem::exists(file)) {
    try {
      config = read_config_file(file);
    } catch (const std::exception& e) {
      throw std::runtime_error("Could not parse Reticulum config " + file.string() + ": " + e.what());
    }
  }
  if (const ConfigSection* r = config.section("reticulum")) {
    if (r->get_bool("enable_transport", false))
      log("[Reticulum] enable_transport is set, but this stack runs as an end point only; not forwarding");
  }
  if (const ConfigSection* ifs = config.section("interfaces")) {
    for (const auto& sec : ifs->sections) {
      const std::string& name = sec.name;
      // enabled wins over interface_enabled when both are present: with enabled false and
      // interface_enabled true the section is skipped. With neither key the interface stays off.
      bool enabled = sec.get_bool("enabled", sec.get_bool("interface_enabled", false));
      if (!enabled) continue;
      std::string type = sec.get("type").value_or("");
      if (type == "TCPClientInterface") {
        auto host = sec.get("target_host");
        auto port = sec.get("target_port");
        int port_number = 0;
        try {
          // std::stoi throws on text without a leading number and on overflow. Both end as 0,
          // which the range check below refuses, so one bad section is skipped and start-up goes
          // on.
          port_number = port ? std::stoi(*port) : 0;
        } catch (const std::exception&) {
          port_number = 0;
        }
        if (!host || host->empty() || port_number <= 0 || port_number > 65535) {
          log("[Reticulum] Interface \"" + name + "\" lacks a valid target_host or target_port; skipped");
          continue;
        }
        auto iface = std::make_shared<TcpClientInterface>(name, *host, port_number, options.tcp);
        interfaces_.push_back(iface);
        transport_->add_interface(iface);
      } else if (type == "AutoInterface") {
        try {
          auto iface = std::make_shared<AutoInterface>(name, auto_interface_config(sec), log);
          interfaces_.push_back(iface);
          transport_->add_interface(iface);
        } catch (const std::invalid_argument& e) {
          log("[Reticulum] Interface \"" + name + "\": " + e.what() + "; skipped");
        }
      } else {
        log("[Reticulum] Interface \"" + name + "\" of type " + (type.empty() ? "(none)" : type) +
            " is not supported by this stack; skipped");
      }
    }
  }
  transport_->start();
  for (auto& i : interfaces_)
    if (auto a = std::dynamic_pointer_cast<AutoInterface>(i)) a->wait_initial_peering();
  std::lock_guard g(instance_lock);
  instance = this;
}

Reticulum::~Reticulum() {
  {
    std::lock_guard g(instance_lock);
    // With several stacks the pointer may belong to a later one, which must stay reachable.
    if (instance == this) instance = nullptr;
  }
  transport_->stop();
}

std::shared_ptr<Destination> Reticulum::outbound_destination(BytesView destination_hash, const std::string& app_name,
                                                             const std::vector<std::string>& aspects) {
  auto identity = transport_->recall(destination_hash);
  if (!identity) throw std::runtime_error("Could not recall identity for " + to_hex(destination_hash));
  auto d = std::make_shared<Destination>(std::move(*identity), Direction::Out, DestinationType::Single, app_name, aspects);
  // The hash is recomputed from identity, app name and aspects, so a wrong name fails here instead
  // of yielding a destination with another address. The four-iterator std::equal also treats
  // different lengths as a mismatch.
  if (!std::equal(d->hash().begin(), d->hash().end(), destination_hash.begin(), destination_hash.end()))
    throw std::runtime_error("Destination hash does not match app name and aspects");
  return d;
}

}  // namespace rns
