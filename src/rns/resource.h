// Resources: data larger than one link packet. The sender compresses the data with bz2 when that
// makes it smaller, prefixes 4 random bytes, encrypts the whole with the link's token and cuts
// it into parts of (link MTU - 36) bytes. Each part is known by its map hash, the first 4 bytes
// of SHA-256 over the part and the resource's 4-byte random hash. The advertisement carries the
// sizes, hashes, flags and the first 74 map hashes; the receiver requests parts by map hash in a
// sliding window and asks for the next hashmap segment when it runs out; when all parts are in,
// it decrypts, decompresses, checks SHA-256(data | random hash) against the resource hash and
// proves receipt with SHA-256(data | resource hash).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "rns/bytes.h"
#include "rns/packet.h"
#include "rns/thread_annotations.h"

namespace rns {

class Link;

inline constexpr std::size_t kMapHashLength = 4;
inline constexpr std::size_t kResourceRandomHashSize = 4;
inline constexpr std::size_t kResourceMaxEfficientSize = 1024 * 1024 - 1;
inline constexpr std::size_t kHashmapMaxLen = 74;  // map hashes per advertisement or update
inline constexpr int kResourceWindowMax = 75;
inline constexpr std::size_t kCollisionGuardSize = 2 * kResourceWindowMax + kHashmapMaxLen;
inline constexpr std::size_t kAutoCompressMaxSize = 64 * 1024 * 1024;
// The most data one resource (all its segments) may carry in either direction.
inline constexpr std::size_t kMaxResourceDataSize = 64 * 1024 * 1024;

// The advertisement map (keys t d n h r o i l q f m).
struct ResourceAdvertisement {
  std::uint64_t transfer_size = 0;   // t: encrypted bytes on the wire
  std::uint64_t data_size = 0;       // d: uncompressed size
  std::uint64_t parts = 0;           // n
  Bytes hash;                        // h: 32 bytes
  Bytes random_hash;                 // r: 4 bytes
  Bytes original_hash;               // o: hash of the first segment
  std::uint64_t segment_index = 1;   // i
  std::uint64_t total_segments = 1;  // l
  std::optional<Bytes> request_id;   // q
  std::uint8_t flags = 0;            // f: bit0 encrypted, 1 compressed, 2 split, 3 request, 4 response, 5 metadata
  Bytes hashmap;                     // m: this segment's map hashes

  bool encrypted() const { return flags & 0x01; }
  bool compressed() const { return flags & 0x02; }
  bool split() const { return flags & 0x04; }
  bool is_request() const { return request_id && (flags & 0x08); }
  bool is_response() const { return request_id && (flags & 0x10); }
  bool has_metadata() const { return flags & 0x20; }

  Bytes pack() const;
  // Throws std::invalid_argument on anything that is not a well-formed advertisement.
  static ResourceAdvertisement unpack(BytesView packed);
};

// bz2 at the given block-size level (1-9). Throws std::runtime_error on failure.
Bytes bz2_compress(BytesView data, int level = 9);
// Nothing when the stream is invalid, incomplete, or would exceed max_size.
std::optional<Bytes> bz2_decompress(BytesView data, std::size_t max_size);

class Resource : public std::enable_shared_from_this<Resource> {
 public:
  enum class Status { None, Queued, Advertised, Transferring, AwaitingProof, Assembling, Complete, Failed, Corrupt, Rejected };
  using Callback = std::function<void(Resource&)>;

  // Prepares and advertises data on an active link, in segments of kResourceMaxEfficientSize when
  // larger. on_concluded runs once: after the last segment, or on failure.
  // Throws std::invalid_argument when data exceeds kMaxResourceDataSize.
  static std::shared_ptr<Resource> create_outgoing(Link& link, Bytes data, std::optional<Bytes> request_id,
                                                   bool is_response, Callback on_concluded, double timeout = 0)
      REQUIRES(stack_lock);
  // Starts receiving an advertised resource (or the next segment of one) whose data, all segments
  // together, may be at most max_data_size bytes. on_concluded runs after the last segment or on
  // failure; on_segment after each earlier one. nullptr when refused: the advertised sizes, part
  // or segment counts exceed what max_data_size allows, or the link already receives as many
  // resources as the transport's limits let one peer hold.
  static std::shared_ptr<Resource> accept(Link& link, const ResourceAdvertisement& adv, std::size_t max_data_size,
                                          Callback on_concluded, Callback on_segment = {}) REQUIRES(stack_lock);
  // The most encrypted bytes one segment of at most max_data_size bytes can take on the wire.
  static std::size_t max_transfer_size(std::size_t max_data_size);

  Resource(Link& link, bool initiator);

