/*
 * Runs encrypted links between two peers, from key exchange to teardown, and the requests and
 * responses carried over them. An initiator starts in open() and becomes active in
 * validate_proof(); a responder is created by validate_request() and becomes active on the RTT
 * packet or other encrypted traffic. Afterwards receive() dispatches packets by context,
 * watchdog() drives keepalives and time-outs, and link_closed() releases keys, resources and
 * pending requests. Requests and responses that fit mdu_ travel in one packet, larger ones as a
 * Resource. State is shared under the transport's mutex, which nested calls take again, so it must
 * be re-entrant.
 */
#include "rns/link.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "rns/identity.h"
#include "rns/request.h"
#include "rns/resource.h"
#include "rns/transport.h"

namespace rns {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Array header, bin header and request id: 1 + 2 + 16 = 19 bytes. handle_advertisement() adds it
// to the response limit, so a response of exactly the permitted size is not refused for its
// wrapping.
constexpr std::size_t kResponseEnvelope = 1 + 2 + kTruncatedHashLength;

double unix_time() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reads the low 21 bits of three big-endian bytes and drops the mode in the top three: 24 00 00
// gives 0x40000, or 262144. The caller must have checked that three bytes are present.
std::size_t mtu_from_signalling(BytesView b) {
  return ((static_cast<std::size_t>(b[0]) << 16) | (static_cast<std::size_t>(b[1]) << 8) | b[2]) & 0x1FFFFF;
}

}  // namespace

// ---- RequestReceipt ----

RequestReceipt::RequestReceipt(Transport& transport, Bytes request_id, double timeout_seconds)
    : sent_at(Clock::now()), transport_(transport), request_id_(std::move(request_id)), timeout_(timeout_seconds) {}

RequestStatus RequestReceipt::status() const {
  StackLock g(transport_.mutex());
  return status_;
}

std::optional<Bytes> RequestReceipt::response() const {
  StackLock g(transport_.mutex());
  if (status_ != RequestStatus::Ready) return std::nullopt;
  return response_;
}

// Moves the response out and leaves the status Ready, so a second call returns nullopt although
// the request succeeded.
std::optional<Bytes> RequestReceipt::take_response() {
  StackLock g(transport_.mutex());
  if (status_ != RequestStatus::Ready) return std::nullopt;
  return std::exchange(response_, std::nullopt);
}

bool RequestReceipt::concluded() const {
  auto s = status();
  return s == RequestStatus::Ready || s == RequestStatus::Failed;
}

// Returns the status at the end of the wait, which is still an unfinished one if the time ran out
// first. The request itself is not cancelled by that.
RequestStatus RequestReceipt::wait(std::chrono::milliseconds timeout) const {
  transport_.wait_until(Clock::now() + timeout, [&] { return concluded(); });
  return status();
}

// Changing the status and waking waiters belong together: wait() sleeps in the transport and would
// otherwise not learn of the change promptly.
void RequestReceipt::set_status(RequestStatus s) {
  status_ = s;
  transport_.notify_waiters();
}

// Failed is final: a response arriving after the request was given up is dropped. fail() likewise
// leaves a Ready receipt alone, so a concluded result does not flip.
void RequestReceipt::set_response(Bytes packed) {
  if (status_ == RequestStatus::Failed) return;
  response_ = std::move(packed);
  set_status(RequestStatus::Ready);
}

void RequestReceipt::fail() {
  if (status_ != RequestStatus::Ready) set_status(RequestStatus::Failed);
}

// Receiving is left out on purpose of the states that expire: once the response is arriving as a
// resource, this time-out no longer applies. sent_at is moved forward on delivery, so the limit
// counts from the latest stage and not from the first send.
bool RequestReceipt::timed_out(Clock::time_point now) const {
  return (status_ == RequestStatus::Sent || status_ == RequestStatus::Delivered) && now > sent_at + seconds(timeout_);
}

// ---- Link ----

