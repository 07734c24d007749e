/*
 * Splits data into segments and drives each one over a link as a state machine, on the sending and
 * the receiving side. The sender goes from make_segment() to advertise(), answers part requests in
 * request(), and finishes in validate_proof(). The receiver starts in accept(), then cycles
 * between request_next() and receive_part(), with hashmap_update() feeding in more map hashes,
 * until assemble() checks and proves the data. Success, failure and refusal all end in conclude(),
 * which acts once per resource, starts the next segment and runs the callbacks. Stalls are handled
 * by watchdog(), which retries or cancels by status. Segments received so far are kept in the
 * link's segment_data_, keyed by the first segment's hash, so segments must arrive in order.
 */
#include "rns/resource.h"

#include <bzlib.h>
#include <msgpack.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "rns/crypto/token.h"
#include "rns/identity.h"
#include "rns/link.h"
#include "rns/request.h"
#include "rns/transport.h"

namespace rns {

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

constexpr int kMaxRetries = 16;
constexpr int kMaxAdvRetries = 4;
constexpr double kProcessingGrace = 1.0;
// This and the next constant pad the receiver's wait for parts: a fixed quarter second, plus half
// a second for each retry already used, so that repeated requests on a stalled link spread out.
constexpr double kRetryGraceTime = 0.25;
constexpr double kPerRetryDelay = 0.5;
constexpr double kSenderGraceTime = 10.0;
constexpr double kPartTimeoutFactor = 4;
constexpr double kProofTimeoutFactor = 3;
constexpr double kRateFast = 50.0 * 1000 / 8;  // bytes per second
// Rounds, 4 in all, that must beat kRateFast (6250 bytes per second) before the window may grow to
// kWindowMaxFast.
constexpr int kFastRateThreshold = 10 - 4 - 2;
constexpr int kWindowMaxFast = 75;
// First byte of a part request when the receiver has run out of map hashes; its last known map
// hash then follows. Otherwise the byte is 0 and the resource hash follows directly.
constexpr std::uint8_t kHashmapExhausted = 0xFF;

// Writes the bin header and then the body, since the packer takes them separately; both must state
// the same length.
void pack_bytes(msgpack::packer<msgpack::sbuffer>& pk, const Bytes& b) {
  pk.pack_bin(static_cast<std::uint32_t>(b.size()));
  pk.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<std::uint32_t>(b.size()));
}

// Copies the bytes out, so the result stays valid after the unpacked msgpack object is gone. Both
// bin and str are taken, as encoders differ in which they use for raw bytes.
Bytes object_bytes(const msgpack::object& o) {
  if (o.type == msgpack::type::BIN) return Bytes(o.via.bin.ptr, o.via.bin.ptr + o.via.bin.size);
  if (o.type == msgpack::type::STR) return Bytes(o.via.str.ptr, o.via.str.ptr + o.via.str.size);
  throw std::invalid_argument("advertisement: expected bytes");
}

// msgpack-c gives negative integers a type of their own, so checking for the positive type is
// enough to read the value as unsigned.
std::uint64_t object_uint(const msgpack::object& o) {
  if (o.type == msgpack::type::POSITIVE_INTEGER) return o.via.u64;
  throw std::invalid_argument("advertisement: expected a non-negative integer");
}

}  // namespace

// ---- advertisement ----

Bytes ResourceAdvertisement::pack() const {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  // The count must equal the number of pairs packed below, or the map is malformed. unpack()
  // requires all eleven keys, so the request id is sent as nil rather than left out.
  pk.pack_map(11);
  pk.pack("t"); pk.pack(transfer_size);
  pk.pack("d"); pk.pack(data_size);
  pk.pack("n"); pk.pack(parts);
  pk.pack("h"); pack_bytes(pk, hash);
  pk.pack("r"); pack_bytes(pk, random_hash);
  pk.pack("o"); pack_bytes(pk, original_hash);
  pk.pack("i"); pk.pack(segment_index);
  pk.pack("l"); pk.pack(total_segments);
  pk.pack("q"); if (request_id) pack_bytes(pk, *request_id); else pk.pack_nil();
  pk.pack("f"); pk.pack(static_cast<unsigned>(flags));
  pk.pack("m"); pack_bytes(pk, hashmap);
  return Bytes(buf.data(), buf.data() + buf.size());
}

