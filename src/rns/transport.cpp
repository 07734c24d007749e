/*
 * Moves packets between the interfaces and the local destinations and links, and learns routes
 * from signed announces. Received bytes enter at inbound(), which unpacks, filters and dispatches
 * them; handle_announce() fills the key and path tables that recall() and outbound() read. lock_
 * guards these tables and is recursive, because handlers call locking methods such as announce()
 * while holding it. Two threads run beside the interfaces, one for link watchdogs and one for
 * posted handlers, both sleeping on queue_wake_ until stop() ends them. Interfaces have to be
 * added before start(), which starts only those it finds.
 */
#include "rns/transport.h"

#include <algorithm>

#include "rns/link.h"

namespace rns {

namespace {

// Size at which remember_packet_hash() starts a new generation; two generations are kept, so up to
// about twice as many hashes are held.
constexpr std::size_t kPacketHashlistMax = 100000;
// An expired path is not removed by jobs(); it merely gives way more easily in handle_announce().
constexpr auto kPathExpiry = std::chrono::hours(24 * 7);
constexpr auto kPathRequestTagExpiry = std::chrono::seconds(30);

}  // namespace

// Checks an announce in order of cost: type and length, then the key, the signature, and last that
// the destination hash belongs to that key. The data holds public key, name hash, 10 random bytes,
// an optional 32-byte ratchet, signature and app data, in that order. Any failure gives nullopt.
std::optional<ValidatedAnnounce> validate_announce(const Packet& p) {
  if (p.packet_type != PacketType::Announce || p.destination_type != DestinationType::Single) return std::nullopt;
  const std::size_t ratchet_len = p.context_flag ? 32 : 0;
  const std::size_t fixed = kKeySize + kNameHashLength + 10 + ratchet_len + kSignatureLength;
  // This length check is what keeps the subspan calls below in range; app data may be empty, when
  // the size equals fixed.
  if (p.data.size() < fixed || p.destination_hash.size() != kTruncatedHashLength) return std::nullopt;
  BytesView d(p.data);
  BytesView public_key = d.subspan(0, kKeySize);
  BytesView name_hash = d.subspan(kKeySize, kNameHashLength);
  BytesView random_blob = d.subspan(kKeySize + kNameHashLength, 10);
  BytesView ratchet = d.subspan(kKeySize + kNameHashLength + 10, ratchet_len);
  BytesView signature = d.subspan(kKeySize + kNameHashLength + 10 + ratchet_len, kSignatureLength);
  BytesView app_data = d.subspan(fixed);
  std::optional<Identity> identity;
  try {
    identity = Identity::from_public_key(public_key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The signature covers the destination hash, which is not part of the data, and every field but
  // the signature itself. The order must match what the sender signed.
  Bytes signed_data = p.destination_hash;
  append(signed_data, public_key);
  append(signed_data, name_hash);
  append(signed_data, random_blob);
  append(signed_data, ratchet);
  append(signed_data, app_data);
  if (!identity->validate(signature, signed_data)) return std::nullopt;
  // A good signature proves only that the sender holds the key. Deriving the hash again from name
  // hash and identity hash ties the key to this address; without it any key could announce any
  // destination.
  Bytes material(name_hash.begin(), name_hash.end());
  append(material, identity->hash());
  if (truncated_hash(material) != p.destination_hash) return std::nullopt;
  return ValidatedAnnounce{std::move(*identity), Bytes(app_data.begin(), app_data.end()),
                           Bytes(ratchet.begin(), ratchet.end()), Bytes(random_blob.begin(), random_blob.end())};
}

Transport::Transport(TransportOptions options) : options_(options) {
  // request_path() sends to this hash and inbound() matches it, so both sides of the exchange
  // depend on the same name and aspects.
  path_request_hash_ = plain_destination_hash("rnstransport", {"path", "request"});
}

Transport::~Transport() { stop(); }

void Transport::add_interface(std::shared_ptr<Interface> interface) {
  StackLock g(lock_);
  interfaces_.push_back(std::move(interface));
}

void Transport::start() {
  std::vector<std::shared_ptr<Interface>> ifs;
  {
    StackLock g(lock_);
    // stop() does not reset running_, so start() takes effect once per object.
    if (running_) return;
    running_ = true;
    ifs = interfaces_;
  }
  job_thread_ = std::thread([this] { job_loop(); });
  handler_thread_ = std::thread([this] { handler_loop(); });
  // Started from the copy, without the stack lock, since inbound() takes that lock on whatever
  // thread an interface delivers from.
  for (auto& i : ifs) i->start([this](Bytes&& raw, Interface& from) { inbound(std::move(raw), from); });
}

// May be called again, as the destructor does: the joinable() checks skip threads already joined.
// It must not run on the handler thread, which cannot join itself.
void Transport::stop() {
  std::vector<std::shared_ptr<Link>> links;
  std::vector<std::shared_ptr<Interface>> ifs;
  {
    StackLock g(lock_);
    for (auto& [id, l] : active_links_) links.push_back(l);
    for (auto& [id, l] : pending_links_) links.push_back(l);
    ifs = interfaces_;
  }
  // Links go first, while the interfaces still run, so that whatever a teardown sends can leave.
  // The copies are needed because a teardown may erase table entries through forget_link().
  for (auto& l : links) l->teardown();
  for (auto& i : ifs) i->stop();
  {
    MutexLock q(queue_lock_);
    // Set under queue_lock_, so a thread cannot miss the wake-up between testing stopping_ and
    // going to sleep.
    stopping_ = true;
  }
  queue_wake_.notify_all();
  // The stack lock must be free here: jobs() takes it, and joining while holding it could wait
  // forever.
  if (job_thread_.joinable()) job_thread_.join();
  if (handler_thread_.joinable()) handler_thread_.join();
  StackLock g(lock_);
  active_links_.clear();
  pending_links_.clear();
}

void Transport::register_destination(std::shared_ptr<Destination> destination) {
  StackLock g(lock_);
  // Only inbound destinations are kept, since the table lists what this stack answers for; others
  // are ignored. std::move is a mere cast, so the key is still read from a valid pointer before
  // the assignment takes it over.
  if (destination->direction() == Direction::In) destinations_[destination->hash()] = std::move(destination);
}

void Transport::announce(const Destination& destination, BytesView app_data, bool path_response, Interface* only_on) {
  StackLock g(lock_);
  Packet p;
  p.packet_type = PacketType::Announce;
  p.destination_type = DestinationType::Single;
  p.destination_hash = destination.hash();
  p.context = path_response ? context::kPathResponse : context::kNone;
  p.data = destination.announce_data(app_data);
  outbound(p, only_on);
}

bool Transport::has_path(BytesView destination_hash) {
  StackLock g(lock_);
  return path_table_.count(Bytes(destination_hash.begin(), destination_hash.end())) > 0;
}

int Transport::hops_to(BytesView destination_hash) {
  StackLock g(lock_);
  auto it = path_table_.find(Bytes(destination_hash.begin(), destination_hash.end()));
  // An unknown destination gives the maximum, so it compares as the farthest; has_path() tells the
  // two apart.
  return it == path_table_.end() ? kPathfinderMaxHops : it->second.hops;
}

// Takes no lock, unlike has_path() and hops_to(): the caller holds the stack lock.
Interface* Transport::path_interface(BytesView destination_hash) {
  auto it = path_table_.find(Bytes(destination_hash.begin(), destination_hash.end()));
  return it == path_table_.end() ? nullptr : it->second.interface;
}

void Transport::request_path(BytesView destination_hash) {
  StackLock g(lock_);
  // An end point's path request: the wanted hash and a random tag (no transport id).
  Packet p;
  p.packet_type = PacketType::Data;
  p.destination_type = DestinationType::Plain;
  p.destination_hash = path_request_hash_;
  p.data.assign(destination_hash.begin(), destination_hash.end());
  append(p.data, random_hash());
  outbound(p);
}

bool Transport::await_path(BytesView destination_hash, std::chrono::milliseconds timeout) {
  if (has_path(destination_hash)) return true;
  request_path(destination_hash);
  // The answer arrives as an announce, which handle_announce() stores under the stack lock. A
  // caller holding that lock would keep it from being stored and run into the timeout.
  return wait_until(Clock::now() + timeout, [&] { return has_path(destination_hash); });
}

void Transport::notify_waiters() {
  {
    MutexLock g(change_lock_);
    ++changes_;
  }
  changed_.notify_all();
}

std::uint64_t Transport::change_count() {
  MutexLock g(change_lock_);
  return changes_;
}

// Read change_count() first, test the condition next, and pass the count here. If seen is 7 and a
// change makes it 8 before this call, it returns true at once instead of sleeping through the
// change.
bool Transport::wait_for_change(std::uint64_t seen, Clock::time_point deadline) {
  MutexLock g(change_lock_);
  while (changes_ == seen) {
    // A change may land together with the deadline, so the counter and not the timeout decides the
    // result.
    if (changed_.wait_until(g, deadline) == std::cv_status::timeout) return changes_ != seen;
  }
  return true;
}

std::optional<Identity> Transport::recall(BytesView destination_hash) {
  StackLock g(lock_);
  Bytes wanted(destination_hash.begin(), destination_hash.end());
  auto it = known_destinations_.find(wanted);
  if (it != known_destinations_.end()) return Identity::from_public_key(it->second.public_key);
  // Our own destinations are never announced back to us, yet a client in this process may
  // address one of them; it gets the public half, as a peer would.
  auto own = destinations_.find(wanted);
  if (own != destinations_.end() && own->second->identity())
    return Identity::from_public_key(own->second->identity()->public_key());
  return std::nullopt;
}

// nullopt means no announce is known, while empty bytes mean one without app data. Unlike
// recall(), this does not consult our own destinations.
std::optional<Bytes> Transport::recall_app_data(BytesView destination_hash) {
  StackLock g(lock_);
  auto it = known_destinations_.find(Bytes(destination_hash.begin(), destination_hash.end()));
  if (it == known_destinations_.end()) return std::nullopt;
  return it->second.app_data;
}

// Sends along the known path if there is one, otherwise on every online interface the packet fits,
// or just on attached when given. The result tells whether an interface was handed the packet, not
// whether it arrived. The caller holds the stack lock.
bool Transport::outbound(const Packet& packet, Interface* attached) {
  Bytes raw = packet.pack();
  bool sent = false;
  if (packet.packet_type != PacketType::Announce && packet.destination_type != DestinationType::Plain &&
      packet.destination_type != DestinationType::Group) {
    auto it = path_table_.find(packet.destination_hash);
    if (it != path_table_.end() && it->second.interface) {
      PathEntry& path = it->second;
      if (path.hops > 1 && packet.header_type == HeaderType::Header1) {
        // Hand the packet to the next transport node: header type 2, transport propagation,
        // its transport id inserted before the destination hash.
        Bytes t;
        t.reserve(raw.size() + 16);
        // The low four bits of the first byte are kept and the header bits set anew: 0x02 becomes
        // 0x52.
        t.push_back(static_cast<std::uint8_t>(0x40 | 0x10 | (raw[0] & 0x0f)));
        t.push_back(raw[1]);
        append(t, path.next_hop);
        t.insert(t.end(), raw.begin() + 2, raw.end());
        raw.swap(t);
      }
      // Measured after the rewrite, because the transport id adds 16 bytes: a packet of 490 bytes
      // needs an MTU of 506 here.
      if (raw.size() <= path.interface->hw_mtu() && path.interface->online()) {
        path.interface->send(raw);
        sent = true;
      }
      path.timestamp = Clock::now();
      // A known path is final: if its interface is offline or the packet too large, the caller
      // gets false and no other interface is tried.
      return sent;
    }
  }
  for (auto& i : interfaces_) {
    if (attached && i.get() != attached) continue;
    if (!i->online() || raw.size() > i->hw_mtu()) continue;
    i->send(raw);
    sent = true;
  }
  return sent;
}

void Transport::register_link(std::shared_ptr<Link> link) {
  // A link we open waits in pending_links_, where inbound() looks for its proof, until
  // activate_link() moves it. A link opened by a peer is active from the start.
  if (link->initiator()) pending_links_[link->link_id()] = std::move(link);
  else active_links_[link->link_id()] = std::move(link);
}

void Transport::activate_link(const std::shared_ptr<Link>& link) {
  // link must not refer to the table's own element, which this erase destroys before the next line
  // uses it.
  pending_links_.erase(link->link_id());
  active_links_[link->link_id()] = link;
}

void Transport::forget_link(const Bytes& link_id) {
  pending_links_.erase(link_id);
  active_links_.erase(link_id);
}

void Transport::post_handler(std::function<void()> job) {
  {
    MutexLock q(queue_lock_);
    // Jobs posted after stop() are dropped, as are those still queued, because handler_loop()
    // tests stopping_ first.
    if (stopping_) return;
    handler_queue_.push_back(std::move(job));
  }
  // Both threads sleep on this condition. notify_one() could wake only the job thread, which goes
  // back to sleep and leaves the job waiting.
  queue_wake_.notify_all();
}

void Transport::remember_packet_hash(const Bytes& hash) {
  packet_hashes_.insert(hash);
  // The full set becomes the previous generation and the older one is discarded. A hash thus
  // survives at least one whole further generation, and memory stays bounded without tracking
  // ages.
  if (packet_hashes_.size() > kPacketHashlistMax) {
    packet_hashes_prev_.swap(packet_hashes_);
    packet_hashes_.clear();
  }
}

bool Transport::seen_packet_hash(const Bytes& hash) const {
  return packet_hashes_.count(hash) > 0 || packet_hashes_prev_.count(hash) > 0;
}

bool Transport::packet_filter(const Packet& p) {
  // Packets addressed through a transport node other than us are not ours to handle.
  if (!p.transport_id.empty() && p.packet_type != PacketType::Announce) return false;
  // These contexts skip the duplicate check, so a packet with the same hash can pass again.
  switch (p.context) {
    case context::kKeepalive: case context::kResourceReq: case context::kResourcePrf:
    case context::kResource: case context::kCacheRequest: case context::kChannel:
      return true;
    default:
      break;
  }
  if (p.destination_type == DestinationType::Plain || p.destination_type == DestinationType::Group) {
    if (p.packet_type == PacketType::Announce) return false;
    // Tested before inbound() adds its own hop: a neighbour's packet arrives with 0 and passes,
    // one with 2 is dropped.
    return p.hops <= 1;
  }
  if (!seen_packet_hash(p.hash())) return true;
  // A repeated announce still passes, since it may come by a shorter route; handle_announce()
  // judges it by its random bytes.
  return p.packet_type == PacketType::Announce && p.destination_type == DestinationType::Single;
}

void Transport::inbound(Bytes&& raw, Interface& from) {
  auto parsed = Packet::unpack(raw);
  if (!parsed) return;
  Packet& p = *parsed;
  StackLock g(lock_);
  if (!packet_filter(p)) return;
  // Counts the hop just made, so a direct neighbour is at 1 and outbound() takes more than 1 to
  // mean a transport node lies between.
  p.hops++;
  Bytes packet_hash = p.hash();
  // Link proofs are not remembered, so a further copy still gets through the filter.
  if (!(p.packet_type == PacketType::Proof && p.context == context::kLrProof)) remember_packet_hash(packet_hash);

  switch (p.packet_type) {
    case PacketType::Announce:
      // Announces travel at the base MTU; a larger one would only carry more app data to keep.
      if (raw.size() <= kMtu) handle_announce(p, from);
      break;
    case PacketType::LinkRequest: {
      auto it = destinations_.find(p.destination_hash);
      std::size_t inbound_links = 0;
      // active_links_ also holds links we opened, which do not count against the limit. At the
      // limit a request is dropped without an answer.
      for (auto& [id, l] : active_links_)
        if (!l->initiator()) inbound_links++;
      if (inbound_links >= options_.limits.inbound_links) break;
      if (it != destinations_.end() && it->second->type() == p.destination_type) {
        auto link = Link::validate_request(*this, it->second, p, from);
        (void)link;
      }
      break;
    }
    case PacketType::Data:
      if (p.destination_type == DestinationType::Link) {
        auto it = active_links_.find(p.destination_hash);
        if (it != active_links_.end()) {
          auto link = it->second;  // receive may drop it from the table
          link->receive(p);
        }
      } else if (p.destination_type == DestinationType::Plain && p.destination_hash == path_request_hash_) {
        handle_path_request(p, from);
      }
      break;
    case PacketType::Proof:
      if (p.context == context::kLrProof) {
        auto it = pending_links_.find(p.destination_hash);
        if (it != pending_links_.end()) {
          // The copy keeps the link alive if its table entry is erased during the call, as
          // activate_link() does.
          auto link = it->second;
          link->validate_proof(p);
        }
      } else if (p.context == context::kResourcePrf) {
        auto it = active_links_.find(p.destination_hash);
        if (it != active_links_.end()) {
          auto link = it->second;
          link->receive(p);
        }
      }
      break;
  }
}

void Transport::handle_announce(const Packet& p, Interface& from) {
  if (destinations_.count(p.destination_hash)) return;  // our own, echoed back
  auto valid = validate_announce(p);
  if (!valid) return;
  auto known = known_destinations_.find(p.destination_hash);
  if (known != known_destinations_.end() && known->second.public_key != valid->identity.public_key())
    return;  // another key for a known hash: refuse rather than let the path be taken over
  auto now = Clock::now();
  if (known == known_destinations_.end() && known_destinations_.size() >= options_.limits.known_destinations)
    forget_longest_unheard();
  // Done before the path is judged, so an announce that leaves the path alone still renews heard,
  // by which forget_longest_unheard() ranks.
  known_destinations_[p.destination_hash] = KnownDestination{valid->identity.public_key(), valid->app_data, now};

  // Looked up only after the possible eviction above, which erases from path_table_ too.
  auto it = path_table_.find(p.destination_hash);
  bool should_add = false;
  if (it == path_table_.end()) {
    should_add = true;
  } else {
    PathEntry& e = it->second;
    bool new_blob = std::find(e.random_blobs.begin(), e.random_blobs.end(), valid->random_blob) == e.random_blobs.end();
    // The random bytes identify one emission. With a path of 2 hops stored, a copy of the same
    // announce over 4 hops changes nothing, while a fresh one over 2 hops or fewer replaces the
    // path.
    if (p.hops <= e.hops && new_blob) should_add = true;
    else if (now >= e.expires && new_blob) should_add = true;
    else if (new_blob) {
      // A newer emission (its 5-byte time stamp is later than every one seen) replaces the path.
      auto emitted = [](const Bytes& blob) {
        std::uint64_t t = 0;
        // Bytes 5 to 9 are read with the highest first: 00 00 00 01 02 gives 258.
        for (std::size_t i = 5; i < 10 && i < blob.size(); ++i) t = t << 8 | blob[i];
        return t;
      };
      std::uint64_t latest = 0;
      for (auto& b : e.random_blobs) latest = std::max(latest, emitted(b));
      if (emitted(valid->random_blob) > latest) should_add = true;
    }
  }
  if (!should_add) return;
  PathEntry entry;
  // The history moves on to the new entry, or old emissions would count as new again. It is capped
  // at 64, dropping the earliest added.
  if (it != path_table_.end()) entry.random_blobs = it->second.random_blobs;
  entry.random_blobs.push_back(valid->random_blob);
  if (entry.random_blobs.size() > 64) entry.random_blobs.erase(entry.random_blobs.begin());
  entry.timestamp = now;
  // Without a transport id the announce came straight from the destination, which is then its own
  // next hop.
  entry.next_hop = p.transport_id.empty() ? p.destination_hash : p.transport_id;
  entry.hops = p.hops;
  entry.expires = now + kPathExpiry;
  // A plain pointer, kept valid by the shared_ptr in interfaces_; removing an interface would
  // require clearing its paths first.
  entry.interface = &from;
  path_table_[p.destination_hash] = std::move(entry);
  // Comes after the table is written, so a woken waiter finds the path once the stack lock is
  // free.
  notify_waiters();
}

void Transport::forget_longest_unheard() {
  if (known_destinations_.empty()) return;
  auto oldest = known_destinations_.begin();
  for (auto it = known_destinations_.begin(); it != known_destinations_.end(); ++it)
    if (it->second.heard < oldest->second.heard) oldest = it;
  // The path goes first because its key is read through oldest, which the next erase invalidates.
  path_table_.erase(oldest->first);
  known_destinations_.erase(oldest);
}

void Transport::handle_path_request(const Packet& p, Interface& from) {
  // Data: wanted destination hash (16), optionally the requester's transport id (16), a tag.
  if (p.data.size() < kTruncatedHashLength) return;
  Bytes wanted = slice(p.data, 0, 16);
  Bytes tag;
  // 48 bytes carry a transport id, so the tag starts at 32; with exactly 32 bytes the second half
  // is the tag; 16 bytes alone have none.
  if (p.data.size() > 32) tag = slice(p.data, 32, 48);
  else if (p.data.size() > 16) tag = slice(p.data, 16, 32);
  if (tag.empty()) return;  // untagged requests are ignored, as the reference does
  Bytes unique = concat(wanted, tag);
  auto now = Clock::now();
  // The same request can arrive over several interfaces; hash and tag together let it be answered
  // once.
  if (path_request_tags_.count(unique)) return;
  if (path_request_tags_.size() >= options_.limits.path_request_tags) {
    auto oldest = path_request_tags_.begin();
    for (auto it = path_request_tags_.begin(); it != path_request_tags_.end(); ++it)
      if (it->second < oldest->second) oldest = it;
    path_request_tags_.erase(oldest);
  }
  path_request_tags_[unique] = now;
  auto it = destinations_.find(wanted);
  // Only our own destinations are answered for, and only on the interface that asked.
  if (it != destinations_.end()) announce(*it->second, {}, true, &from);
}

void Transport::jobs() {
  StackLock g(lock_);
  auto now = Clock::now();
  // Walks a copy, since a watchdog that ends its link may erase it from the tables being read.
  std::vector<std::shared_ptr<Link>> links;
  for (auto& [id, l] : pending_links_) links.push_back(l);
  for (auto& [id, l] : active_links_) links.push_back(l);
  for (auto& l : links) l->watchdog(now);
  for (auto it = path_request_tags_.begin(); it != path_request_tags_.end();) {
    if (now - it->second > kPathRequestTagExpiry) it = path_request_tags_.erase(it);
    else ++it;
  }
}

void Transport::job_loop() {
  MutexLock q(queue_lock_);
  while (!stopping_) {
    // Only stop() cuts the interval short; the handler thread's wake-ups wait on.
    auto until = Clock::now() + options_.job_interval;
    while (!stopping_ && queue_wake_.wait_until(q, until) == std::cv_status::no_timeout) {
    }
    if (stopping_) break;
    // jobs() takes the stack lock, and code holding that lock may call post_handler(). Keeping
    // queue_lock_ here would take the two in opposite orders and risk a deadlock.
    q.unlock();
    jobs();
    q.lock();
  }
}

void Transport::handler_loop() {
  MutexLock q(queue_lock_);
  while (true) {
    while (!stopping_ && handler_queue_.empty()) queue_wake_.wait(q);
    if (stopping_) break;
    auto job = std::move(handler_queue_.front());
    handler_queue_.pop_front();
    // Jobs run one at a time, in posting order and without the queue lock, so a job may itself
    // call post_handler().
    q.unlock();
    try {
      job();
    } catch (...) {
      // A failing handler sends no response; the requester's receipt times out.
    }
    q.lock();
  }
}

}  // namespace rns
