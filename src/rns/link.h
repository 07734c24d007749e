// Links: encrypted, verified channels between an initiator and an inbound single destination.
// The initiator sends a link request (its ephemeral X25519 and Ed25519 public keys and three
// signalling bytes: link mode in the top three bits, MTU in the low 21); the link id is the
// truncated hash of the request's hashable part without the signalling bytes. The destination
// answers with a proof signed by its identity (signature, its ephemeral X25519 key, signalling
// bytes); the initiator answers with the measured RTT. Both derive a 64-byte key with HKDF from
// the X25519 secret, salted with the link id, and encrypt link packets with crypto::Token.
// Requests, responses and resources travel on active links.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "rns/crypto/primitives.h"
#include "rns/crypto/token.h"
#include "rns/destination.h"
#include "rns/packet.h"
#include "rns/thread_annotations.h"

namespace rns {

class Interface;
class Resource;
class Transport;

enum class LinkStatus { Pending = 0, Handshake = 1, Active = 2, Stale = 3, Closed = 4 };
enum class TeardownReason { None = 0, Timeout = 1, InitiatorClosed = 2, DestinationClosed = 3 };

enum class RequestStatus { Failed = 0, Sent = 1, Delivered = 2, Receiving = 3, Ready = 4 };

// The requester's view of one request. The public accessors take the stack lock themselves.
class RequestReceipt {
 public:
  RequestReceipt(Transport& transport, Bytes request_id, double timeout_seconds);

  RequestStatus status() const;
  const Bytes& request_id() const { return request_id_; }
  // The packed response once status() is Ready.
  std::optional<Bytes> response() const;
  // The packed response once status() is Ready, moved out: a large answer is not copied, and
  // later calls find nothing.
  std::optional<Bytes> take_response();
  bool concluded() const;
  // Waits until concluded or timeout passes, waking when the status changes; returns the status
  // then. REQUIRES: the stack lock not held.
  RequestStatus wait(std::chrono::milliseconds timeout) const;

  // Internal: status changes wake the waiters.
  void set_status(RequestStatus s) REQUIRES(stack_lock);
  void set_response(Bytes packed) REQUIRES(stack_lock);
  void fail() REQUIRES(stack_lock);
  bool timed_out(std::chrono::steady_clock::time_point now) const REQUIRES(stack_lock);
  std::chrono::steady_clock::time_point sent_at GUARDED_BY(stack_lock);

 private:
  Transport& transport_;
  Bytes request_id_;
  double timeout_;
  RequestStatus status_ GUARDED_BY(stack_lock) = RequestStatus::Sent;
  std::optional<Bytes> response_ GUARDED_BY(stack_lock);
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  static constexpr std::size_t kEcPubSize = 64;
  static constexpr std::size_t kMtuSize = 3;
  static constexpr std::uint8_t kModeAes256Cbc = 0x01;
  static constexpr double kKeepaliveMax = 360, kKeepaliveMaxRtt = 1.75;
  static constexpr double kStaleFactor = 2, kKeepaliveTimeoutFactor = 4;
  static constexpr double kTrafficTimeoutFactor = 6;

  // Opens a link to an outbound single destination (a path should be known). Sends the request.
  static std::shared_ptr<Link> open(Transport& transport, std::shared_ptr<Destination> destination);
  // Internal: answers a link request for an inbound destination; nullptr when invalid.
  static std::shared_ptr<Link> validate_request(Transport& transport, std::shared_ptr<Destination> owner,
                                                const Packet& packet, Interface& from) REQUIRES(stack_lock);
  // Signalling bytes for mtu and mode.
  static Bytes signalling_bytes(std::size_t mtu, std::uint8_t mode);
  // The link id of a link request packet.
  static Bytes link_id_from_request(const Packet& packet);
  // Largest plaintext per encrypted packet at this MTU.
  static std::size_t mdu_for_mtu(std::size_t mtu);
  // The payload of a link identification (LINKIDENTIFY): identity's 64-byte public key followed
  // by its signature over link_id and that key. REQUIRES: identity.has_private_key().
  static Bytes identification(const Identity& identity, BytesView link_id);
  // The identity a decrypted identification payload proves for this link id: nothing unless it is
  // exactly a valid public key and a signature that key made over link_id and itself.
  static std::optional<Identity> read_identification(BytesView link_id, BytesView payload);

  Link(Transport& transport, bool initiator);
  ~Link();

  LinkStatus status() const;
  TeardownReason teardown_reason() const;
  const Bytes& link_id() const { return link_id_; }
  bool initiator() const { return initiator_; }
  double rtt() const;
  std::size_t mtu() const { return mtu_; }
  std::size_t mdu() const { return mdu_; }
  // Waits while pending or in handshake, waking when the status changes; returns the status
  // then. REQUIRES: the stack lock not held.
  LinkStatus wait_established(std::chrono::milliseconds timeout) const;

  // Sends a request on an active link. data is a packed msgpack value (empty: nil). Requests
  // larger than one packet travel as a resource. nullptr when the link is not active.
  std::shared_ptr<RequestReceipt> request(const std::string& path, BytesView packed_data, double timeout_seconds);
  // Proves identity to the responder over this link (initiator only, once active): the
  // responder's request handlers see it as the requester's identity from then on. Returns
  // whether the identification was sent. REQUIRES: identity.has_private_key().
  bool identify(const Identity& identity);
  // The peer's identity: for the initiator the destination's, for the responder the first one
  // the initiator proved with identify(), else nothing.
  std::optional<Identity> remote_identity() const;
  // Closes the link, telling the peer when it was established.
  void teardown();