ResourceAdvertisement ResourceAdvertisement::unpack(BytesView packed) {
  // Bound the work before handing the bytes to the msgpack library: eleven pairs are all an
  // advertisement holds; room is left for keys a later protocol version may add.
  msgpack_check(packed, {packed.size(), 64, 1});
  msgpack::object_handle oh;
  try {
    oh = msgpack::unpack(reinterpret_cast<const char*>(packed.data()), packed.size());
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string("advertisement: ") + e.what());
  }
  const msgpack::object& o = oh.get();
  if (o.type != msgpack::type::MAP) throw std::invalid_argument("advertisement: not a map");
  ResourceAdvertisement a;
  // One bit per required field. A repeated key sets the same bit again and its last value wins, so
  // a duplicate can't stand in for a missing field.
  unsigned seen = 0;
  for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
    const auto& kv = o.via.map.ptr[i];
    // Keys that aren't one-character strings are passed over, like unknown letters below, so extra
    // entries don't make an advertisement invalid.
    if (kv.key.type != msgpack::type::STR || kv.key.via.str.size != 1) continue;
    char k = kv.key.via.str.ptr[0];
    switch (k) {
      case 't': a.transfer_size = object_uint(kv.val); seen |= 1; break;
      case 'd': a.data_size = object_uint(kv.val); seen |= 2; break;
      case 'n': a.parts = object_uint(kv.val); seen |= 4; break;
      case 'h': a.hash = object_bytes(kv.val); seen |= 8; break;
      case 'r': a.random_hash = object_bytes(kv.val); seen |= 16; break;
      case 'o': a.original_hash = object_bytes(kv.val); seen |= 32; break;
      case 'i': a.segment_index = object_uint(kv.val); seen |= 64; break;
      case 'l': a.total_segments = object_uint(kv.val); seen |= 128; break;
      case 'q':
        if (kv.val.type == msgpack::type::NIL) a.request_id.reset();
        else a.request_id = object_bytes(kv.val);
        seen |= 256;
        break;
      case 'f': {
        auto f = object_uint(kv.val);
        if (f > 0xff) throw std::invalid_argument("advertisement: flags out of range");
        a.flags = static_cast<std::uint8_t>(f);
        seen |= 512;
        break;
      }
      case 'm': a.hashmap = object_bytes(kv.val); seen |= 1024; break;
      default: break;
    }
  }
  // 2047 is the eleven bits 1 to 1024 together, so one absent field is enough to refuse the map.
  if (seen != 2047) throw std::invalid_argument("advertisement: missing fields");
  if (a.hash.size() != kHashLength || a.random_hash.size() != kResourceRandomHashSize)
    throw std::invalid_argument("advertisement: bad hash sizes");
  if (a.transfer_size > kResourceMaxEfficientSize * 3) throw std::invalid_argument("Invalid transfer size");
  // The hashmap is a plain run of 4-byte map hashes; a length such as 10 would leave a partial one
  // at the end.
  if (a.hashmap.size() % kMapHashLength != 0) throw std::invalid_argument("advertisement: ragged hashmap");
  return a;
}

// ---- bz2 ----

Bytes bz2_compress(BytesView data, int level) {
  if (level < 1 || level > 9) throw std::invalid_argument("bz2 level out of range");
  // libbz2 promises that its output fits in the input size plus 1% plus 600 bytes, so 1,000,000
  // bytes get a buffer of 1,010,600. The call replaces cap with the length really written, which
  // the resize below relies on.
  unsigned int cap = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  Bytes out(cap);
  int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &cap,
                                    const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                    static_cast<unsigned int>(data.size()), level, 0, 0);
  if (rc != BZ_OK) throw std::runtime_error("bz2 compression failed");
  out.resize(cap);
  return out;
}

// Inflates through a fixed 64 KiB buffer, so the memory used follows the real output and not a
// size claimed elsewhere. Output of exactly max_size is accepted; bytes after the end of the
// stream are ignored.
std::optional<Bytes> bz2_decompress(BytesView data, std::size_t max_size) {
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return std::nullopt;
  Bytes out;
  std::uint8_t chunk[65536];
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  s.avail_in = static_cast<unsigned int>(data.size());
  int rc = BZ_OK;
  while (rc == BZ_OK) {
    s.next_out = reinterpret_cast<char*>(chunk);
    s.avail_out = sizeof(chunk);
    rc = BZ2_bzDecompress(&s);
    std::size_t produced = sizeof(chunk) - s.avail_out;
    // Checked before the chunk is appended, so out never grows past max_size. The error code just
    // has to differ from BZ_STREAM_END, so that the function returns nothing after the cleanup.
    if (out.size() + produced > max_size) { rc = BZ_MEM_ERROR; break; }
    out.insert(out.end(), chunk, chunk + produced);
    // A truncated stream keeps returning BZ_OK with no input left and nothing produced; without
    // this test the loop would never end.
    if (rc == BZ_OK && s.avail_in == 0 && produced == 0) { rc = BZ_UNEXPECTED_EOF; break; }
  }
  BZ2_bzDecompressEnd(&s);
  if (rc != BZ_STREAM_END) return std::nullopt;
  return out;
}

// ---- resource ----

Resource::Resource(Link& link, bool initiator) : link_(link), initiator_(initiator) {
  // Both ends cut and count parts by this size, so they must arrive at the same value for a link.
  sdu_ = link.mtu() - kHeaderMaxSize - kIfacMinSize;
}

// The random hash goes in after the part, so drawing a new one changes the map hashes of the same
// encrypted bytes. make_segment() uses this to get rid of collisions.
Bytes Resource::map_hash(BytesView part) const {
  Bytes h = full_hash(concat(part, random_hash_));
  h.resize(kMapHashLength);
  return h;
}

