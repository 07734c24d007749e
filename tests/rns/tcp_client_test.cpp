// The TCP client interface against a loopback listener: framing on the wire, and reconnecting
// after the listener appears late or drops the connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "rns/hdlc.h"
#include "rns/interfaces/tcp_client.h"

using namespace rns;
using namespace std::chrono_literals;

namespace {

// A listening socket on 127.0.0.1 at a given (or any) port.
struct Listener {
  int fd = -1;
  int port = 0;
  explicit Listener(int wanted = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(wanted));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) throw std::runtime_error("bind");
    ::listen(fd, 4);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int accept_one() { return ::accept(fd, nullptr, nullptr); }
};

bool wait_until(const std::function<bool()>& f, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace

TEST(TcpClientTest, ConnectsLateExchangesFramesAndReconnects) {
  int port;
  { Listener probe; port = probe.port; }  // a port that is free now and closed

  TcpClientInterface::Options o;
  o.first_retry = 50ms;
  o.max_retry = 200ms;
  TcpClientInterface iface("TCP Transport", "127.0.0.1", port, o);
  std::mutex lock;
  std::vector<Bytes> received;
  iface.start([&](Bytes&& raw, Interface&) {
    std::lock_guard g(lock);
    received.push_back(raw);
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(iface.online());
  iface.send(Bytes{1, 2, 3});  // dropped while down, without error

  {
    Listener server(port);
    int conn = server.accept_one();
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(iface.wait_online(2s));
    Bytes frame = hdlc::frame(Bytes{0x7e, 0x10, 0x7d});
    ASSERT_EQ(::write(conn, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    ASSERT_TRUE(wait_until([&] { std::lock_guard g(lock); return received.size() == 1; }, 2s));
    EXPECT_EQ(received[0], (Bytes{0x7e, 0x10, 0x7d}));

    iface.send(Bytes{0x7d, 0x05});
    std::uint8_t buf[16];
    ssize_t n = ::read(conn, buf, sizeof(buf));
    EXPECT_EQ(Bytes(buf, buf + n), hdlc::frame(Bytes{0x7d, 0x05}));

    ::close(conn);  // the node drops us; the interface goes down and dials again
    ASSERT_TRUE(wait_until([&] { return !iface.online(); }, 2s));
    int again = server.accept_one();
    ASSERT_GE(again, 0);
    EXPECT_TRUE(iface.wait_online(2s));
    ::close(again);
  }
  iface.stop();
  EXPECT_FALSE(iface.online());
}
