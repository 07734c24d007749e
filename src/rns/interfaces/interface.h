// What the transport needs from a network interface: a name, whether it is up, its hardware MTU,
// and sending one packet. Received packets are handed to the transport from the interface's own
// reader thread.
#pragma once

#include <functional>
#include <string>

#include "rns/bytes.h"

namespace rns {

class Interface {
 public:
  // Called on the interface's reader thread with each received packet.
  using Receiver = std::function<void(Bytes&& raw, Interface& from)>;

  virtual ~Interface() = default;
  virtual const std::string& name() const = 0;
  virtual bool online() const = 0;
  // The largest packet the interface carries.
  virtual std::size_t hw_mtu() const = 0;
  // Sends one packet; silently dropped while the interface is down. Thread-safe.
  virtual void send(BytesView raw) = 0;
  // Starts the reader thread.
  virtual void start(Receiver receiver) = 0;
  // Stops the reader thread and closes the connection; idempotent.
  virtual void stop() = 0;
};

}  // namespace rns