Bytes Link::signalling_bytes(std::size_t mtu, std::uint8_t mode) {
  // Packs the mode into the top 3 bits and the MTU into the low 21. Mode 1 with an MTU of 500
  // (0x1F4) gives 0x2001F4, sent as 20 01 F4. An MTU above 0x1FFFFF would lose its high bits.
  std::uint32_t v = static_cast<std::uint32_t>(mtu & 0x1FFFFF) | (static_cast<std::uint32_t>((mode << 5) & 0xE0) << 16);
  return Bytes{static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

Bytes Link::link_id_from_request(const Packet& packet) {
  Bytes h = packet.hashable_part();
  // Cuts the signalling bytes off the end before hashing, so the id depends on the keys and not on
  // the proposed MTU. Both ends must compute the same id, since it addresses the link's packets
  // and enters the key derivation.
  if (packet.data.size() > kEcPubSize) h.resize(h.size() - (packet.data.size() - kEcPubSize));
  return truncated_hash(h);
}

std::size_t Link::mdu_for_mtu(std::size_t mtu) {
  // Header type 1, the access-code byte and the token overhead, rounded down to whole AES blocks,
  // less the one byte PKCS#7 always adds.
  std::size_t room = mtu - kIfacMinSize - kHeaderMinSize - crypto::Token::kOverhead;
  // For example, a room of 431 bytes holds 26 whole blocks, or 416 bytes, which leaves 415 for
  // plaintext. The MTU must exceed the subtracted overheads, because the arithmetic is unsigned.
  return (room / 16) * 16 - 1;
}

Bytes Link::identification(const Identity& identity, BytesView link_id) {
  Bytes payload = identity.public_key();
  // The signature covers the link id as well as the key, so an identification recorded on one link
  // does not verify on another.
  append(payload, identity.sign(concat(link_id, identity.public_key())));
  return payload;
}

// Accepts exactly a public key followed by a signature. A wrong length, an unusable key and a bad
// signature all give nullopt, so callers need not tell them apart or catch anything thrown while
// checking.
std::optional<Identity> Link::read_identification(BytesView link_id, BytesView payload) {
  if (payload.size() != kKeySize + kSignatureLength) return std::nullopt;
  BytesView key = payload.first(kKeySize);
  try {
    Identity identity = Identity::from_public_key(key);
    if (!identity.validate(payload.subspan(kKeySize), concat(link_id, key))) return std::nullopt;
    return identity;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Link::Link(Transport& transport, bool initiator)
    : transport_(transport), initiator_(initiator), mdu_(mdu_for_mtu(kMtu)) {}

Link::~Link() = default;

LinkStatus Link::status() const {
  StackLock g(transport_.mutex());
  return status_;
}

TeardownReason Link::teardown_reason() const {
  StackLock g(transport_.mutex());
  return reason_;
}

double Link::rtt() const {
  StackLock g(transport_.mutex());
  return rtt_;
}

// Also ends when the link closes, so the caller must look at the returned status rather than
// assume success.
LinkStatus Link::wait_established(std::chrono::milliseconds timeout) const {
  transport_.wait_until(Clock::now() + timeout, [&] {
    LinkStatus s = status();
    return s != LinkStatus::Pending && s != LinkStatus::Handshake;
  });
  return status();
}

void Link::set_status(LinkStatus s) {
  status_ = s;
  transport_.notify_waiters();
}

std::shared_ptr<Link> Link::open(Transport& transport, std::shared_ptr<Destination> destination) {
  if (!destination || destination->type() != DestinationType::Single || !destination->identity())
    throw std::invalid_argument("links can only be opened to single destinations with a known identity");
  StackLock g(transport.mutex());
  auto link = std::make_shared<Link>(transport, true);
  link->destination_ = destination;
  // Both key pairs are generated for this link alone; prv_ is dropped again in link_closed().
  link->prv_ = crypto::X25519PrivateKey::generate();
  link->sig_prv_ = crypto::Ed25519PrivateKey::generate();
  link->pub_bytes_ = link->prv_->public_bytes();
  link->sig_pub_bytes_ = link->sig_prv_->public_bytes();
  link->attached_interface_ = transport.path_interface(destination->hash());

  // This is only the MTU proposed to the peer: the interface's own, or kMtu when no path interface
  // is known, capped by link_mtu unless that is zero. mtu_ keeps its default until the proof
  // confirms a value.
  std::size_t mtu = kMtu;
  if (link->attached_interface_) mtu = link->attached_interface_->hw_mtu();
  if (transport.options().link_mtu) mtu = std::min(mtu, transport.options().link_mtu);
  Packet p;
  p.packet_type = PacketType::LinkRequest;
  p.destination_type = DestinationType::Single;
  p.destination_hash = destination->hash();
  p.data = concat(link->pub_bytes_, link->sig_pub_bytes_);
  append(p.data, signalling_bytes(mtu, kModeAes256Cbc));
  link->establishment_cost_ += static_cast<double>(p.pack().size());
  link->link_id_ = link_id_from_request(p);
  int hops = transport.hops_to(destination->hash());
  // The first hop's allowance plus one per hop, as the reference reckons it.
  const double per_hop = transport.options().per_hop_timeout;
  // With 6 seconds per hop, three hops allow 6 + 6 * 3 = 24 seconds. A count equal to
  // kPathfinderMaxHops is treated as one hop, giving 12.
  link->establishment_timeout_ = per_hop + per_hop * std::max(1, hops == kPathfinderMaxHops ? 1 : hops);
  link->request_time_ = Clock::now();
  // Registered before the request leaves, so the transport already knows the link when the proof
  // comes back.
  transport.register_link(link);
  transport.outbound(p);
  link->had_outbound();
  return link;
}

std::shared_ptr<Link> Link::validate_request(Transport& transport, std::shared_ptr<Destination> owner,
                                             const Packet& packet, Interface& from) {
  // The request holds two public keys, with or without the three signalling bytes; another length
  // is ignored. The destination's private key is needed because prove() signs with it.
  if (packet.data.size() != kEcPubSize && packet.data.size() != kEcPubSize + kMtuSize) return nullptr;
  if (!owner->identity() || !owner->identity()->has_private_key()) return nullptr;
  auto link = std::make_shared<Link>(transport, false);
  try {
    link->destination_ = owner;
    link->prv_ = crypto::X25519PrivateKey::generate();
    link->pub_bytes_ = link->prv_->public_bytes();
    // The responder makes no signing key for the link. It uses the destination's identity key,
    // which is what lets the initiator check whom it reached.
    link->sig_pub_bytes_ = Bytes(owner->identity()->signing_public().begin(), owner->identity()->signing_public().end());
    link->peer_pub_bytes_ = slice(packet.data, 0, 32);
    link->peer_sig_pub_bytes_ = slice(packet.data, 32, 64);
    link->link_id_ = link_id_from_request(packet);
    if (packet.data.size() == kEcPubSize + kMtuSize) {
      BytesView sig = BytesView(packet.data).subspan(kEcPubSize);
      if (((sig[0] & 0xE0) >> 5) != kModeAes256Cbc) return nullptr;
      std::size_t mtu = mtu_from_signalling(sig);
      mtu = std::min(mtu, from.hw_mtu());
      if (transport.options().link_mtu) mtu = std::min(mtu, transport.options().link_mtu);
      // The agreed MTU is the smallest of the proposal, the receiving interface's limit and the
      // configured cap, but not below kMtu. Without signalling bytes mtu_ keeps its initial value.
      link->mtu_ = std::max(mtu, kMtu);
    }
    link->mdu_ = mdu_for_mtu(link->mtu_);
    link->establishment_timeout_ = transport.options().per_hop_timeout * std::max<int>(1, packet.hops) + kKeepaliveMax;
    link->establishment_cost_ += static_cast<double>(packet.pack().size());
    // Keys are derived before the link is registered and the proof sent, since encrypted packets
    // can follow as soon as the initiator has the proof. link_id_ must be set by now because the
    // derivation uses it.
    link->handshake();
    link->attached_interface_ = &from;
    link->request_time_ = Clock::now();
    link->last_inbound_ = link->request_time_;
    transport.register_link(link);
    link->prove();
  } catch (const std::exception&) {
    return nullptr;
  }
  return link;
}

// Turns the X25519 shared secret into 64 bytes of key material, mixed with the link id. Both ends
// arrive at the same token because each combines its own private key with the other's public key.
// Needs peer_pub_bytes_ and link_id_ to be set.
void Link::handshake() {
  set_status(LinkStatus::Handshake);
  Bytes shared = prv_->exchange(peer_pub_bytes_);
  Bytes derived = crypto::hkdf_sha256(64, shared, link_id_);
  token_.emplace(derived);
}

// The signature covers the link id, both public keys and the signalling, but the packet carries
// only signature, X25519 key and signalling. The signing key is left out because the initiator
// takes it from the destination's identity. The layout must match what validate_proof() rebuilds.
void Link::prove() {
  Bytes signalling = signalling_bytes(mtu_, kModeAes256Cbc);
  Bytes signed_data = concat(link_id_, pub_bytes_);
  append(signed_data, sig_pub_bytes_);
  append(signed_data, signalling);
  Bytes proof = destination_->identity()->sign(signed_data);
  append(proof, pub_bytes_);
  append(proof, signalling);
  send(context::kLrProof, proof, PacketType::Proof);
}

void Link::validate_proof(const Packet& packet) {
  // Only a waiting initiator takes a proof, so a repeated one cannot derive new keys on a running
  // link.
  if (status_ != LinkStatus::Pending || !initiator_) return;
  const std::size_t base = kSignatureLength + kEcPubSize / 2;
  if (packet.data.size() != base && packet.data.size() != base + kMtuSize) return;
  try {
    Bytes signalling;
    std::size_t confirmed_mtu = kMtu;
    if (packet.data.size() == base + kMtuSize) {
      BytesView sig = BytesView(packet.data).subspan(base);
      if ((sig[0] >> 5) != kModeAes256Cbc) return;
      confirmed_mtu = mtu_from_signalling(sig);
      // Rebuilding gives the same three bytes that were received, since the mode has just been
      // checked and the MTU fills the other 21 bits. When the proof has none, signalling stays
      // empty and the signed data ends with the keys.
      signalling = signalling_bytes(confirmed_mtu, kModeAes256Cbc);
    }
    peer_pub_bytes_ = slice(packet.data, kSignatureLength, base);
    // Taken from the known identity and not from the packet: only the holder of that identity's
    // private key can produce a matching signature.
    BytesView peer_sig = destination_->identity()->signing_public();
    peer_sig_pub_bytes_.assign(peer_sig.begin(), peer_sig.end());
    Bytes signed_data = concat(link_id_, peer_pub_bytes_);
    append(signed_data, peer_sig_pub_bytes_);
    append(signed_data, signalling);
    // A proof that fails here leaves the link Pending, so a genuine one can still be accepted
    // before the establishment time-out. No key is derived before this check passes.
    if (!destination_->identity()->validate(BytesView(packet.data).first(kSignatureLength), signed_data)) return;
    handshake();
    auto now = Clock::now();
    rtt_ = seconds_between(request_time_, now);
    mtu_ = std::max(confirmed_mtu, kMtu);
    mdu_ = mdu_for_mtu(mtu_);
    establishment_cost_ += static_cast<double>(packet.pack().size());
    set_status(LinkStatus::Active);
    activated_at_ = now;
    last_inbound_ = now;
    transport_.activate_link(shared_from_this());
    update_keepalive();
    // Encrypted with the new keys, this packet shows the responder that the initiator has them and
    // moves it out of Handshake. It is sent after activation, when mtu_ and the token are in
    // place.
    send(context::kLrRtt, pack_float64(rtt_));
  } catch (const std::exception&) {
    link_closed(TeardownReason::Timeout);
  }
}

void Link::rtt_packet(const Packet& packet) {
  auto plain = decrypt(packet.data);
  if (!plain) return;
  try {
    double measured = seconds_between(request_time_, Clock::now());
    // The larger of both ends' measurements is kept, so intervals derived from it suit the slower
    // view. With 0.2 seconds measured here and 0.3 reported, the link uses 0.3.
    rtt_ = std::max(measured, msgpack_number(*plain));
    set_status(LinkStatus::Active);
    activated_at_ = Clock::now();
    update_keepalive();
  } catch (const std::exception&) {
    teardown();
  }
}

void Link::update_keepalive() {
  const double longest = transport_.options().keepalive_max;
  // The interval grows in proportion to the round trip: half of kKeepaliveMaxRtt gives half of the
  // longest interval, and kKeepaliveMaxRtt or more gives the longest. The minimum is applied last,
  // so it wins if the two options conflict. stale_time_ follows and must be recomputed with it.
  keepalive_ = std::max(std::min(rtt_ * (longest / kKeepaliveMaxRtt), longest), transport_.options().keepalive_min);
  stale_time_ = keepalive_ * kStaleFactor;
}

void Link::had_outbound(bool keepalive) {
  last_outbound_ = Clock::now();
  // Keepalives have their own timestamp, so ordinary traffic does not postpone the next one once
  // the inbound side has gone quiet.
  if (keepalive) last_keepalive_ = last_outbound_;
}

Bytes Link::encrypt(BytesView plaintext) {
  if (!token_) throw std::logic_error("link has no keys");
  return token_->encrypt(plaintext);
}

std::optional<Bytes> Link::decrypt(BytesView ciphertext) {
  if (!token_) return std::nullopt;
  return token_->decrypt(ciphertext);
}

// Sends on the link's interface and encrypts unless the type or context is listed as plain. The
// link proof has to be plain, because the initiator can derive the keys only after reading it.
// Other contexts throw if no keys exist yet. Returns false on a closed link.
bool Link::send(std::uint8_t ctx, BytesView data, PacketType type) {
  StackLock g(transport_.mutex());
  if (status_ == LinkStatus::Closed) return false;
  Packet p;
  p.packet_type = type;
  p.destination_type = DestinationType::Link;
  p.destination_hash = link_id_;
  p.mtu = mtu_;
  p.context = ctx;
  bool plain = type == PacketType::Proof || ctx == context::kResource || ctx == context::kKeepalive ||
               ctx == context::kCacheRequest;
  p.data = plain ? Bytes(data.begin(), data.end()) : encrypt(data);
  bool ok = transport_.outbound(p, attached_interface_);
  had_outbound(ctx == context::kKeepalive);
  return ok;
}

// False while an outgoing resource is advertised, in transfer or waiting for its proof, so callers
// can keep to one at a time. A resource in another state does not block.
bool Link::ready_for_new_resource() const {
  for (auto& r : outgoing_resources_) {
    auto s = r->status();
    if (s == Resource::Status::Advertised || s == Resource::Status::Transferring ||
        s == Resource::Status::AwaitingProof)
      return false;
  }
  return true;
}

void Link::register_outgoing_resource(std::shared_ptr<Resource> r) { outgoing_resources_.push_back(std::move(r)); }

void Link::resource_concluded(Resource& resource) {
  auto drop = [&](std::vector<std::shared_ptr<Resource>>& v) {
    v.erase(std::remove_if(v.begin(), v.end(), [&](auto& r) { return r.get() == &resource; }), v.end());
  };
  // Read before the drops, which may release the last reference to the resource; after that only
  // its address is compared. Only incoming resources update the remembered window.
  if (!resource.initiator()) last_resource_window = resource.window();
  drop(incoming_resources_);
  drop(outgoing_resources_);
}

// Returns null unless the link is Active. The receipt joins pending_requests_ before anything is
// sent, so a quick response finds it. Both ends work out the request id for themselves, and how
// depends on whether the request fits into one packet.
std::shared_ptr<RequestReceipt> Link::request(const std::string& path, BytesView packed_data, double timeout) {
  StackLock g(transport_.mutex());
  if (status_ != LinkStatus::Active) return nullptr;
  Bytes path_hash = truncated_hash(to_bytes(path));
  Bytes packed = encode_request(unix_time(), path_hash, packed_data);
  if (packed.size() <= mdu_) {
    Packet p;
    p.destination_type = DestinationType::Link;
    p.destination_hash = link_id_;
    p.mtu = mtu_;
    p.context = context::kRequest;
    p.data = encrypt(packed);
    // The id is the hash of the packet with its encrypted data, so it must be taken after p.data
    // is set. receive() gets the same value from the packet it is handed.
    auto receipt = std::make_shared<RequestReceipt>(transport_, p.truncated_hash(), timeout);
    pending_requests_.push_back(receipt);
    transport_.outbound(p, attached_interface_);
    had_outbound();
    return receipt;
  }
  // As a resource there is no single packet to hash, so the id comes from the packed request. The
  // peer hashes the reassembled data in handle_advertisement() and gets the same id.
  Bytes request_id = truncated_hash(packed);
  auto receipt = std::make_shared<RequestReceipt>(transport_, request_id, timeout);
  pending_requests_.push_back(receipt);
  // The callback holds the receipt weakly, so a transfer does not keep alive a receipt that its
  // caller and the link have both dropped.
  std::weak_ptr<RequestReceipt> weak = receipt;
  Resource::create_outgoing(*this, std::move(packed), request_id, false, [weak](Resource& r) REQUIRES(stack_lock) {
    auto rec = weak.lock();
    if (!rec) return;
    if (r.status() == Resource::Status::Complete) {
      // The request is in; the response time-out starts now.
      rec->set_status(RequestStatus::Delivered);
      rec->sent_at = Clock::now();
    } else {
      rec->fail();
    }
  }, timeout);
  return receipt;
}

bool Link::identify(const Identity& identity) {
  StackLock g(transport_.mutex());
  if (!initiator_ || status_ != LinkStatus::Active) return false;
  return send(context::kLinkIdentify, identification(identity, link_id_));
}

std::optional<Identity> Link::remote_identity() const {
  StackLock g(transport_.mutex());
  // The initiator knows its peer from the start. On the responder this is empty until the peer has
  // identified itself.
  if (initiator_) return destination_->identity();
  return remote_identity_;
}

void Link::teardown() {
  StackLock g(transport_.mutex());
  if (status_ == LinkStatus::Closed) return;
  // Must come before link_closed(), which drops the keys and makes send() refuse. A Pending link
  // has no keys yet to encrypt the notice with, so it closes without one.
  if (status_ != LinkStatus::Pending) send(context::kLinkClose, link_id_);
  link_closed(initiator_ ? TeardownReason::InitiatorClosed : TeardownReason::DestinationClosed);
}

void Link::link_closed(TeardownReason reason) {
  if (status_ == LinkStatus::Closed) return;
  // forget_link() may release the transport's reference, so this one keeps the object alive to the
  // end of the method. The Closed status is set before the resources are cancelled, which makes a
  // nested call return at once.
  auto keep = shared_from_this();
  set_status(LinkStatus::Closed);
  reason_ = reason;
  // Copies, because a concluding resource is erased from the member vectors through
  // resource_concluded() and would upset a loop over them.
  auto in = incoming_resources_;
  auto out = outgoing_resources_;
  for (auto& r : in) r->cancel();
  for (auto& r : out) r->cancel();
  incoming_resources_.clear();
  outgoing_resources_.clear();
  segment_data_.clear();
  for (auto& r : pending_requests_) r->fail();
  pending_requests_.clear();
  prv_.reset();
  token_.reset();
  transport_.forget_link(link_id_);
}

void Link::watchdog(Clock::time_point now) {
  switch (status_) {
    case LinkStatus::Pending:
    case LinkStatus::Handshake:
      // A link that is not established in time closes without notice to the peer. Links in these
      // two states have no requests or resources to look after, hence the return.
      if (now >= request_time_ + seconds(establishment_timeout_)) link_closed(TeardownReason::Timeout);
      return;
    case LinkStatus::Active: {
      auto last_in = std::max(last_inbound_, activated_at_);
      // Silence in either direction for one interval counts. Only the initiator sends probes, at
      // most one per interval; the responder's answers refresh its last_inbound_. With an interval
      // of 10 seconds, a link last heard 10 seconds ago is probed now, and goes stale once
      // stale_time_ passes without an inbound packet.
      if (now >= last_in + seconds(keepalive_) || now >= last_outbound_ + seconds(keepalive_)) {
        if (initiator_ && now >= last_keepalive_ + seconds(keepalive_)) send(context::kKeepalive, Bytes{0xFF});
        if (now >= last_in + seconds(stale_time_)) {
          set_status(LinkStatus::Stale);
          // The last chance before closing: a fixed grace plus a multiple of the round trip. A
          // packet reaching receive() in this time makes the link Active again.
          stale_deadline_ = now + seconds(rtt_ * kKeepaliveTimeoutFactor + transport_.options().stale_grace);
        }
      }
      break;
    }
    case LinkStatus::Stale:
      if (now >= stale_deadline_) {
        // The peer may still hear this side even though nothing arrives from it, so it is told
        // before the keys are dropped.
        send(context::kLinkClose, link_id_);
        link_closed(TeardownReason::Timeout);
        return;
      }
      break;
    case LinkStatus::Closed:
      return;
  }
  for (auto it = pending_requests_.begin(); it != pending_requests_.end();) {
    if ((*it)->timed_out(now)) {
      (*it)->fail();
      it = pending_requests_.erase(it);
    } else {
      ++it;
    }
  }
  // Copied for the same reason as in link_closed(): a resource that gives up here can leave the
  // member vectors during the loop.
  auto in = incoming_resources_;
  auto out = outgoing_resources_;
  for (auto& r : in) r->watchdog(now);
  for (auto& r : out) r->watchdog(now);
}

void Link::receive(const Packet& packet) {
  if (status_ == LinkStatus::Closed) return;
  // 0xFF is the initiator's own probe and 0xFE the answer. Returning before last_inbound_ is
  // updated keeps a probe that comes back from passing for a sign of life.
  if (initiator_ && packet.context == context::kKeepalive && packet.data == Bytes{0xFF}) return;
  auto keep = shared_from_this();
  last_inbound_ = Clock::now();
  // A packet that gets this far revives a stale link, before its content is examined.
  if (status_ == LinkStatus::Stale) set_status(LinkStatus::Active);

  auto find_resource = [](std::vector<std::shared_ptr<Resource>>& v, BytesView hash) -> std::shared_ptr<Resource> {
    for (auto& r : v)
      if (std::equal(r->hash().begin(), r->hash().end(), hash.begin(), hash.end())) return r;
    return nullptr;
  };

  if (packet.packet_type == PacketType::Proof) {
    if (packet.context == context::kResourcePrf && packet.data.size() >= kHashLength) {
      if (auto r = find_resource(outgoing_resources_, BytesView(packet.data).first(kHashLength))) r->validate_proof(packet.data);
    }
    return;
  }
  if (packet.packet_type != PacketType::Data) return;

  switch (packet.context) {
    case context::kNone:
      break;  // no packet callbacks on this stack
    case context::kLinkIdentify:
      handle_identification(packet);
      break;
    case context::kRequest: {
      if (initiator_) break;
      // Taken from the packet as received, still encrypted, to match the id that request()
      // computed on the other side.
      Bytes request_id = packet.truncated_hash();
      if (auto plain = decrypt(packet.data)) {
        // A request that overtook the RTT packet (the reference initiator may send both from
        // different threads) proves the link as well as the RTT packet would.
        activate_on_encrypted_traffic();
        handle_request(request_id, *plain);
      }
      break;
    }
    case context::kResponse: {
      if (auto plain = decrypt(packet.data)) {
        try {
          auto r = decode_response(*plain);
          handle_response(r.request_id, std::move(r.response));
        } catch (const std::exception&) {
        }
      }
      break;
    }
    case context::kLrRtt:
      if (!initiator_) rtt_packet(packet);
      break;
    case context::kLinkClose: {
      auto plain = decrypt(packet.data);
      // The close counts only if it decrypts to this link's id, so a packet that merely carries
      // the right address cannot end the link. The reason names the other side as the one that
      // closed.
      if (plain && *plain == link_id_)
        link_closed(initiator_ ? TeardownReason::DestinationClosed : TeardownReason::InitiatorClosed);
      break;
    }
    case context::kResourceAdv:
      if (auto plain = decrypt(packet.data)) handle_advertisement(std::move(*plain));
      break;
    case context::kResourceReq: {
      auto plain = decrypt(packet.data);
      if (!plain || plain->empty()) break;
      // After a first byte of 0xFF a map hash stands before the resource hash, otherwise the
      // resource hash follows directly. The length is checked against the chosen offset before the
      // hash is read.
      std::size_t off = (*plain)[0] == 0xFF ? 1 + kMapHashLength : 1;
      if (plain->size() < off + kHashLength) break;
      if (auto r = find_resource(outgoing_resources_, BytesView(*plain).subspan(off, kHashLength))) r->request(*plain);
      break;
    }
    case context::kResourceHmu: {
      auto plain = decrypt(packet.data);
      if (!plain || plain->size() < kHashLength) break;
      if (auto r = find_resource(incoming_resources_, BytesView(*plain).first(kHashLength)))
        r->hashmap_update_packet(*plain);
      break;
    }
    case context::kResourceIcl: {
      auto plain = decrypt(packet.data);
      if (!plain || plain->size() < kHashLength) break;
      if (auto r = find_resource(incoming_resources_, BytesView(*plain).first(kHashLength))) r->cancel();
      break;
    }
    case context::kResourceRcl: {
      auto plain = decrypt(packet.data);
      if (!plain || plain->size() < kHashLength) break;
      if (auto r = find_resource(outgoing_resources_, BytesView(*plain).first(kHashLength))) r->rejected();
      break;
    }
    case context::kKeepalive:
      // Every request is answered at once. The initiator paces its requests by its own round-trip
      // estimate, which may be shorter than ours: holding back the answer until our own interval
      // has passed leaves its requests unanswered and its link stale.
      if (!initiator_ && packet.data == Bytes{0xFF}) send(context::kKeepalive, Bytes{0xFE});
      break;
    case context::kResource: {
      // Each incoming resource is offered the part. The loop runs over a copy because a resource
      // completed by it may be removed from the member vector.
      auto in = incoming_resources_;
      for (auto& r : in) r->receive_part(packet);
      break;
    }
    default:
      break;
  }
}

void Link::activate_on_encrypted_traffic() {
  // Only a responder still in Handshake is moved on; in other states the call does nothing.
  // Callers must have decrypted something first, as that is the evidence that the peer holds the
  // keys.
  if (initiator_ || status_ != LinkStatus::Handshake) return;
  rtt_ = seconds_between(request_time_, Clock::now());
  set_status(LinkStatus::Active);
  activated_at_ = Clock::now();
  update_keepalive();
}

void Link::handle_identification(const Packet& packet) {
  // Only the initiator identifies, and only to the responder; a link keeps the first identity
  // proven on it, so a later identification cannot swap the requester under a handler.
  if (initiator_ || remote_identity_) return;
  auto plain = decrypt(packet.data);
  if (!plain) return;
  auto identity = read_identification(link_id_, *plain);
  if (!identity) return;
  activate_on_encrypted_traffic();
  remote_identity_ = identity;
  if (const auto& callback = destination_->remote_identified_callback()) {
    // The callback is posted with its own copies of the link id and identity, so it does not
    // depend on the link still existing when it runs.
    transport_.post_handler([callback, link_id = link_id_, identity = *identity]() {
      try {
        callback(link_id, identity);
      } catch (...) {
        // The owner's callback failing changes nothing on the link.
      }
    });
  }
}

std::size_t Link::waiting_requests() const {
  // Counts requests from acceptance until the peer has fetched the response, so a peer that asks
  // but does not collect also reaches the limit in handle_request().
  std::size_t n = requests_in_handler_;
  for (auto& r : outgoing_resources_)
    if (r->is_response()) n++;  // a response the peer has not fetched yet
  return n;
}

// Serves requests from single packets and from completed resources. Each refusal, whether for the
// limit, a malformed request, an unknown path or the policy, returns without a reply, and the
// requester sees only its time-out.
void Link::handle_request(const Bytes& request_id, BytesView packed_request) {
  if (status_ != LinkStatus::Active) return;
  const PeerLimits& limits = transport_.options().limits;
  if (waiting_requests() >= limits.waiting_requests_per_link) return;
  WireRequest req;
  try {
    // The limits are checked on the packed bytes before decode_request() builds anything from
    // them.
    msgpack_check(packed_request, limits.request);
    req = decode_request(packed_request);
  } catch (const std::exception&) {
    return;
  }
  const Destination::HandlerEntry* entry = destination_->find_handler(req.path_hash);
  if (!entry) return;
  switch (entry->policy) {
    case RequestPolicy::AllowAll:
      break;
    case RequestPolicy::AllowList:
      // The peer must have identified itself on this link beforehand; without an identity the list
      // cannot match and the request is refused.
      if (!remote_identity_ ||
          std::find(entry->allowed.begin(), entry->allowed.end(), remote_identity_->hash()) == entry->allowed.end())
        return;
      break;
    case RequestPolicy::AllowNone:
      return;
  }
  RequestContext ctx;
  ctx.remote_identity = remote_identity_;
  ctx.path = entry->path;
  ctx.data = std::move(req.data);
  ctx.request_id = request_id;
  ctx.link_id = link_id_;
  ctx.requested_at = req.requested_at;
  RequestHandler handler = entry->handler;
  // The handler may outlast the link, so it holds it weakly and drops the response if the link is
  // gone by then.
  std::weak_ptr<Link> weak = shared_from_this();
  auto not_before = Clock::now() + transport_.options().response_holdback;
  // Counted when queued and not when started, so a burst of requests cannot pass the limit while
  // the handlers wait. The posted function takes it back under the lock, even if the handler
  // threw.
  requests_in_handler_++;
  transport_.post_handler([weak, handler, not_before, ctx = std::move(ctx)]() {
    std::optional<Bytes> response;
    try {
      response = handler(ctx);
    } catch (...) {
      // No response; the requester's receipt times out.
    }
    // The holdback counts from acceptance: with 100 ms, a handler that took 30 ms waits 70 more
    // and one that took 150 ms does not wait. The stack lock is taken only afterwards, so neither
    // handler nor sleep holds up the transport.
    std::this_thread::sleep_until(not_before);
    auto link = weak.lock();
    if (!link) return;
    StackLock g(link->transport_.mutex());
    link->requests_in_handler_--;
    if (!response) return;
    // Stale is allowed as well, since such a link still has its keys and may recover. In a closed
    // link the token is gone.
    if (link->status_ != LinkStatus::Active && link->status_ != LinkStatus::Stale) return;
    Bytes packed = encode_response(ctx.request_id, *response);
    if (packed.size() <= link->mdu_) {
      link->send(context::kResponse, packed);
    } else {
      try {
        Resource::create_outgoing(*link, std::move(packed), ctx.request_id, true, {});
      } catch (const std::exception&) {
        // Beyond the largest resource: the requester's receipt times out.
      }
    }
  });
}

// Matches the response to its receipt by id and removes the receipt, so a duplicate finds nothing
// and is ignored. A response beyond the limits fails the request at once instead of leaving it to
// time out.
void Link::handle_response(const Bytes& request_id, Bytes packed_response) {
  for (auto it = pending_requests_.begin(); it != pending_requests_.end(); ++it) {
    if ((*it)->request_id() == request_id) {
      try {
        msgpack_check(packed_response, transport_.options().limits.response);
      } catch (const std::exception&) {
        (*it)->fail();
        pending_requests_.erase(it);
        return;
      }
      (*it)->set_response(std::move(packed_response));
      pending_requests_.erase(it);
      return;
    }
  }
}

void Link::handle_advertisement(Bytes plaintext) {
  ResourceAdvertisement adv;
  try {
    adv = ResourceAdvertisement::unpack(plaintext);
  } catch (const std::exception&) {
    return;
  }
  auto reject = [&] { send(context::kResourceRcl, adv.hash); };
  if (adv.is_request()) {
    // Requests go to the responder only, and only if its destination has handlers; otherwise the
    // sender is told with a rejection and need not wait.
    if (initiator_ || !destination_->has_request_handlers()) return reject();
    std::weak_ptr<Link> weak = shared_from_this();
    auto on_done = [weak](Resource& res) REQUIRES(stack_lock) {
      auto link = weak.lock();
      if (!link || res.status() != Resource::Status::Complete) return;
      // Runs the same checks as a request from a single packet. The id is the hash of the whole
      // packed request, as computed by request() on the sending side.
      link->handle_request(truncated_hash(res.data()), res.data());
    };
    auto r = Resource::accept(*this, adv, transport_.options().limits.request.max_bytes, on_done);
    if (!r) reject();
    return;
  }
  if (adv.is_response()) {
    // A response is accepted only for a request that is still pending here, so one that has timed
    // out or was not made is rejected before its data is transferred.
    std::shared_ptr<RequestReceipt> receipt;
    for (auto& p : pending_requests_)
      if (p->request_id() == *adv.request_id) receipt = p;
    if (!receipt) return reject();
    std::weak_ptr<Link> weak = shared_from_this();
    std::weak_ptr<RequestReceipt> weak_receipt = receipt;
    auto on_done = [weak, weak_receipt](Resource& res) REQUIRES(stack_lock) {
      auto link = weak.lock();
      auto rec = weak_receipt.lock();
      if (!link || !rec) return;
      if (res.status() == Resource::Status::Complete) {
        try {
          // On success handle_response() settles and removes the receipt. A failed transfer or an
          // undecodable response goes on to the lines below, which fail the request and remove it,
          // so it does not linger in the list.
          auto resp = decode_response(res.take_data());
          link->handle_response(resp.request_id, std::move(resp.response));
          return;
        } catch (const std::exception&) {
        }
      }
      rec->fail();
      auto& pr = link->pending_requests_;
      pr.erase(std::remove(pr.begin(), pr.end(), rec), pr.end());
    };
    // Between segments the request waits for the next advertisement under its own time-out.
    auto on_segment = [weak_receipt](Resource&) REQUIRES(stack_lock) {
      if (auto rec = weak_receipt.lock()) {
        rec->set_status(RequestStatus::Delivered);
        rec->sent_at = Clock::now();
      }
    };
    // The packed response travels inside [request id, response]: a bin of 16 and two headers.
    auto r = Resource::accept(*this, adv, transport_.options().limits.response.max_bytes + kResponseEnvelope, on_done,
                              on_segment);
    if (!r) {
      // Refused (too large, or too much under way): the request ends now rather than at its time-out.
      receipt->fail();
      pending_requests_.erase(std::remove(pending_requests_.begin(), pending_requests_.end(), receipt),
                              pending_requests_.end());
      reject();
      return;
    }
    // Set only after the resource was accepted. This status suspends the receipt's time-out until
    // on_segment sets Delivered again or on_done settles the request.
    receipt->set_status(RequestStatus::Receiving);
    return;
  }
  reject();  // unsolicited resources are refused
}

}  // namespace rns
