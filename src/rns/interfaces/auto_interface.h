// The AutoInterface: finds peers on the local network segments without any configuration and
// exchanges packets with them directly over UDP, wire-compatible with the reference stack's.
//
// Discovery. Every suitable device (up, multicast-capable, with an IPv6 link-local address; not
// loopback) joins the multicast group derived from the group id, and every announce interval a
// discovery token -- SHA-256 of the group id followed by the device's link-local address as text
// -- is sent to that group on the discovery port. A receiver recomputes the token from the
// packet's source address, so only members of the same group, speaking from the address they
// claim, become peers. Peers that have been heard are also sent the token directly (to the
// discovery port + 1) now and then, which keeps peering alive where multicast is lossy. A peer not
// heard for the peering time-out is dropped; our own tokens coming back are the multicast echo
// that shows the segment carries multicast at all.
//
// Data. Each packet is one UDP datagram to the peer's link-local address on the data port; the
// same datagram arriving twice within a short window (several devices on one segment) is passed
// on once.
//
// The transport sees one interface: a packet sent on it goes to every current peer, and what
// any peer sends arrives from it. Devices and addresses are re-read at every peer job, so
// devices that appear, vanish or change address are followed without a restart.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rns/config.h"
#include "rns/interfaces/interface.h"
#include "rns/thread_annotations.h"

namespace rns {

// What an AutoInterface section may set, with the reference stack's defaults.
struct AutoInterfaceConfig {
  std::string group_id = "reticulum";
  // Hex digit of the multicast scope: link "2", admin "4", site "5", organisation "8", global "e".
  char discovery_scope = '2';
  // Multicast address flag digit: temporary "1", permanent "0".
  char address_type = '1';
  int discovery_port = 29716;
  int data_port = 42671;
  std::vector<std::string> devices;          // when not empty, only these devices are used
  std::vector<std::string> ignored_devices;  // never used
};

// Reads an AutoInterface section: group_id, discovery_scope, multicast_address_type,
// discovery_port, data_port, devices and ignored_devices (comma-separated lists). Throws
// std::invalid_argument naming the option when a value is out of range or unknown.
AutoInterfaceConfig auto_interface_config(const ConfigSection& section);

// The group's discovery address, "ff" + address type + scope + ":0:" followed by six groups
// taken from bytes 2..13 of SHA-256(group id), e.g. "ff12:0:d70b:fb1c:16e4:5e39:485e:31e1".
std::string multicast_discovery_address(const AutoInterfaceConfig& config);

// SHA-256(group id || link-local address text): what a member sends to announce itself.
Bytes discovery_token(std::string_view group_id, std::string_view link_local_address);

// The text form of an IPv6 address as peers hash it (no scope suffix).
std::string ipv6_text(const in6_addr& address);

// Reads one discovery datagram from source: the peer's address text when the datagram starts
// with the token that address would send for this group, else nothing. Extra bytes after the
// token are ignored, as the reference does.
std::optional<std::string> discovery_peer(BytesView datagram, const in6_addr& source, std::string_view group_id);

// The peers heard on the devices, by address, with the times that drive time-out and reverse
// peering. Times are passed in so the table can be tested with a made-up clock. Not locked.
//
// Tokens are no secret: anyone on the segment can make one for any source address, and every
// packet is sent to every peer, so the table is bounded. A full table still takes every new
// peer: a token makes room by dropping the peer heard longest ago among those that have only sent
// tokens, and a peer that has carried a Reticulum packet is dropped for a newcomer only when it
// speaks too. So forged tokens from many addresses churn among themselves, while a real peer,
// once it has sent one packet, stays. A token heard while every peer has spoken leaves its
// address waiting: its first packet then makes it a peer.
class AutoPeerTable {
 public:
  using Clock = std::chrono::steady_clock;
  struct Peer {
    std::string device;
    Clock::time_point last_heard;
    Clock::time_point last_outbound;
    bool spoke = false;  // has carried a Reticulum packet, not only tokens
  };
  // A home network has a handful of peers.
  static constexpr std::size_t kMaxPeers = 64;
  // Addresses whose token was heard but that are no peer now (dropped for a newcomer, or heard
  // while the table had no room); beyond this many, the one heard longest ago is forgotten.
  static constexpr std::size_t kMaxWaiting = 1024;

  // A discovery token from address on device; true when it made a new peer.
  bool heard(const std::string& address, const std::string& device, Clock::time_point now);
  // Whether a packet from address may be taken: it is a peer, or its token was heard.
  bool knows(const std::string& address) const;
  // A Reticulum packet from address: keeps a peer alive and marks it as one that speaks; an
  // address waiting since its token becomes a peer. Returns whether it made a new peer.
  bool spoke(const std::string& address, Clock::time_point now);
  // Removes and returns the addresses not heard for longer than timeout (waiting ones go too,
  // unreported).
  std::vector<std::string> expire(Clock::time_point now, Clock::duration timeout);
  // The peers due a direct token (none sent for longer than interval), each marked as sent now.
  std::vector<std::pair<std::string, std::string>> due_reverse(Clock::time_point now, Clock::duration interval);
  // Removes every peer on device (it went away or changed address).
  void drop_device(const std::string& device);