std::shared_ptr<Resource> Resource::create_outgoing(Link& link, Bytes data, std::optional<Bytes> request_id,
                                                    bool is_response, Callback on_concluded, double timeout) {
  if (data.size() > kMaxResourceDataSize) throw std::invalid_argument("resource data too large");
  // Data past one segment goes as several resources, one after the other, each proven before the
  // next is advertised; they share the first one's hash as their original hash.
  auto whole = std::make_shared<const Bytes>(std::move(data));
  // Rounds up, with one segment even for empty data. A segment holds one byte less than 1 MiB, so
  // the full 64 MiB takes 65 segments, the last with 64 bytes.
  std::size_t total = whole->empty() ? 1 : (whole->size() + kResourceMaxEfficientSize - 1) / kResourceMaxEfficientSize;
  return make_segment(link, whole, 1, total, {}, std::move(request_id), is_response, std::move(on_concluded), timeout);
}

// Builds one segment, counted from 1, and advertises or queues it. create_outgoing() calls it for
// the first, and conclude() for each later one after the previous is proven. All segments share
// whole, so the full data is held once while each segment's slice is made when its turn comes.
std::shared_ptr<Resource> Resource::make_segment(Link& link, std::shared_ptr<const Bytes> whole, std::size_t index,
                                                 std::size_t total, Bytes original_hash,
                                                 std::optional<Bytes> request_id, bool is_response,
                                                 Callback on_concluded, double timeout) {
  std::size_t from = (index - 1) * kResourceMaxEfficientSize;
  Bytes data = slice(*whole, from, from + kResourceMaxEfficientSize);
  auto r = std::make_shared<Resource>(link, true);
  r->callback_ = std::move(on_concluded);
  r->request_id_ = std::move(request_id);
  r->is_response_ = is_response;
  // The size of all segments together, while transfer_size_ below covers this segment alone. The
  // receiver checks the first against its overall bound and the second against that of one
  // segment.
  r->data_size_ = whole->size();
  r->whole_ = whole;
  r->segment_index_ = index;
  r->total_segments_ = total;
  r->timeout_ = timeout > 0 ? timeout : link.rtt_ * Link::kTrafficTimeoutFactor;

  Bytes compressed;
  const auto& opt = link.transport().options();
  // A round-trip time of 0 counts as not measured and doesn't rule out compression; a measured one
  // below compress_below_rtt does, as the link is then quick enough without it.
  if (opt.compress_level > 0 && data.size() <= kAutoCompressMaxSize && data.size() >= opt.compress_min_size &&
      !(link.rtt_ > 0 && link.rtt_ < opt.compress_below_rtt))
    compressed = bz2_compress(data, std::min(opt.compress_level, 9));
  // This prefix is drawn apart from random_hash_ and is covered by neither the resource hash nor
  // the proof; the receiver strips it after decrypting. Encryption can therefore stay outside the
  // loop below, and a redraw only repeats the hashing.
  Bytes payload = random_hash();
  payload.resize(kResourceRandomHashSize);
  if (!compressed.empty() && compressed.size() < data.size()) {
    append(payload, compressed);
    r->compressed_ = true;
  } else {
    append(payload, data);
  }
  Bytes encrypted = link.encrypt(payload);
  r->transfer_size_ = encrypted.size();
  std::size_t n = (encrypted.size() + r->sdu_ - 1) / r->sdu_;

  // Map hashes must be unique within the window a receiver searches; draw a new random hash
  // until they are.
  while (true) {
    r->random_hash_ = random_hash();
    r->random_hash_.resize(kResourceRandomHashSize);
    // Both hashes are taken over the plain, uncompressed data, so the receiver can check them only
    // after decrypting and inflating.
    r->hash_ = full_hash(concat(data, r->random_hash_));
    r->expected_proof_ = full_hash(concat(data, r->hash_));
    // The first segment's hash exists only now, and changes with each redraw, so it can't be
    // passed in by the caller.
    r->original_hash_ = index == 1 ? r->hash_ : original_hash;
    r->parts_.clear();
    r->hashmap_.clear();
    bool collision = false;
    for (std::size_t i = 0; i < n && !collision; ++i) {
      Bytes part = slice(encrypted, i * r->sdu_, (i + 1) * r->sdu_);
      Bytes mh = r->map_hash(part);
      // Compares with the 224 hashes before this one, the same span request() searches: part 300
      // is compared with parts 76 to 299. Equal hashes further apart do no harm, as they never
      // fall into one search.
      std::size_t guard_from = i > kCollisionGuardSize ? i - kCollisionGuardSize : 0;
      for (std::size_t j = guard_from; j < i; ++j)
        if (r->hashmap_[j] == mh) collision = true;
      r->hashmap_.push_back(mh);
      r->parts_.push_back(std::move(part));
    }
    if (!collision) break;
  }
  r->part_sent_.assign(n, false);
  r->hashmap_height_ = n;
  // Registered before advertising, because a failed send in advertise() cancels and concludes at
  // once. The callback may thus run before the caller has the returned pointer.
  link.register_outgoing_resource(r);
  if (link.ready_for_new_resource()) r->advertise();
  else r->status_ = Status::Queued;
  return r;
}