  Status status() const REQUIRES(stack_lock) { return status_; }
  const Bytes& hash() const { return hash_; }
  bool initiator() const { return initiator_; }
  const std::optional<Bytes>& request_id() const { return request_id_; }
  bool is_response() const { return is_response_; }
  // The received data once Complete.
  const Bytes& data() const REQUIRES(stack_lock) { return data_; }
  // The received data moved out, for a caller that keeps it (it may be tens of megabytes).
  Bytes take_data() REQUIRES(stack_lock) { return std::move(data_); }
  std::size_t total_parts() const REQUIRES(stack_lock) { return parts_.size(); }
  int window() const REQUIRES(stack_lock) { return window_; }

  // Internal: what the link hands over and asks of it.
  void receive_part(const Packet& packet) REQUIRES(stack_lock);
  void request(BytesView plaintext) REQUIRES(stack_lock);  // sender: a part request arrived
  void hashmap_update_packet(BytesView plaintext) REQUIRES(stack_lock);
  void validate_proof(BytesView proof_data) REQUIRES(stack_lock);  // sender
  void cancel() REQUIRES(stack_lock);
  void rejected() REQUIRES(stack_lock);  // sender: the receiver refused it
  void watchdog(std::chrono::steady_clock::time_point now) REQUIRES(stack_lock);
  void advertise() REQUIRES(stack_lock);

 private:
  static std::shared_ptr<Resource> make_segment(Link& link, std::shared_ptr<const Bytes> whole, std::size_t index,
                                                std::size_t total, Bytes original_hash,
                                                std::optional<Bytes> request_id, bool is_response,
                                                Callback on_concluded, double timeout) REQUIRES(stack_lock);
  Bytes map_hash(BytesView part) const;
  void request_next() REQUIRES(stack_lock);
  void assemble() REQUIRES(stack_lock);
  void hashmap_update(std::size_t segment, BytesView hashmap) REQUIRES(stack_lock);
  void conclude() REQUIRES(stack_lock);

  Link& link_;
  bool initiator_;
  Callback callback_;
  Callback on_segment_;
  std::shared_ptr<const Bytes> whole_;  // sender: all the data, for the later segments
  std::size_t segment_index_ = 1, total_segments_ = 1;
  std::optional<Bytes> request_id_;
  bool is_response_ = false;
  bool compressed_ = false;
  bool has_metadata_ = false;
  std::size_t sdu_;
  Bytes hash_, random_hash_, original_hash_, expected_proof_;
  std::uint64_t transfer_size_ = 0, data_size_ = 0;
  std::size_t max_data_size_ = kMaxResourceDataSize;  // receiver: all segments together

  // The transfer under way, under the stack lock.
  Status status_ GUARDED_BY(stack_lock) = Status::None;
  bool concluded_ GUARDED_BY(stack_lock) = false;
  bool intermediate_ GUARDED_BY(stack_lock) = false;  // a received segment before the last
  // Sender: every part; receiver: received ones (empty = missing).
  std::vector<Bytes> parts_ GUARDED_BY(stack_lock);
  std::vector<bool> part_sent_ GUARDED_BY(stack_lock);
  // Map hash per part (receiver: empty = not yet known).
  std::vector<Bytes> hashmap_ GUARDED_BY(stack_lock);
  std::size_t hashmap_height_ GUARDED_BY(stack_lock) = 0;
  std::size_t sent_parts_ GUARDED_BY(stack_lock) = 0;
  std::size_t received_count_ GUARDED_BY(stack_lock) = 0;
  std::size_t outstanding_parts_ GUARDED_BY(stack_lock) = 0;
  long consecutive_completed_height_ GUARDED_BY(stack_lock) = -1;
  std::size_t receiver_min_consecutive_height_ GUARDED_BY(stack_lock) = 0;
  bool waiting_for_hmu_ GUARDED_BY(stack_lock) = false;
  int window_ GUARDED_BY(stack_lock) = 4;
  int window_max_ GUARDED_BY(stack_lock) = 10;
  int window_min_ GUARDED_BY(stack_lock) = 2;
  int window_flexibility_ GUARDED_BY(stack_lock) = 4;
  int fast_rate_rounds_ GUARDED_BY(stack_lock) = 0;
  int retries_left_ GUARDED_BY(stack_lock) = 16;
  double timeout_ GUARDED_BY(stack_lock) = 0;
  double rtt_ GUARDED_BY(stack_lock) = 0;
  std::chrono::steady_clock::time_point adv_sent_ GUARDED_BY(stack_lock);
  std::chrono::steady_clock::time_point last_activity_ GUARDED_BY(stack_lock);
  std::chrono::steady_clock::time_point last_part_sent_ GUARDED_BY(stack_lock);
  std::chrono::steady_clock::time_point req_sent_ GUARDED_BY(stack_lock);
  std::size_t rtt_rxd_bytes_ GUARDED_BY(stack_lock) = 0;
  std::size_t rtt_rxd_bytes_at_part_req_ GUARDED_BY(stack_lock) = 0;
  Bytes data_ GUARDED_BY(stack_lock);
};

}  // namespace rns
