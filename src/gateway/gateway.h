// The local HTTP server: turns each browser request into a RequestData record, hands it to the
// dispatch hook and writes the returned ResponseData back with the gateway's security headers.
// It knows no routes and no pages. One request per connection (HTTP/1.0); several connections at
// once, each served from accept to close by one connection thread, so a slow page fetch does not
// hold up the rest of the interface.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "web/request.h"
#include "web/response.h"

namespace wrenlet::gateway {

// Called on the gateway's connection threads, several at a time.
using DispatchHook = std::function<web::ResponseData(const web::RequestData&)>;

// What the server shares with its requests; written once before the server starts.
struct GatewayState {
  DispatchHook local_dispatch;            // the dispatcher
  std::string host = "127.0.0.1";         // the address to listen on
  unsigned short port = 8080;             // GATEWAY_PORT: the port to listen on
  // Limits that keep clients from holding the server or exhausting memory.
  std::chrono::milliseconds read_timeout{10000};  // for the whole request, head and body
  std::size_t header_limit = 64 * 1024;
  std::size_t body_limit = 16 * 1024 * 1024;
  // The one path whose multipart POST may carry a larger body (the import form with a whole
  // export file), and its limit; empty: none. Such a body is received into a file in upload_dir
  // (removed once answered) rather than memory, and its parts beyond body_limit are handed over
  // as uploads, left in that file.
  std::string upload_path;
  std::size_t upload_limit = 0;
  std::filesystem::path upload_dir;
  std::size_t workers = 4;           // hooks running at once; later requests wait for one to end
  std::size_t max_connections = 8;   // connections open at once (one thread each); later ones wait to be accepted
  std::ostream* log = nullptr;            // the access log; standard output when null
};

// True when host names a loopback address (127.0.0.0/8, ::1) or is "localhost".
bool is_loopback_host(std::string_view host);
// True when the Host header names this machine by a loopback name: localhost, 127.0.0.1, [::1] or
// listen_host (the address the server listens on, such as 127.0.0.2), with any port. While the
// server listens on loopback only these reach the dispatcher, so a page that rebinds its own name
// to a loopback address cannot drive the interface.
bool is_local_host_header(std::string_view host_header, std::string_view listen_host = "127.0.0.1");
// The host part of the address a browser opens for a server listening on listen_host: localhost
// for 127.0.0.1 and for the wildcard addresses, else the address itself (IPv6 in brackets).
std::string browser_host(std::string_view listen_host);
// The request target split into the path (before "?" or "#", without the ";" parameters of its
// last segment, still percent-encoded; for an absolute target only the path) and the query text.
void split_target(std::string_view target, std::string& path, std::string& query);

class GatewayServer {
 public:
  // Binds and listens at once (address reuse on). Throws std::system_error when it cannot.
  explicit GatewayServer(GatewayState state);
  ~GatewayServer();
  GatewayServer(const GatewayServer&) = delete;
  GatewayServer& operator=(const GatewayServer&) = delete;

  // Thread rules. The dispatch hook runs on the server's connection threads, which the server
  // starts in start() and joins in stop(); none is ever detached. A hook may call stop(), never
  // run() or the destructor. Called anywhere else, stop() returns only once every connection
  // thread has ended and been joined (a second, concurrent call waits as long as the first); the
  // destructor stops the server the same way. Called from a hook, it returns once every other
  // connection thread has ended (or is itself in a hook's stop()); the hook's own thread ends
  // when the hook returns and is joined by the owner's stop(), run() or destructor.

  // Serves until stop() is called, from a hook or another thread; returns once every connection
  // thread has been joined.
  void run();
  // Serves on background threads of its own (max_connections of them). Does nothing once stopped.
  void start();
  // Ends serving and waits for the connection threads as above. Hooks still running finish first;
  // an answer that cannot be sent at once is then dropped. For tests; the program never stops it.
  void stop();

  unsigned short port() const;

  struct Impl;  // the listening socket, the connection threads and the counts of running hooks and threads

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace wrenlet::gateway