// Also used by watchdog() to repeat an unanswered advertisement. Each successful send restarts
// adv_sent_, from which request() measures the round trip, and refills retries_left_.
void Resource::advertise() {
  ResourceAdvertisement adv;
  adv.transfer_size = transfer_size_;
  adv.data_size = data_size_;
  adv.parts = parts_.size();
  adv.hash = hash_;
  adv.random_hash = random_hash_;
  adv.original_hash = original_hash_;
  adv.request_id = request_id_;
  adv.segment_index = segment_index_;
  adv.total_segments = total_segments_;
  // For example, a compressed response in a single segment gets 0x01 | 0x02 | 0x10 = 0x13. Without
  // a request id neither the request nor the response bit is set.
  adv.flags = static_cast<std::uint8_t>(0x01 | (compressed_ ? 0x02 : 0) | (total_segments_ > 1 ? 0x04 : 0) |
                                        (request_id_ ? (is_response_ ? 0x10 : 0x08) : 0));
  // Carries at most 74 map hashes, 296 bytes; the receiver asks for the others through
  // request_next() as it nears the end of those it has.
  for (std::size_t i = 0; i < std::min(parts_.size(), kHashmapMaxLen); ++i) append(adv.hashmap, hashmap_[i]);
  if (!link_.send(context::kResourceAdv, adv.pack())) {
    cancel();
    return;
  }
  adv_sent_ = last_activity_ = Clock::now();
  status_ = Status::Advertised;
  retries_left_ = kMaxAdvRetries;
}

std::size_t Resource::max_transfer_size(std::size_t max_data_size) {
  // The random prefix, then (compressed only when smaller) the data, padded to whole AES blocks.
  std::size_t plain = kResourceRandomHashSize + std::min(max_data_size, kResourceMaxEfficientSize);
  // The padding adds at least one byte, so a plaintext that already fills whole blocks grows by
  // another: 12 data bytes plus the prefix make 16, which become 32 before the token overhead.
  return (plain / 16 + 1) * 16 + crypto::Token::kOverhead;
}

std::shared_ptr<Resource> Resource::accept(Link& link, const ResourceAdvertisement& adv, std::size_t max_data_size,
                                           Callback on_concluded, Callback on_segment) {
  max_data_size = std::min(max_data_size, kMaxResourceDataSize);
  for (auto& r : link.incoming_resources_)
    if (r->hash_ == adv.hash) return nullptr;  // already receiving it
  // Sizes and counts are checked against the bound before anything is allocated for them.
  std::size_t max_segments = std::max<std::size_t>(1, (max_data_size + kResourceMaxEfficientSize - 1) / kResourceMaxEfficientSize);
  if (adv.data_size > max_data_size || adv.total_segments > max_segments ||
      adv.transfer_size > max_transfer_size(max_data_size))
    return nullptr;
  // What one peer may make this link hold: resources under way, and segmented data waiting for
  // its next segment. A later segment continues a slot already taken.
  if (adv.segment_index <= 1) {
    // Counts each segmented transfer once. Its first segment counts while under way, then its
    // entry in segment_data_ does; later segments are left out of the loop because that entry
    // already stands for them.
    std::size_t held = link.segment_data_.size();
    for (auto& r : link.incoming_resources_)
      if (r->segment_index_ <= 1) held++;
    if (held >= link.transport().options().limits.incoming_resources_per_link) return nullptr;
  }
  auto r = std::make_shared<Resource>(link, false);
  r->callback_ = std::move(on_concluded);
  r->on_segment_ = std::move(on_segment);
  r->status_ = Status::Transferring;
  r->transfer_size_ = adv.transfer_size;
  r->data_size_ = adv.data_size;
  r->hash_ = adv.hash;
  r->original_hash_ = adv.original_hash;
  r->random_hash_ = adv.random_hash;
  r->compressed_ = adv.compressed();
  r->max_data_size_ = max_data_size;
  r->has_metadata_ = adv.has_metadata();
  r->request_id_ = adv.request_id;
  r->segment_index_ = static_cast<std::size_t>(adv.segment_index);
  r->total_segments_ = static_cast<std::size_t>(adv.total_segments);
  if (r->total_segments_ < 1 || r->segment_index_ < 1 || r->segment_index_ > r->total_segments_ ||
      r->total_segments_ > max_segments)
    return nullptr;
  // A later segment continues data already received on this link; anything else is refused.
  if (r->segment_index_ > 1) {
    // The entry exists only once assemble() has stored an earlier segment, and next_index admits
    // just the one that follows it. A skipped or repeated segment is refused here.
    auto it = link.segment_data_.find(adv.original_hash);
    if (it == link.segment_data_.end() || it->second.next_index != r->segment_index_) return nullptr;
  }
  // Must match the sender's own rounding in make_segment(): with 464-byte parts, 1000 bytes give
  // 3. The count sizes both tables below, and receive_part() compares with it to tell when all
  // parts are in.
  std::size_t n = static_cast<std::size_t>((adv.transfer_size + r->sdu_ - 1) / r->sdu_);
  if (n == 0 || !adv.encrypted()) return nullptr;
  r->parts_.assign(n, Bytes());
  r->hashmap_.assign(n, Bytes());
  // A window remembered on the link replaces the starting value of 4, so a later transfer needn't
  // grow it again from the bottom.
  if (link.last_resource_window) r->window_ = *link.last_resource_window;
  r->last_activity_ = Clock::now();
  r->retries_left_ = kMaxRetries;
  // Must come before hashmap_update(), which sends the first part request and, if that fails or
  // the hashmap is empty, cancels and concludes. The resource returned may therefore already have
  // failed.
  link.incoming_resources_.push_back(r);
  r->hashmap_update(0, adv.hashmap);
  return r;
}

