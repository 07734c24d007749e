// A TLS web server on a loopback address for the fetcher's tests, with a certificate authority
// made for the run. It answers each request from a table of routes and records what it was asked.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

namespace wrenlet::acquisition::testing {

// A certificate authority and one server certificate it signed for the given DNS names and IP
// addresses. The CA certificate is written to ca_file for the client to trust.
class TestPki {
 public:
  TestPki(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses);
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& ca_file() const { return ca_file_; }
  // A server context presenting the signed certificate.
  SSL_CTX* server_context() const { return server_ctx_; }

 private:
  std::filesystem::path dir_;
  std::string ca_file_;
  SSL_CTX* server_ctx_ = nullptr;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // written as given
  std::string body;
  int delay_ms = 0;  // wait before answering
  int trickle_ms = 0;  // when set, the body goes out one byte at a time, this far apart
};

struct SeenRequest {
  std::string method;
  std::string target;  // the request line's target, e.g. "/a?b=1"
  std::string host;    // the Host header
  std::string user_agent;
  std::string cookie;
};

// Serves routes over TLS on bind_address, one connection at a time, on its own thread.
class TestSite {
 public:
  TestSite(const TestPki& pki, const std::string& bind_address);
  ~TestSite();
  TestSite(const TestSite&) = delete;
  TestSite& operator=(const TestSite&) = delete;

  int port() const { return port_; }
  // Answers GET path (without query) with reply; unknown paths get 404.
  void route(const std::string& path, Reply reply);
  std::vector<SeenRequest> requests();

 private:
  void serve();
  void handle(int fd);

  SSL_CTX* ctx_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<std::string, Reply> routes_;
  std::vector<SeenRequest> seen_;
  std::thread thread_;
};

}  // namespace wrenlet::acquisition::testing