  const Peer* find(const std::string& address) const;
  const std::map<std::string, Peer>& peers() const { return peers_; }
  std::size_t size() const { return peers_.size(); }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  struct Waiting {
    std::string device;
    Clock::time_point last_heard;
  };
  // The peer to drop for a newcomer: heard longest ago among those that have only sent tokens,
  // or, when speaking is set, among all. peers_.end() when none may go.
  std::map<std::string, Peer>::iterator victim(bool speaking);
  // Moves a peer to the waiting addresses.
  void demote(std::map<std::string, Peer>::iterator peer);
  void wait(const std::string& address, const std::string& device, Clock::time_point heard);

  std::map<std::string, Peer> peers_;
  std::map<std::string, Waiting> waiting_;
};

// Passes on a datagram once when it arrives several times within the window: the reference's
// ring of the last 48 packet hashes, each valid for 0.75 s. Not locked.
class DuplicateFilter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kEntries = 48;
  static constexpr std::chrono::milliseconds kWindow{750};

  // True when data was already passed on within the window; otherwise records it.
  bool seen(BytesView data, Clock::time_point now);

 private:
  std::deque<std::pair<Bytes, Clock::time_point>> recent_;
};

class AutoInterface : public Interface {
 public:
  using Clock = std::chrono::steady_clock;
  using Log = std::function<void(const std::string&)>;
  static constexpr std::size_t kHwMtu = 1196;

  // The reference's timing, which its configuration does not change either; peers on the same
  // segment expect these intervals.
  struct Timing {
    std::chrono::milliseconds announce_interval{1600};
    std::chrono::milliseconds peer_job_interval{4000};
    std::chrono::milliseconds peering_timeout{22000};
    std::chrono::milliseconds multicast_echo_timeout{6500};
  };

  AutoInterface(std::string name, AutoInterfaceConfig config, Log log, Timing timing);
  AutoInterface(std::string name, AutoInterfaceConfig config, Log log)
      : AutoInterface(std::move(name), std::move(config), std::move(log), Timing()) {}
  ~AutoInterface() override;

  const std::string& name() const override { return name_; }
  bool online() const override { return online_; }
  std::size_t hw_mtu() const override { return kHwMtu; }
  // Sends raw to every current peer.
  void send(BytesView raw) override;
  // Adopts the suitable devices (one line is logged when there are none) and starts the thread.
  void start(Receiver receiver) override;
  void stop() override;

  // Blocks until the first peering period (1.2 announce intervals, as the reference waits) has
  // passed, so that the stack's first announces reach the peers already on the segment; returns
  // at once when no device is in use.
  void wait_initial_peering();
  // Blocks until at least one peer is known or timeout passes; returns whether one is.
  bool wait_peer(std::chrono::milliseconds timeout);
  std::size_t peer_count() const;
  // The current peers' link-local addresses.
  std::vector<std::string> peer_addresses() const;
  // The devices in use, by name, with the link-local address each speaks from.
  std::map<std::string, std::string> devices() const;

 private:
  struct Device {
    std::string name;
    unsigned index = 0;
    std::string address;  // link-local, text form
    int multicast_fd = -1;
    int unicast_fd = -1;  // direct discovery tokens in; all tokens out, so their source is address
    int data_fd = -1;     // packets in and out
    Clock::time_point last_echo;
    bool echo_seen = false;
    bool echo_warned = false;
  };
  struct Candidate {
    unsigned index;
    std::string address;
  };

  std::map<std::string, Candidate> suitable_devices() const;
  // Opens the sockets of a device; logs the reason and returns false when one cannot be made.
  bool adopt(const std::string& name, const Candidate& c) REQUIRES(lock_);
  void close_device(Device& d) REQUIRES(lock_);
  // Follows devices that appeared, vanished or changed address.
  void rescan() REQUIRES(lock_);
  void announce_all() REQUIRES(lock_);
  void send_token(const Device& d, const std::string& to, int port) REQUIRES(lock_);
  void peer_jobs(Clock::time_point now) REQUIRES(lock_);
  // A discovery datagram on one of d's sockets: an echo of our own token, or a peer heard.
  void read_discovery(Device& d, int fd) REQUIRES(lock_);
  void run() EXCLUDES(lock_);

  std::string name_;
  AutoInterfaceConfig config_;
  Log log_;
  Timing timing_;
  std::string multicast_address_;
  in6_addr multicast_group_{};
  Receiver receiver_;
  std::thread thread_;
  std::atomic<bool> online_{false};
  int wake_fd_ = -1;  // eventfd that interrupts poll() on stop

  mutable Mutex lock_;  // guards everything below; never held while the receiver runs
  std::condition_variable_any changed_;
  bool stopping_ GUARDED_BY(lock_) = false;
  bool peering_done_ GUARDED_BY(lock_) = false;
  std::map<std::string, Device> devices_ GUARDED_BY(lock_);
  // Device -> address whose adoption failed (logged once).
  std::map<std::string, std::string> failed_ GUARDED_BY(lock_);
  AutoPeerTable peers_ GUARDED_BY(lock_);
  DuplicateFilter duplicates_ GUARDED_BY(lock_);
};

}  // namespace rns
