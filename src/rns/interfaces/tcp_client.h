// The TCP client interface: one connection to a transport node, packets framed with HDLC,
// reconnected with back-off when it drops. One reader thread does connecting and reading.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "rns/interfaces/interface.h"

namespace rns {

class TcpClientInterface : public Interface {
 public:
  static constexpr std::size_t kHwMtu = 262144;

  struct Options {
    std::chrono::milliseconds first_retry{1000};  // back-off after the first failed attempt
    std::chrono::milliseconds max_retry{30000};   // back-off ceiling
    std::chrono::milliseconds connect_timeout{5000};
  };

  TcpClientInterface(std::string name, std::string host, int port, Options options);
  TcpClientInterface(std::string name, std::string host, int port)
      : TcpClientInterface(std::move(name), std::move(host), port, Options()) {}
  ~TcpClientInterface() override;

  const std::string& name() const override { return name_; }
  bool online() const override { return online_; }
  std::size_t hw_mtu() const override { return kHwMtu; }
  void send(BytesView raw) override;
  void start(Receiver receiver) override;
  void stop() override;

  // Blocks until the interface is online or timeout passes; returns online().
  bool wait_online(std::chrono::milliseconds timeout);

 private:
  void run();
  int connect_once();  // a connected socket, or -1

  std::string name_;
  std::string host_;
  int port_;
  Options options_;
  Receiver receiver_;
  std::thread reader_;
  std::atomic<bool> online_{false};
  std::atomic<bool> stopping_{false};
  std::mutex state_lock_;  // guards fd_ and the stop wake-up; never held while reading
  std::condition_variable wake_;
  int fd_ = -1;
  std::mutex write_lock_;  // one writer at a time, so frames never interleave
};

}  // namespace rns
