#include "acquisition/test_site.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace wrenlet::acquisition::testing {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("test PKI: " + what + ": " + ERR_error_string(ERR_get_error(), nullptr));
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) fail("extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

}  // namespace

TestPki::TestPki(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) {
  char pattern[] = "/tmp/wrenlet-pki-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("test PKI: mkdtemp failed");
  dir_ = pattern;
  ca_file_ = (dir_ / "ca.pem").string();

  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
  if (!ca_key || !leaf_key) fail("key generation");

  X509* ca = make_certificate(ca_key, "Wrenlet Test CA", nullptr, 1);
  add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca, ca, NID_subject_key_identifier, "hash");
  if (!X509_sign(ca, ca_key, EVP_sha256())) fail("signing the CA");

  X509* leaf = make_certificate(leaf_key, "Wrenlet test site", ca, 2);
  std::string san;
  for (const std::string& n : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
  for (const std::string& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  add_extension(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(leaf, ca, NID_key_usage, "critical,digitalSignature");
  add_extension(leaf, ca, NID_ext_key_usage, "serverAuth");
  add_extension(leaf, ca, NID_subject_key_identifier, "hash");
  add_extension(leaf, ca, NID_authority_key_identifier, "keyid:always");
  add_extension(leaf, ca, NID_subject_alt_name, san);
  if (!X509_sign(leaf, ca_key, EVP_sha256())) fail("signing the server certificate");

  FILE* out = std::fopen(ca_file_.c_str(), "w");
  if (!out) throw std::runtime_error("test PKI: cannot write " + ca_file_);
  PEM_write_X509(out, ca);
  std::fclose(out);

  server_ctx_ = SSL_CTX_new(TLS_server_method());
  if (!server_ctx_ || SSL_CTX_use_certificate(server_ctx_, leaf) != 1 ||
      SSL_CTX_use_PrivateKey(server_ctx_, leaf_key) != 1) {
    fail("server context");
  }
  X509_free(ca);
  X509_free(leaf);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(leaf_key);
}

TestPki::~TestPki() {
  SSL_CTX_free(server_ctx_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

TestSite::TestSite(const TestPki& pki, const std::string& bind_address) : ctx_(pki.server_context()) {
  // A client that gave up (a time-out test) must not kill the test process when we answer.
  std::signal(SIGPIPE, SIG_IGN);
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, bind_address.c_str(), &addr.sin_addr);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 16) != 0) {
    close(listen_fd_);
    throw std::runtime_error("test site: cannot listen on " + bind_address);
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

TestSite::~TestSite() {
  stopping_ = true;
  shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
  thread_.join();
  close(listen_fd_);
}

void TestSite::route(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(reply);
}

std::vector<SeenRequest> TestSite::requests() {
  std::lock_guard lock(mutex_);
  return seen_;
}

void TestSite::serve() {
  while (!stopping_) {
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    handle(fd);
    close(fd);
  }
}

void TestSite::handle(int fd) {
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) return;
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int n = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (n <= 0) return;
    head.append(buffer, n);
  }
  SeenRequest seen;
  std::size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  seen.method = line.substr(0, sp1);
  seen.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string header = head.substr(pos, end - pos);
    std::size_t colon = header.find(':');
    std::string name = header.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = colon == std::string::npos ? "" : header.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "host") seen.host = value;
    if (name == "user-agent") seen.user_agent = value;
    if (name == "cookie") seen.cookie = value;
    pos = end + 2;
  }
  Reply reply{404, {{"Content-Type", "text/html"}}, "<title>Not found</title>", 0};
  {
    std::lock_guard lock(mutex_);
    seen_.push_back(seen);
    auto found = routes_.find(seen.target.substr(0, seen.target.find('?')));
    if (found != routes_.end()) reply = found->second;
  }
  if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  auto send = [&](std::string_view data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      int n = SSL_write(ssl.get(), data.data() + sent, static_cast<int>(std::min<std::size_t>(data.size() - sent, 1 << 16)));
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  };
  if (reply.trickle_ms == 0) {
    if (!send(out + reply.body)) return;
  } else {
    if (!send(out)) return;
    // Until the client gives up: a write after its close fails once its reset has arrived.
    for (char byte : reply.body) {
      std::this_thread::sleep_for(std::chrono::milliseconds(reply.trickle_ms));
      if (stopping_ || !send(std::string_view(&byte, 1))) return;
    }
  }
  SSL_shutdown(ssl.get());
}

}  // namespace wrenlet::acquisition::testing