// Stores one run of map hashes and asks for parts with them. Segment numbers count runs of 74, so
// the first hash of segment 1 belongs to part 74. Hashes beyond the last part are dropped; an
// empty run cancels the transfer, as no progress could follow from it.
void Resource::hashmap_update(std::size_t segment, BytesView hashmap) {
  if (status_ == Status::Failed) return;
  status_ = Status::Transferring;
  std::size_t hashes = hashmap.size() / kMapHashLength;
  for (std::size_t i = 0; i < hashes; ++i) {
    std::size_t idx = i + segment * kHashmapMaxLen;
    if (idx >= hashmap_.size()) break;
    // Counts only slots filled for the first time, so receiving the same segment twice doesn't
    // move the height.
    if (hashmap_[idx].empty()) hashmap_height_++;
    hashmap_[idx] = slice(hashmap, i * kMapHashLength, (i + 1) * kMapHashLength);
  }
  if (hashes < 1) {
    cancel();
    return;
  }
  waiting_for_hmu_ = false;
  request_next();
}

// Accepted only while an update is awaited, so a late duplicate changes nothing. A malformed
// update is dropped and waiting_for_hmu_ stays set; the watchdog then clears it and asks again.
void Resource::hashmap_update_packet(BytesView plaintext) {
  if (status_ == Status::Failed || !waiting_for_hmu_) return;
  last_activity_ = Clock::now();
  retries_left_ = kMaxRetries;
  try {
    // hash (32) | msgpack [segment, hashmap]
    auto el = msgpack_array_elements(plaintext.subspan(kHashLength));
    if (el.size() != 2) return;
    double segment = msgpack_number(el[0]);
    if (segment < 0 || segment > 1e6) return;
    hashmap_update(static_cast<std::size_t>(segment), msgpack_bytes(el[1]));
  } catch (const std::exception&) {
  }
}

// Asks for the missing parts among the next window_ positions after the unbroken run received so
// far. With parts 0 to 9 in, a window of 4 and part 11 already here, it names 10, 12 and 13.
// Nothing is sent while a hashmap update is awaited, as the update itself calls this again.
void Resource::request_next() {
  if (status_ == Status::Failed || waiting_for_hmu_) return;
  outstanding_parts_ = 0;
  bool exhausted = false;
  Bytes requested;
  std::size_t pn = static_cast<std::size_t>(consecutive_completed_height_ + 1);
  int i = 0;
  for (std::size_t k = 0; k < static_cast<std::size_t>(window_) && pn < parts_.size(); ++k, ++pn) {
    if (parts_[pn].empty()) {
      if (!hashmap_[pn].empty()) {
        append(requested, hashmap_[pn]);
        outstanding_parts_++;
        i++;
      } else {
        // With hashes for parts 0 to 73 and a window reaching part 74, the parts still named are
        // requested and the same packet asks for more hashes.
        exhausted = true;
      }
    }
    if (i >= window_ || exhausted) break;
  }
  Bytes req{exhausted ? kHashmapExhausted : std::uint8_t{0}};
  if (exhausted) {
    // The last known hash tells the sender where this side's hashmap ends; request() works out the
    // next segment from it.
    append(req, hashmap_[hashmap_height_ - 1]);
    waiting_for_hmu_ = true;
  }
  append(req, hash_);
  append(req, requested);
  if (!link_.send(context::kResourceReq, req)) {
    cancel();
    return;
  }
  last_activity_ = req_sent_ = Clock::now();
  rtt_rxd_bytes_at_part_req_ = rtt_rxd_bytes_;
}

// Finds the part's place by its map hash, looking only within the window after the unbroken run.
// Packets carry no index, so a part that matches no empty slot there is dropped, duplicates
// included. Each arrival still counts as activity and refills the retries.
void Resource::receive_part(const Packet& packet) {
  if (status_ == Status::Failed || initiator_) return;
  last_activity_ = Clock::now();
  retries_left_ = kMaxRetries;
  if (rtt_ == 0) rtt_ = std::max(link_.rtt_, 0.001);
  status_ = Status::Transferring;
  Bytes part_hash = map_hash(packet.data);
  std::size_t start = static_cast<std::size_t>(consecutive_completed_height_ + 1);
  for (std::size_t i = start; i < start + static_cast<std::size_t>(window_) && i < parts_.size(); ++i) {
    if (hashmap_[i] == part_hash && parts_[i].empty()) {
      parts_[i] = packet.data;
      rtt_rxd_bytes_ += packet.data.size();
      received_count_++;
      // The count restarts with each request, so a part asked for earlier can still arrive when it
      // is already 0; the test keeps the unsigned value from wrapping.
      if (outstanding_parts_ > 0) outstanding_parts_--;
      // The run can advance by several parts at once: with 0 to 4 and 6 in, the arrival of 5 moves
      // it to 6.
      while (static_cast<std::size_t>(consecutive_completed_height_ + 1) < parts_.size() &&
             !parts_[static_cast<std::size_t>(consecutive_completed_height_ + 1)].empty())
        consecutive_completed_height_++;
      break;
    }
  }
  if (received_count_ == parts_.size()) {
    assemble();
  } else if (outstanding_parts_ == 0) {
    // The whole window arrived: widen it, and open it fully once the link proves fast.
    if (window_ < window_max_) {
      window_++;
      // Pulls the lower limit up behind the window, so a later timeout doesn't undo all the
      // growth. From 4 with a minimum of 2, growing to 5 leaves the minimum alone; growing to 6
      // makes the gap 4 and raises it to 3.
      if (window_ - window_min_ > window_flexibility_ - 1) window_min_++;
    }
    double rtt = std::chrono::duration<double>(Clock::now() - req_sent_).count();
    if (rtt > 0) {
      // Bytes received since the last request over the time since it was sent: 1856 bytes in 0.2 s
      // make 9280 per second, a fast round. Fast rounds need not be consecutive, as the counter is
      // never reset.
      double rate = static_cast<double>(rtt_rxd_bytes_ - rtt_rxd_bytes_at_part_req_) / rtt;
      if (rate > kRateFast && fast_rate_rounds_ < kFastRateThreshold) {
        if (++fast_rate_rounds_ == kFastRateThreshold) window_max_ = kWindowMaxFast;
      }
    }
    request_next();
  }
}

