// A stand-in for the model hub on 127.0.0.1 for unit tests: answers GET /{repo}/resolve/main/{path}
// from a table of files (404 otherwise; each connection on its own thread, closed after its answer),
// counts the requests, and can hold every request unanswered until released, as a hub that has
// gone silent does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace wrenlet::semantic::testing {

class LoopbackHub {
 public:
  LoopbackHub() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackHub() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
      held_ = false;
    }
    changed_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
    thread_.join();
    for (auto& t : connections_) t.join();
    ::close(listen_fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Serves body at /{repo}/resolve/main/{path}.
  void put(const std::string& repo, const std::string& path, std::string body) {
    std::lock_guard guard(lock_);
    files_["/" + repo + "/resolve/main/" + path] = std::move(body);
  }
  void hold() {
    std::lock_guard guard(lock_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard guard(lock_);
      held_ = false;
    }
    changed_.notify_all();
  }
  int requests() {
    std::lock_guard guard(lock_);
    return requests_;
  }
  // Waits (up to a minute) until at least n requests have arrived.
  bool wait_for_requests(int n) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::minutes(1), [&] { return requests_ >= n; });
  }

 private:
  void serve() {
    while (true) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      connections_.emplace_back([this, fd] {
        answer(fd);
        ::close(fd);
      });
    }
  }

  void answer(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t path_start = request.find(' ') + 1;
    const std::string path = request.substr(path_start, request.find(' ', path_start) - path_start);
    std::string response;
    {
      std::unique_lock guard(lock_);
      ++requests_;
      changed_.notify_all();
      changed_.wait(guard, [&] { return !held_ || stopping_; });
      if (stopping_) return;
      auto it = files_.find(path);
      if (it == files_.end()) {
        response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else {
        response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) +
                   "\r\nX-Repo-Commit: 0123456789abcdef0123456789abcdef01234567\r\nConnection: close\r\n\r\n" +
                   it->second;
      }
    }
    for (std::size_t sent = 0; sent < response.size();) {
      ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by the accepting thread only, until it is joined
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, std::string> files_;
  bool held_ = false;
  bool stopping_ = false;
  int requests_ = 0;
};

}  // namespace wrenlet::semantic::testing
