// Test driver: starts our stack on a configuration directory and fetches one peer's site list
// with fetch_remote_sites, as a subscriber would. Prints one JSON line: the list, or the failure
// with its kind ("permission" or "connection"), and the time the fetch took.
#include <nlohmann/json.hpp>

#include <chrono>
#include <iostream>
#include <string>

#include "peers/mesh_client.h"
#include "rns/reticulum.h"

namespace {

std::string arg(int argc, char** argv, const std::string& name, const std::string& def = "") {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == "--" + name) return argv[i + 1];
  return def;
}

void emit(const nlohmann::json& j) { std::cout << j.dump() << std::endl; }

}  // namespace

int main(int argc, char** argv) {
  rns::ReticulumOptions options;
  options.config_dir = arg(argc, argv, "config");
  options.tcp.first_retry = std::chrono::milliseconds(200);
  options.log = [](const std::string& line) { emit({{"log", line}}); };
  rns::Reticulum stack(options);
  auto started = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  // As the program does once its identity is loaded: fetches identify their links with it.
  if (auto file = arg(argc, argv, "identity"); !file.empty()) wrenlet::peers::set_mesh_identity(rns::Identity::from_file(file));
  try {
    nlohmann::json list = wrenlet::peers::fetch_remote_sites(arg(argc, argv, "dest"), arg(argc, argv, "since"));
    emit({{"result", list}, {"seconds", seconds()}});
  } catch (const wrenlet::peers::SharingDisabledError& e) {
    emit({{"error", e.what()}, {"kind", "permission"}, {"seconds", seconds()}});
  } catch (const wrenlet::peers::ConnectionError& e) {
    emit({{"error", e.what()}, {"kind", "connection"}, {"seconds", seconds()}});
  }
  return 0;
}