// Joins the parts in order, then decrypts, inflates, checks and proves them, and hands over or
// stores the result. The buffers of each stage are released as soon as the next has its copy,
// since a segment can be about a megabyte in each form.
void Resource::assemble() {
  status_ = Status::Assembling;
  Bytes stream;
  stream.reserve(transfer_size_);
  for (auto& p : parts_) append(stream, p);
  auto plain = link_.decrypt(stream);
  stream = Bytes();
  // This segment may bring what is left of the bound, of the advertised size and of one segment,
  // whichever is least: the advertisement is the peer's word, and a lie ends here, however far
  // the stream would inflate.
  std::size_t before = 0;
  if (segment_index_ > 1) {
    auto it = link_.segment_data_.find(original_hash_);
    if (it != link_.segment_data_.end()) before = it->second.data.size();
  }
  std::size_t room = 0;
  // The comparisons come first because the subtractions are unsigned and would wrap to a huge
  // bound; room stays 0 instead. With a bound of 1,500,000, an advertised size of 1,400,000 and
  // 1,048,575 bytes stored, room is 351,425.
  if (before <= max_data_size_ && before <= data_size_)
    room = std::min({max_data_size_ - before, static_cast<std::size_t>(data_size_ - before), kResourceMaxEfficientSize});
  std::optional<Bytes> data;
  if (plain && plain->size() >= kResourceRandomHashSize) {
    BytesView body = BytesView(*plain).subspan(kResourceRandomHashSize);
    if (compressed_) data = bz2_decompress(body, room);
    else if (body.size() <= room) data = Bytes(body.begin(), body.end());
  }
  plain.reset();
  // Covers a failed decryption or inflation too, as data is then empty and the segment ends up
  // Corrupt.
  if (data && full_hash(concat(*data, random_hash_)) == hash_) {
    // The proof has to be computed before the metadata is cut off below, as the sender's expected
    // proof covers the data with it.
    Bytes proof = hash_;
    append(proof, full_hash(concat(*data, hash_)));
    if (has_metadata_ && segment_index_ == 1) {
      // 3-byte big-endian metadata length, the metadata, then the data proper.
      if (data->size() < 3) { status_ = Status::Corrupt; cancel(); return; }
      // Bytes 00 01 02 give a length of 258, so 261 bytes are removed. The metadata itself isn't
      // kept.
      std::size_t mlen = static_cast<std::size_t>((*data)[0]) << 16 | static_cast<std::size_t>((*data)[1]) << 8 | (*data)[2];
      if (data->size() < 3 + mlen) { status_ = Status::Corrupt; cancel(); return; }
      data->erase(data->begin(), data->begin() + static_cast<long>(3 + mlen));
    }
    status_ = Status::Complete;
    link_.send(context::kResourcePrf, proof, PacketType::Proof);
    if (total_segments_ > 1) {
      auto& acc = link_.segment_data_[original_hash_];
      // Room for the whole announced size at once: growing by doubling would copy the data
      // several times and hold twice its size at the end. Pages not yet written take no memory.
      if (acc.data.empty()) acc.data.reserve(std::min(static_cast<std::size_t>(data_size_), max_data_size_));
      append(acc.data, *data);
      acc.next_index = segment_index_ + 1;
      if (acc.data.size() > max_data_size_) {
        link_.segment_data_.erase(original_hash_);
        status_ = Status::Corrupt;
      } else if (segment_index_ < total_segments_) {
        intermediate_ = true;  // the caller hears of the data once the last segment is in
      } else {
        data_ = std::move(acc.data);
        link_.segment_data_.erase(original_hash_);
      }
    } else {
      data_ = std::move(*data);
    }
  } else {
    status_ = Status::Corrupt;
  }
  // Frees the encrypted parts before any callback runs; total_parts() returns 0 from here on.
  parts_.clear();
  if (status_ == Status::Corrupt) {
    cancel();
    return;
  }
  conclude();
}

