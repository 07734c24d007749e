/*
 * Converts packets between fields and wire bytes, and derives the hashes taken over them. pack()
 * and unpack() must agree on one layout, with flags() building the first byte that unpack() takes
 * apart at the same bit positions. Bad fields make pack() throw, while malformed input makes
 * unpack() return nothing. hash() and truncated_hash() both digest hashable_part(), so a change
 * there alters both.
 */
#include "rns/packet.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "rns/identity.h"

namespace rns {

std::uint8_t Packet::flags() const {
  return static_cast<std::uint8_t>(static_cast<unsigned>(header_type) << 6 | (context_flag ? 1u : 0u) << 5 |
                                   static_cast<unsigned>(propagation) << 4 |
                                   static_cast<unsigned>(destination_type) << 2 | static_cast<unsigned>(packet_type));
}

Bytes Packet::pack() const {
  if (destination_hash.size() != kTruncatedHashLength) throw std::invalid_argument("destination hash must be 16 bytes");
  Bytes raw;
  raw.reserve(kHeaderMaxSize + data.size());
  raw.push_back(flags());
  raw.push_back(hops);
  if (header_type == HeaderType::Header2) {
    if (transport_id.size() != kTruncatedHashLength) throw std::invalid_argument("transport id must be 16 bytes");
    append(raw, transport_id);
  }
  append(raw, destination_hash);
  raw.push_back(context);
  append(raw, data);
  // Measured on the finished bytes, so the 16-byte transport id of a type 2 header counts against
  // mtu too.
  if (raw.size() > mtu)
    throw std::length_error("Packet size of " + std::to_string(raw.size()) + " exceeds MTU of " + std::to_string(mtu) +
                            " bytes");
  return raw;
}

std::optional<Packet> Packet::unpack(BytesView raw) {
  // The extra byte is the data that must follow the header: 20 bytes is the shortest type 1 packet
  // and, below, 36 the shortest type 2.
  if (raw.size() < kHeaderMinSize + 1) return std::nullopt;
  Packet p;
  std::uint8_t f = raw[0];
  if (f & 0x80) return std::nullopt;  // access-code flag: no interface here uses access codes
  p.hops = raw[1];
  if (p.hops >= kPathfinderMaxHops) return std::nullopt;
  p.header_type = static_cast<HeaderType>((f >> 6) & 1);
  p.context_flag = (f >> 5) & 1;
  p.propagation = static_cast<Propagation>((f >> 4) & 1);
  p.destination_type = static_cast<DestinationType>((f >> 2) & 3);
  p.packet_type = static_cast<PacketType>(f & 3);
  std::size_t pos = 2;
  if (p.header_type == HeaderType::Header2) {
    if (raw.size() < kHeaderMaxSize + 1) return std::nullopt;
    p.transport_id.assign(raw.begin() + pos, raw.begin() + pos + 16);
    pos += 16;
  }
  p.destination_hash.assign(raw.begin() + pos, raw.begin() + pos + 16);
  pos += 16;
  p.context = raw[pos++];
  p.data.assign(raw.begin() + pos, raw.end());
  if (p.data.empty()) return std::nullopt;
  p.mtu = std::max(kMtu, raw.size());
  return p;
}

Bytes Packet::hashable_part() const {
  Bytes h;
  h.reserve(1 + 16 + 1 + data.size());
  // Masks out header type, context flag and propagation: flags 0x52 (type 2, transport, link
  // request) and 0x02 (type 1, broadcast) both contribute 0x02.
  h.push_back(flags() & 0x0f);
  append(h, destination_hash);
  h.push_back(context);
  append(h, data);
  return h;
}

Bytes Packet::hash() const { return full_hash(hashable_part()); }
Bytes Packet::truncated_hash() const { return rns::truncated_hash(hashable_part()); }

}  // namespace rns
