// The transport of an end point (not a transport node): receives packets from the interfaces,
// drops duplicates, validates announces and remembers the identities and paths they carry,
// answers path requests for its own destinations, sends packets on the right interface (through
// the next transport node with the two-address header when the path is longer than one hop),
// and owns the links. Nothing is forwarded for others.
//
// Threads: each interface's reader thread runs inbound(); one job thread runs timers (link
// watchdogs, resource retries, receipt time-outs); one handler thread runs request handlers.
// All stack state is guarded by one recursive lock, mutex() (stack_lock to the thread-safety
// analysis); handlers run without it. Callers that wait for the stack (a path, a link coming up,
// an answer) sleep on a condition variable of their own that every such change wakes, so a wait
// ends as soon as its event happens.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "rns/destination.h"
#include "rns/identity.h"
#include "rns/interfaces/interface.h"
#include "rns/packet.h"
#include "rns/request.h"
#include "rns/thread_annotations.h"

namespace rns {

class Link;

// What a valid announce tells.
struct ValidatedAnnounce {
  Identity identity;
  Bytes app_data;
  Bytes ratchet;  // 32 bytes when the announce carries one
  Bytes random_blob;
};
// Checks an announce packet: signature over destination hash, public key, name hash, random
// blob, ratchet and app data, and that the destination hash derives from name hash and identity.
// Nothing when it does not hold.
std::optional<ValidatedAnnounce> validate_announce(const Packet& packet);

// What peers may make this end point decode and hold. Every peer is hostile input: each bound
// is checked before the data it guards is decoded or kept.
struct PeerLimits {
  // A packed request [requested_at, path hash, data], whether it came in one packet or as a
  // resource: checked before it is decoded or handed to a handler.
  MsgpackLimits request{64 * 1024, 4096, 32};
  // A packed response value, checked before the receipt offers it.
  MsgpackLimits response{16 * 1024 * 1024, 65536, 32};
  // Requests of one link that wait for the handler or whose response resource the peer has not
  // fetched yet; more are dropped unanswered.
  std::size_t waiting_requests_per_link = 4;
  // Resources being received on one link at once (each part-way segmented one counts).
  std::size_t incoming_resources_per_link = 2;
  // Links peers may hold open to our destinations at once; further link requests go unanswered.
  std::size_t inbound_links = 64;
  // Destinations (identity, app data and path) learnt from announces; the longest unheard go
  // first when a new one arrives.
  std::size_t known_destinations = 4096;
  // Path requests remembered to answer each only once; the oldest go first.
  std::size_t path_request_tags = 4096;
};

struct TransportOptions {
  // The MTU this end point offers and accepts for links; 0 means the interface's hardware MTU.
  std::size_t link_mtu = 0;
  std::chrono::milliseconds job_interval{50};
  // Seconds allowed per hop for a link to be established (tests shorten it).
  double per_hop_timeout = 6.0;
  // The least time between a request's arrival and its response. The reference requester
  // registers its receipt only after the request has left, so an answer that comes back within
  // a few milliseconds (possible on loopback) finds no receipt and is dropped. Over real links
  // the round trip is longer than this anyway.
  std::chrono::milliseconds response_holdback{10};
  // Shortest and longest keep-alive interval and the grace a stale link gets before it is
  // closed, in seconds (the protocol's 5, 360 and 5; tests shorten them). Between the two the
  // interval grows with the round trip, reaching the longest at 1.75 s.
  double keepalive_min = 5.0;
  double keepalive_max = 360.0;
  double stale_grace = 5.0;
  // What an outgoing resource sends compressed (bz2; the receiver decodes any level). Level 1
  // to 9 (0: never compress); data shorter than compress_min_size goes as it is. On a link whose
  // round trip is under compress_below_rtt seconds (loopback, a LAN) the bytes travel faster
  // than bz2 (about 8 MB/s at any level) can shrink them, so they go as they are too. Site lists
  // measured on the mesh benchmark: at 1 MB on loopback 50 ms sent as they are against 250 ms
  // compressed; on 1 Mbit/s with a 56 ms round trip level 9 beats level 1 by 8 %.
  int compress_level = 9;
  std::size_t compress_min_size = 0;
  double compress_below_rtt = 0.010;
  PeerLimits limits;
};

class Transport {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Transport(TransportOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // REQUIRES: before start().
  void add_interface(std::shared_ptr<Interface> interface);
  // Starts the interfaces, the job thread and the handler thread.
  void start();
  // Tears down links, stops interfaces and threads; idempotent.
  void stop();

  // Makes an inbound destination reachable (link requests, path requests).
  void register_destination(std::shared_ptr<Destination> destination);
  // Sends an announce for an inbound single destination on every interface (or only on one).
  void announce(const Destination& destination, BytesView app_data = {}, bool path_response = false,
                Interface* only_on = nullptr);

  bool has_path(BytesView destination_hash);
  // Hops to the destination, or kPathfinderMaxHops when unknown.
  int hops_to(BytesView destination_hash);
  // Asks the network for a path (a path request on every interface).
  void request_path(BytesView destination_hash);
  // Requests a path unless known and waits for it; returns whether it is known.
  bool await_path(BytesView destination_hash, std::chrono::milliseconds timeout) EXCLUDES(stack_lock);
  // Waits until done() holds or the deadline passes, checking it again at every change
  // notify_waiters() announces; returns done() as last checked. done() takes the stack lock
  // itself where it reads stack state, so the caller must not hold it.
  template <class Done>
  bool wait_until(Clock::time_point deadline, Done done) EXCLUDES(stack_lock, change_lock_) {
    for (;;) {
      // Counted before the check: a change between the check and the wait is not slept through.
      std::uint64_t seen = change_count();
      if (done()) return true;
      if (!wait_for_change(seen, deadline)) return done();
    }
  }
  // Internal: a path, a link's status or a request receipt's status changed; wakes every
  // wait_until() to check again. Cheap, and safe with the stack lock held.
  void notify_waiters() EXCLUDES(change_lock_);
  // The identity learnt from an announce for that destination hash, else the public half of
  // one of our own registered destinations' identity, or nothing.
  std::optional<Identity> recall(BytesView destination_hash);
  // The app data of the last valid announce for that destination, or nothing.
  std::optional<Bytes> recall_app_data(BytesView destination_hash);

  // The stack lock, for links, resources and receipts of this transport.
  StackMutex& mutex() { return lock_; }
  const TransportOptions& options() const { return options_; }

  // Internal: sends a packet; attached limits it to one interface. Returns whether any
  // interface took it.
  bool outbound(const Packet& packet, Interface* attached = nullptr) REQUIRES(stack_lock);
  // Internal: the interface a path leads through, or nullptr.
  Interface* path_interface(BytesView destination_hash) REQUIRES(stack_lock);
  // Internal: the table of links, which inbound packets are delivered to.
  void register_link(std::shared_ptr<Link> link) REQUIRES(stack_lock);
  void activate_link(const std::shared_ptr<Link>& link) REQUIRES(stack_lock);
  void forget_link(const Bytes& link_id) REQUIRES(stack_lock);
  // Runs job on the handler thread, without the lock.
  void post_handler(std::function<void()> job) EXCLUDES(queue_lock_);
  // Entry point of the reader threads.
  void inbound(Bytes&& raw, Interface& from);
  // Runs the timers once (the job thread calls it; tests may too).
  void jobs();

 private:
  struct PathEntry {
    Clock::time_point timestamp;
    Bytes next_hop;  // transport id of the next transport node (or the destination itself)
    int hops = 0;
    Clock::time_point expires;
    std::vector<Bytes> random_blobs;
    Interface* interface = nullptr;
  };
  struct KnownDestination {
    Bytes public_key;
    Bytes app_data;
    Clock::time_point heard;
  };
  // Makes room for one more known destination (and its path) within the bound.
  void forget_longest_unheard() REQUIRES(stack_lock);

  bool packet_filter(const Packet& p) REQUIRES(stack_lock);
  void remember_packet_hash(const Bytes& hash) REQUIRES(stack_lock);
  bool seen_packet_hash(const Bytes& hash) const REQUIRES(stack_lock);
  void handle_announce(const Packet& p, Interface& from) REQUIRES(stack_lock);
  void handle_path_request(const Packet& p, Interface& from) REQUIRES(stack_lock);
  void job_loop() EXCLUDES(queue_lock_);
  std::uint64_t change_count() EXCLUDES(change_lock_);
  // Sleeps until a change after the seen count or the deadline; false at the deadline.
  bool wait_for_change(std::uint64_t seen, Clock::time_point deadline) EXCLUDES(change_lock_);
  void handler_loop() EXCLUDES(queue_lock_);

  TransportOptions options_;
  StackMutex lock_;
  std::vector<std::shared_ptr<Interface>> interfaces_ GUARDED_BY(stack_lock);
  std::map<Bytes, std::shared_ptr<Destination>> destinations_ GUARDED_BY(stack_lock);
  std::map<Bytes, PathEntry> path_table_ GUARDED_BY(stack_lock);
  std::map<Bytes, KnownDestination> known_destinations_ GUARDED_BY(stack_lock);
  std::map<Bytes, std::shared_ptr<Link>> pending_links_ GUARDED_BY(stack_lock);
  std::map<Bytes, std::shared_ptr<Link>> active_links_ GUARDED_BY(stack_lock);
  std::set<Bytes> packet_hashes_ GUARDED_BY(stack_lock);
  std::set<Bytes> packet_hashes_prev_ GUARDED_BY(stack_lock);
  std::map<Bytes, Clock::time_point> path_request_tags_ GUARDED_BY(stack_lock);
  Bytes path_request_hash_;  // hash of the plain destination "rnstransport.path.request"

  bool running_ GUARDED_BY(stack_lock) = false;
  std::thread job_thread_;
  std::thread handler_thread_;
  Mutex queue_lock_;  // guards the two below and wakes both threads; never held with lock_
  std::condition_variable_any queue_wake_;
  bool stopping_ GUARDED_BY(queue_lock_) = false;
  std::deque<std::function<void()>> handler_queue_ GUARDED_BY(queue_lock_);
  // Taken after the stack lock where both are held, never before it: waiters hold only this one.
  Mutex change_lock_;
  std::condition_variable_any changed_;
  std::uint64_t changes_ GUARDED_BY(change_lock_) = 0;
};

}  // namespace rns