// The flag is set before anything is called, so a cancel() from within a callback does nothing.
// The local shared pointer keeps this object alive until the end, even if the link and the caller
// drop theirs on the way.
void Resource::conclude() {
  if (concluded_) return;
  concluded_ = true;
  auto keep = shared_from_this();
  link_.resource_concluded(*this);
  // Passes the first segment's hash, the request id and the callback on, and returns without
  // running the callback. If a later segment fails, that segment's own conclude() reports it.
  if (initiator_ && status_ == Status::Complete && segment_index_ < total_segments_) {
    // This segment is proven: the next one goes out, and the caller hears once all are.
    make_segment(link_, whole_, segment_index_ + 1, total_segments_, original_hash_, request_id_, is_response_,
                 callback_, timeout_);
    return;
  }
  if (intermediate_) {
    if (on_segment_) on_segment_(*this);
    return;
  }
  if (callback_) callback_(*this);
  // A queued outgoing resource may go now.
  if (initiator_) {
    // Works on a copy, as advertise() can fail and conclude a resource while the loop is still
    // going. Readiness is asked again for each one, since an advertisement just sent may have used
    // up the free slot.
    auto out = link_.outgoing_resources_;
    for (auto& r : out)
      if (r->status_ == Status::Queued && link_.ready_for_new_resource()) r->advertise();
  }
}

// Sends the parts named by the receiver and, on request, the next run of map hashes. It may run
// many times for the same parts, also while a proof is awaited, since lost parts are asked for
// again.
void Resource::request(BytesView plaintext) {
  if (status_ == Status::Failed || !initiator_) return;
  auto now = Clock::now();
  if (rtt_ == 0) rtt_ = std::max(std::chrono::duration<double>(now - adv_sent_).count(), 0.001);
  status_ = Status::Transferring;
  retries_left_ = kMaxRetries;
  bool wants_more_hashmap = plaintext[0] == kHashmapExhausted;
  std::size_t pad = wants_more_hashmap ? 1 + kMapHashLength : 1;
  BytesView requested = plaintext.subspan(pad + kHashLength);
  // Map hashes are unique only within a span of 224 parts, so the search stays inside one such
  // span, starting at the lowest part the receiver may still lack.
  std::size_t search_start = receiver_min_consecutive_height_;
  std::size_t search_end = std::min(parts_.size(), receiver_min_consecutive_height_ + kCollisionGuardSize);
  for (std::size_t k = 0; k + kMapHashLength <= requested.size(); k += kMapHashLength) {
    BytesView mh = requested.subspan(k, kMapHashLength);
    for (std::size_t i = search_start; i < search_end; ++i) {
      if (std::equal(hashmap_[i].begin(), hashmap_[i].end(), mh.begin(), mh.end())) {
        link_.send(context::kResource, parts_[i]);
        // Parts sent again aren't counted twice, so sent_parts_ reaches the total only when each
        // part has gone out at least once.
        if (!part_sent_[i]) {
          part_sent_[i] = true;
          sent_parts_++;
        }
        last_activity_ = last_part_sent_ = Clock::now();
        break;
      }
    }
  }
  if (wants_more_hashmap) {
    BytesView last_map_hash = plaintext.subspan(1, kMapHashLength);
    // Ends as one more than the index of the receiver's last known hash. If that is part 73,
    // part_index is 74 and segment 1 follows, starting at part 74.
    std::size_t part_index = receiver_min_consecutive_height_;
    for (std::size_t i = search_start; i < search_end; ++i) {
      part_index++;
      if (std::equal(hashmap_[i].begin(), hashmap_[i].end(), last_map_hash.begin(), last_map_hash.end())) break;
    }
    // Moves the search span forward but stays 76 parts behind, as the receiver can still be
    // missing parts of a full window. At part_index 148 the search will start at 72, which also
    // still finds hash 147 if the update is lost and asked for again.
    receiver_min_consecutive_height_ =
        part_index > 1 + static_cast<std::size_t>(kResourceWindowMax) ? part_index - 1 - kResourceWindowMax : 0;
    // Hashmap segments end at multiples of 74, so a receiver in step can run out only there; any
    // other position means the two sides disagree, and the transfer is given up.
    if (part_index % kHashmapMaxLen != 0) {
      cancel();
      return;
    }
    std::size_t segment = part_index / kHashmapMaxLen;
    std::size_t from = segment * kHashmapMaxLen;
    std::size_t to = std::min((segment + 1) * kHashmapMaxLen, parts_.size());
    Bytes hashmap;
    for (std::size_t i = from; i < to; ++i) append(hashmap, hashmap_[i]);
    if (hashmap.empty()) {
      cancel();
      return;
    }
    Bytes hmu = hash_;
    // Hand-written msgpack after the resource hash: 0x92 opens an array of two, a number below 128
    // is its own byte, and 0xcd announces 16 bits, high byte first. Segment 200 becomes cd 00 c8.
    append(hmu, Bytes{0x92});
    if (segment < 128) hmu.push_back(static_cast<std::uint8_t>(segment));
    else {
      hmu.push_back(0xcd);
      hmu.push_back(static_cast<std::uint8_t>(segment >> 8));
      hmu.push_back(static_cast<std::uint8_t>(segment));
    }
    append(hmu, pack_bin(hashmap));
    link_.send(context::kResourceHmu, hmu);
    last_activity_ = Clock::now();
  }
  if (sent_parts_ == parts_.size()) {
    status_ = Status::AwaitingProof;
    // Lets the watchdog extend the wait for a proof three times before it cancels.
    retries_left_ = 3;
  }
}

