/*
 * Keeps a TCP connection to one host and port and carries HDLC-framed packets over it. The reader
 * thread started by start() loops in run(): connect, publish the socket in fd_, deframe what
 * arrives for the receiver, then close and retry. send() writes to the same socket from callers'
 * threads, and stop() ends the loop and joins the thread. Where both locks are held, write_lock_
 * is taken before state_lock_.
 */
#include "rns/interfaces/tcp_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>

#include "rns/hdlc.h"

namespace rns {

TcpClientInterface::TcpClientInterface(std::string name, std::string host, int port, Options options)
    : name_(std::move(name)), host_(std::move(host)), port_(port), options_(options) {}

TcpClientInterface::~TcpClientInterface() { stop(); }

void TcpClientInterface::start(Receiver receiver) {
  receiver_ = std::move(receiver);
  reader_ = std::thread([this] { run(); });
}

void TcpClientInterface::stop() {
  {
    // Setting the flag under the lock keeps the wake-up from falling between run()'s check of it
    // and its sleep. The socket is only shut down here, which ends a blocked recv(); closing it
    // stays with run().
    std::lock_guard<std::mutex> g(state_lock_);
    stopping_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  wake_.notify_all();
  if (reader_.joinable()) reader_.join();
}

bool TcpClientInterface::wait_online(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!online_ && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return online_;
}

int TcpClientInterface::connect_once() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  std::string port = std::to_string(port_);
  if (::getaddrinfo(host_.c_str(), port.c_str(), &hints, &res) != 0 || !res) return -1;
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Non-blocking, so that poll() below can bound the connect by connect_timeout for each address
    // tried.
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, static_cast<int>(options_.connect_timeout.count()));
      int err = 0;
      socklen_t len = sizeof(err);
      // A failed connect also makes the socket writable, so SO_ERROR decides the outcome.
      if (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) rc = 0;
      else rc = -1;
    }
    if (rc == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return -1;
  // Back to blocking mode: run() and send() would take EAGAIN for a broken connection.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  return fd;
}

void TcpClientInterface::run() {
  auto backoff = options_.first_retry;
  while (!stopping_) {
    int fd = connect_once();
    if (fd < 0) {
      std::unique_lock<std::mutex> g(state_lock_);
      wake_.wait_for(g, backoff, [this] { return stopping_.load(); });
      // With the defaults, failed attempts wait 1, 2, 4, 8, 16 and then 30 seconds.
      backoff = std::min(backoff * 2, options_.max_retry);
      continue;
    }
    {
      std::lock_guard<std::mutex> g(state_lock_);
      // Checked in the same lock hold that stores fd_: either the stop is seen here, or stop()
      // finds the socket and shuts it down.
      if (stopping_) {
        ::close(fd);
        break;
      }
      fd_ = fd;
    }
    backoff = options_.first_retry;
    online_ = true;
    // A new deframer per connection, so half a frame from the old stream cannot join the new one.
    hdlc::Deframer deframer(kHwMtu);
    std::uint8_t buf[65536];
    while (!stopping_) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      deframer.feed(BytesView(buf, static_cast<std::size_t>(n)), [this](Bytes&& frame) {
        if (receiver_) receiver_(std::move(frame), *this);
      });
    }
    online_ = false;
    {
      // Waits for a send() in progress, so its descriptor is not closed and reused under it.
      std::lock_guard<std::mutex> write(write_lock_);
      std::lock_guard<std::mutex> g(state_lock_);
      ::close(fd_);
      fd_ = -1;
    }
    if (!stopping_) {
      std::unique_lock<std::mutex> g(state_lock_);
      wake_.wait_for(g, options_.first_retry, [this] { return stopping_.load(); });
    }
  }
}

void TcpClientInterface::send(BytesView raw) {
  Bytes framed = hdlc::frame(raw);
  std::lock_guard<std::mutex> write(write_lock_);
  int fd;
  {
    std::lock_guard<std::mutex> g(state_lock_);
    fd = fd_;
  }
  if (fd < 0 || !online_) return;
  std::size_t off = 0;
  while (off < framed.size()) {
    // A partial write advances off and the loop continues. MSG_NOSIGNAL turns a broken pipe into
    // an error instead of SIGPIPE.
    ssize_t n = ::send(fd, framed.data() + off, framed.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::shutdown(fd, SHUT_RDWR);  // the reader notices and reconnects
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace rns
