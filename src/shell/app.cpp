#include "shell/app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/ip/address.hpp>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "acquisition/background_checks.h"
#include "gateway/gateway.h"
#include "semantic/vector_index.h"
#include "shell/mesh_node.h"
#include "shell/preload.h"
#include "storage/db.h"
#include "storage/settings.h"
#include "web/backup_reader.h"
#include "web/bookmark_import.h"
#include "web/csrf.h"
#include "web/dispatch.h"

namespace wrenlet::shell {

namespace {

constexpr int kDefaultPort = 8080;
constexpr int kProbeAttempts = 20;
constexpr const char* kUsage = "usage: wrenlet [-h] [-v] [-p PORT] [--host ADDRESS]";

// One whole line at a time, flushed, so lines from several threads never interleave.
void say(const std::string& line) { std::cout << (line + "\n") << std::flush; }

std::string trim(std::string s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<std::string> git_describe() {
  FILE* pipe = popen("git describe --tags --abbrev=0 2>/dev/null", "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  int status = pclose(pipe);
  if (status != 0) return std::nullopt;
  out = trim(out);
  if (out.empty()) return std::nullopt;
  return out;
}

std::filesystem::path program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

}  // namespace

long read_transport_port() {
  const storage::TransportPort stored = storage::transport_port();
  if (stored.rejected) {
    say("Ignoring transport_port setting '" + *stored.rejected + "': not a port number; using " +
        std::to_string(stored.port));
  }
  return stored.port;
}

namespace {

struct Options {
  bool version = false;
  int port = 0;
  std::string host = "127.0.0.1";
};

// Parses the command line. Returns an exit status when the program must end at once.
std::optional<int> parse_command_line(int argc, char** argv, Options& opts) {
  CLI::App app{"Personal decentralized search engine", "wrenlet"};
  app.add_flag("-v,--version", opts.version, "Show version");
  app.add_option("-p,--port", opts.port, "HTTP gateway port (default: 8080)")->type_name("PORT");
  app.add_option("--host", opts.host,
                 "Address to listen on (default: 127.0.0.1); anyone who can reach it acts as the owner")
      ->type_name("ADDRESS");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << kUsage << "\nwrenlet: error: " << e.what() << std::endl;
    return 2;
  }
  if (opts.version) return std::nullopt;
  auto usage_error = [](const std::string& message) {
    std::cerr << kUsage << "\nwrenlet: error: " << message << std::endl;
    return 2;
  };
  if (opts.port < 0 || opts.port > 65535) {
    return usage_error("argument -p/--port: " + std::to_string(opts.port) + " is not a port number (1-65535)");
  }
  int first = opts.port == 0 ? kDefaultPort : opts.port;
  if (first + kProbeAttempts - 1 > 65535) {
    return usage_error("argument -p/--port: " + std::to_string(first) + " leaves fewer than " +
                       std::to_string(kProbeAttempts) + " ports to try; use " +
                       std::to_string(65535 - kProbeAttempts + 1) + " or lower");
  }
  boost::system::error_code ec;
  boost::asio::ip::make_address(opts.host, ec);
  if (ec) return usage_error("argument --host: '" + opts.host + "' is not an IP address");
  return std::nullopt;
}

}  // namespace

std::string get_version() {
  if (auto tag = git_describe()) {
    std::string v = *tag;
    if (!v.empty() && v.front() == 'v') v.erase(0, 1);
    return v;
  }
  auto file = program_dir() / "VERSION";
  if (std::filesystem::exists(file)) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream content;
    content << in.rdbuf();
    return trim(content.str());
  }
  return "0.0.0";
}

int find_available_port(int start, int max_attempts, const std::string& host) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return start;
  for (int port = start; port < start + max_attempts && port <= 65535; ++port) {
    // A plain bind without SO_REUSEADDR, so a port still holding connections of an earlier run
    // in their closing state is skipped too.
    int fd = -1;
    int rc = -1;
    if (address.is_v6()) {
      fd = ::socket(AF_INET6, SOCK_STREAM, 0);
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(static_cast<uint16_t>(port));
      auto bytes = address.to_v6().to_bytes();
      std::copy(bytes.begin(), bytes.end(), sa.sin6_addr.s6_addr);
      if (fd >= 0) rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      sa.sin_addr.s_addr = htonl(address.to_v4().to_uint());
      if (fd >= 0) rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (fd >= 0) ::close(fd);
    if (rc == 0) return port;
  }
  return start;
}

int main(int argc, char** argv) {
  Options opts;
  if (auto status = parse_command_line(argc, argv, opts)) return *status;
  if (opts.version) {
    try {
      say("Wrenlet " + get_version());
      return 0;
    } catch (const std::exception& e) {
      std::cerr << "wrenlet: " << e.what() << std::endl;
      return 1;
    }
  }

  // Page fetches run on several gateway threads at once, and curl sets SIGPIPE to be ignored
  // around each transfer and then puts back what it found: one thread can put back the default
  // while another still writes, and a peer that closes then kills the process. Ignored for the
  // whole run, a write to a closed peer is an error its writer handles.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM are taken by the idle loop alone: blocked here, before any thread starts,
  // every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    int port = find_available_port(opts.port == 0 ? kDefaultPort : opts.port, kProbeAttempts, opts.host);
    storage::init_db();
    // Made now, so that a data directory it cannot be written to stops start-up here.
    web::csrf_secret();

    std::string transport_host = storage::transport_host();
    long transport_port = read_transport_port();

    std::thread(_preload_embeddings).detach();
    std::thread(acquisition::run_background_checks).detach();

    std::optional<std::string> rns_config_dir;
    if (const char* dir = std::getenv("RNS_CONFIG_DIR")) rns_config_dir = dir;
    std::string dest_hash = start_mesh_node(transport_host, transport_port, rns_config_dir);

    gateway::GatewayState state;
    state.local_dispatch = web::dispatch_request;
    state.host = opts.host;
    state.port = static_cast<unsigned short>(port);
    state.upload_path = "/import";
    state.upload_limit = web::kMaxImportUpload;
    state.upload_dir = storage::data_dir();
    // Lives for the whole run: the process ends without tearing it down.
    auto* server = new gateway::GatewayServer(std::move(state));
    web::set_gateway_port(server->port());
    // An unreadable VERSION file stops only --version; the about page then says 0.0.0.
    try {
      web::set_program_version(get_version());
    } catch (const std::exception&) {
    }
    server->start();
    // An import a stop cut short goes on where it was.
    web::resume_import();

    bool loopback = gateway::is_loopback_host(opts.host);
    if (!loopback) {
      std::cerr << "Warning: listening on " << opts.host << ": anyone who can reach that address acts as the owner "
                << "of this Wrenlet, without a password." << std::endl;
    }
    say("Wrenlet running!");
    say("Open http://" + gateway::browser_host(opts.host) + ":" + std::to_string(server->port()) + " in your browser");
    if (!dest_hash.empty()) say("Destination hash: <" + dest_hash + "> (share this so friends can subscribe)");
  } catch (const std::exception& e) {
    std::cerr << "wrenlet: start-up failed: " << e.what() << std::endl;
    return 1;
  }

  // A clean stop saves the vector graph, so the next start loads it instead of rebuilding; the
  // signal then ends the process as it always has.
  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  try {
    semantic::save_index();
  } catch (const std::exception& e) {
    std::cerr << "Could not save the vector graph: " << e.what() << std::endl;
  }
  std::signal(signal_number, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
  std::raise(signal_number);
  return 128 + signal_number;
}

}  // namespace wrenlet::shell