// The second half of the proof is a hash over the data and the resource hash, so producing it
// takes the data itself. A proof that doesn't match is ignored, and the wait goes on until the
// watchdog ends it.
void Resource::validate_proof(BytesView proof_data) {
  if (status_ == Status::Failed || !initiator_) return;
  if (proof_data.size() != 2 * kHashLength) return;
  if (!std::equal(expected_proof_.begin(), expected_proof_.end(), proof_data.begin() + kHashLength)) return;
  status_ = Status::Complete;
  conclude();
}

// Ends the transfer from either side and tells the peer while the link can still carry it. A
// Corrupt status is kept so the callback can tell bad data from a plain failure. A completed or
// concluded resource is left as it is.
void Resource::cancel() {
  if (status_ == Status::Complete || concluded_) return;
  // Segments already received are of no use without this one.
  if (!initiator_ && total_segments_ > 1) link_.segment_data_.erase(original_hash_);
  bool was_corrupt = status_ == Status::Corrupt;
  if (!was_corrupt) status_ = Status::Failed;
  if (link_.status_ == LinkStatus::Active || link_.status_ == LinkStatus::Stale)
    link_.send(initiator_ ? context::kResourceIcl : context::kResourceRcl, hash_);
  conclude();
}

// Unlike cancel(), sends nothing back, as the refusal came from the peer.
void Resource::rejected() {
  if (status_ == Status::Complete || concluded_ || !initiator_) return;
  status_ = Status::Rejected;
  conclude();
}

// Has to be called repeatedly; it compares now with the last relevant event and takes at most one
// step per call. The meaning of retries_left_ depends on the status: advertisements left, part
// requests left, or extensions of the wait for a proof.
void Resource::watchdog(Clock::time_point now) {
  if (concluded_) return;
  const double link_rtt = std::max(link_.rtt_, 0.001);
  switch (status_) {
    case Status::Queued:
      if (link_.ready_for_new_resource()) advertise();
      break;
    case Status::Advertised:
      if (now > adv_sent_ + seconds(timeout_ + kProcessingGrace)) {
        if (retries_left_ <= 0) {
          cancel();
        } else {
          // advertise() refills the counter to 4, so the reduced count is saved and put back;
          // otherwise the advertisement would be repeated without end.
          int left = retries_left_ - 1;
          advertise();
          retries_left_ = left;
        }
      }
      break;
    case Status::Transferring:
      if (!initiator_) {
        int retries_used = kMaxRetries - retries_left_;
        // Four round trips plus four times the time the outstanding parts take at 10 Mbit/s,
        // counting at least one part. With a round trip of 0.5 s that is a little over 2 s, to
        // which the grace time and retry delays are added below.
        double expected = std::max(rtt_, link_rtt) * kPartTimeoutFactor +
                          static_cast<double>(std::max<std::size_t>(outstanding_parts_, 1)) *
                              static_cast<double>(sdu_) * 8 / 1e7 * kPartTimeoutFactor;
        if (waiting_for_hmu_) expected += std::max(rtt_, link_rtt) * 3.5;
        if (now > last_activity_ + seconds(expected + kRetryGraceTime + retries_used * kPerRetryDelay)) {
          if (retries_left_ > 0) {
            // Treats the timeout as a sign of congestion and lowers both the window and its
            // ceiling. From a window of 4 and a maximum of 10, the window drops to 3 and the
            // maximum to 9, then to 8 because the gap is still above 3.
            if (window_ > window_min_) {
              window_--;
              if (window_max_ > window_min_) {
                window_max_--;
                if (window_max_ - window_ > window_flexibility_ - 1) window_max_--;
              }
            }
            retries_left_--;
            // Must be cleared first, or request_next() would return at once; if hashes are still
            // missing it asks for them again and sets the flag anew.
            waiting_for_hmu_ = false;
            request_next();
          } else {
            cancel();
          }
        }
      } else {
        double max_extra = 0;
        // Adds up the delays the receiver may insert over all 16 retries, 0.5 + 1 + ... + 8 = 68
        // seconds, so the sender doesn't give up while the receiver is still retrying.
        for (int r = 0; r < kMaxRetries; ++r) max_extra += (r + 1) * kPerRetryDelay;
        double max_wait = std::max(rtt_, link_rtt) * Link::kTrafficTimeoutFactor * kMaxRetries + kSenderGraceTime + max_extra;
        if (now > last_activity_ + seconds(max_wait)) cancel();
      }
      break;
    case Status::AwaitingProof:
      if (now > last_part_sent_ + seconds(std::max(rtt_, link_rtt) * kProofTimeoutFactor + kSenderGraceTime)) {
        if (retries_left_ <= 0) cancel();
        else {
          retries_left_--;
          // Restarts the wait without sending anything. With a round trip of 1 s each wait lasts
          // 13 s, so the fourth one to expire, after about 52 s, cancels.
          last_part_sent_ = now;
        }
      }
      break;
    default:
      break;
  }
}

}  // namespace rns