  // Internal: a packet of this link, handed over by the transport.
  void receive(const Packet& packet) REQUIRES(stack_lock);
  void validate_proof(const Packet& packet) REQUIRES(stack_lock);
  // Internal: the timers (establishment, keep-alive, staleness, resources, receipts).
  void watchdog(std::chrono::steady_clock::time_point now) REQUIRES(stack_lock);
  Bytes encrypt(BytesView plaintext) REQUIRES(stack_lock);
  std::optional<Bytes> decrypt(BytesView ciphertext) REQUIRES(stack_lock);
  // Internal: sends data in a link packet with the given context (encrypting where the protocol
  // does). Takes the stack lock itself.
  bool send(std::uint8_t context, BytesView data, PacketType type = PacketType::Data);
  Transport& transport() { return transport_; }
  Interface* attached_interface() const REQUIRES(stack_lock) { return attached_interface_; }
  std::shared_ptr<Destination> destination() const { return destination_; }
  double establishment_cost() const REQUIRES(stack_lock) { return establishment_cost_; }
  // Internal: for resources of this link.
  void resource_concluded(Resource& resource) REQUIRES(stack_lock);
  // Whether no outgoing resource is under way (queued ones wait for this).
  bool ready_for_new_resource() const REQUIRES(stack_lock);
  void register_outgoing_resource(std::shared_ptr<Resource> r) REQUIRES(stack_lock);
  std::optional<int> last_resource_window GUARDED_BY(stack_lock);

 private:
  friend class Resource;
  // Every status change goes through here: it wakes the waiters.
  void set_status(LinkStatus s) REQUIRES(stack_lock);
  void handshake() REQUIRES(stack_lock);
  void prove() REQUIRES(stack_lock);
  void rtt_packet(const Packet& packet) REQUIRES(stack_lock);
  void link_closed(TeardownReason reason) REQUIRES(stack_lock);
  void handle_request(const Bytes& request_id, BytesView packed_request) REQUIRES(stack_lock);
  void handle_response(const Bytes& request_id, Bytes packed_response) REQUIRES(stack_lock);
  void handle_advertisement(Bytes plaintext) REQUIRES(stack_lock);
  // Requests of this link in the handler or answered by a response resource still under way.
  std::size_t waiting_requests() const REQUIRES(stack_lock);
  // A responder still in handshake takes a packet encrypted with the link's keys as proof that
  // the initiator validated our proof: only it can make one.
  void activate_on_encrypted_traffic() REQUIRES(stack_lock);
  void handle_identification(const Packet& packet) REQUIRES(stack_lock);
  void update_keepalive() REQUIRES(stack_lock);
  void had_outbound(bool keepalive = false) REQUIRES(stack_lock);

  Transport& transport_;
  bool initiator_;
  LinkStatus status_ GUARDED_BY(stack_lock) = LinkStatus::Pending;
  TeardownReason reason_ GUARDED_BY(stack_lock) = TeardownReason::None;
  std::shared_ptr<Destination> destination_;  // the peer's (initiator) or ours (responder)
  Bytes link_id_;
  std::optional<crypto::X25519PrivateKey> prv_;
  std::optional<crypto::Ed25519PrivateKey> sig_prv_;  // initiator only; the responder signs as its identity
  Bytes pub_bytes_, sig_pub_bytes_;
  Bytes peer_pub_bytes_, peer_sig_pub_bytes_;
  std::optional<crypto::Token> token_ GUARDED_BY(stack_lock);
  std::size_t mtu_ = kMtu;
  std::size_t mdu_;
  double rtt_ GUARDED_BY(stack_lock) = 0;
  double establishment_timeout_ GUARDED_BY(stack_lock) = 0;
  double establishment_cost_ GUARDED_BY(stack_lock) = 0;
  double keepalive_ GUARDED_BY(stack_lock) = kKeepaliveMax;
  double stale_time_ GUARDED_BY(stack_lock) = kKeepaliveMax * kStaleFactor;
  std::chrono::steady_clock::time_point request_time_ GUARDED_BY(stack_lock);
  std::chrono::steady_clock::time_point activated_at_ GUARDED_BY(stack_lock);
  std::chrono::steady_clock::time_point last_inbound_ GUARDED_BY(stack_lock);
  std::chrono::steady_clock::time_point last_outbound_ GUARDED_BY(stack_lock);
  std::chrono::steady_clock::time_point last_keepalive_ GUARDED_BY(stack_lock);
  std::chrono::steady_clock::time_point stale_deadline_ GUARDED_BY(stack_lock);
  Interface* attached_interface_ GUARDED_BY(stack_lock) = nullptr;
  std::optional<Identity> remote_identity_ GUARDED_BY(stack_lock);
  std::vector<std::shared_ptr<RequestReceipt>> pending_requests_ GUARDED_BY(stack_lock);
  std::size_t requests_in_handler_ GUARDED_BY(stack_lock) = 0;
  std::vector<std::shared_ptr<Resource>> incoming_resources_ GUARDED_BY(stack_lock);
  std::vector<std::shared_ptr<Resource>> outgoing_resources_ GUARDED_BY(stack_lock);
  // Data of segmented resources received so far, by original hash.
  struct SegmentedData {
    Bytes data;
    std::size_t next_index = 1;
  };
  std::map<Bytes, SegmentedData> segment_data_ GUARDED_BY(stack_lock);
};

}  // namespace rns
