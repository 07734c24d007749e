// The packet on the wire. Header byte: bit 7 interface-access flag (always 0 here), bit 6 header
// type, bit 5 context flag, bit 4 propagation (broadcast/transport), bits 3-2 destination type,
// bits 1-0 packet type. Then the hop count, for header type 2 the 16-byte transport id of the
// next transport node, the 16-byte destination hash, one context byte and the data.
#pragma once

#include <optional>

#include "rns/bytes.h"

namespace rns {

inline constexpr std::size_t kMtu = 500;                    // the network's base MTU
inline constexpr std::size_t kHeaderMinSize = 2 + 1 + 16;   // header type 1
inline constexpr std::size_t kHeaderMaxSize = 2 + 1 + 32;   // header type 2
inline constexpr std::size_t kIfacMinSize = 1;
inline constexpr std::size_t kMdu = kMtu - kHeaderMaxSize - kIfacMinSize;  // plain data per packet
inline constexpr int kPathfinderMaxHops = 128;

enum class PacketType : std::uint8_t { Data = 0, Announce = 1, LinkRequest = 2, Proof = 3 };
enum class HeaderType : std::uint8_t { Header1 = 0, Header2 = 1 };
enum class Propagation : std::uint8_t { Broadcast = 0, Transport = 1 };
enum class DestinationType : std::uint8_t { Single = 0, Group = 1, Plain = 2, Link = 3 };

// Context bytes.
namespace context {
inline constexpr std::uint8_t kNone = 0x00;
inline constexpr std::uint8_t kResource = 0x01;
inline constexpr std::uint8_t kResourceAdv = 0x02;
inline constexpr std::uint8_t kResourceReq = 0x03;
inline constexpr std::uint8_t kResourceHmu = 0x04;
inline constexpr std::uint8_t kResourcePrf = 0x05;
inline constexpr std::uint8_t kResourceIcl = 0x06;
inline constexpr std::uint8_t kResourceRcl = 0x07;
inline constexpr std::uint8_t kCacheRequest = 0x08;
inline constexpr std::uint8_t kRequest = 0x09;
inline constexpr std::uint8_t kResponse = 0x0A;
inline constexpr std::uint8_t kPathResponse = 0x0B;
inline constexpr std::uint8_t kCommand = 0x0C;
inline constexpr std::uint8_t kCommandStatus = 0x0D;
inline constexpr std::uint8_t kChannel = 0x0E;
inline constexpr std::uint8_t kKeepalive = 0xFA;
inline constexpr std::uint8_t kLinkIdentify = 0xFB;
inline constexpr std::uint8_t kLinkClose = 0xFC;
inline constexpr std::uint8_t kLinkProof = 0xFD;
inline constexpr std::uint8_t kLrRtt = 0xFE;
inline constexpr std::uint8_t kLrProof = 0xFF;
}  // namespace context

struct Packet {
  HeaderType header_type = HeaderType::Header1;
  bool context_flag = false;
  Propagation propagation = Propagation::Broadcast;
  DestinationType destination_type = DestinationType::Single;
  PacketType packet_type = PacketType::Data;
  std::uint8_t hops = 0;
  Bytes transport_id;      // 16 bytes with header type 2, else empty
  Bytes destination_hash;  // 16 bytes (a link id for link traffic)
  std::uint8_t context = context::kNone;
  Bytes data;              // as carried: already encrypted where the protocol encrypts
  // The largest the packed packet may be: the network's MTU, or the MTU a link signalled for
  // packets on that link. A transport node's insertion of its id on the way out comes on top.
  std::size_t mtu = kMtu;

  std::uint8_t flags() const;
  // The wire bytes. Throws std::invalid_argument on a wrong hash length and std::length_error
  // when they would exceed mtu.
  Bytes pack() const;
  // Parses wire bytes; nothing when malformed (short, bad hop count, empty data). The packet's
  // mtu admits its own size, so that a received packet packs again as it came.
  static std::optional<Packet> unpack(BytesView raw);

  // The bytes a packet hash covers: the low nibble of the header byte (so that hops and
  // transport insertion do not change it), then everything after the addresses' transport part.
  Bytes hashable_part() const;
  Bytes hash() const;              // 32 bytes
  Bytes truncated_hash() const;    // 16 bytes
};

}  // namespace rns
