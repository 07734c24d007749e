// Announce validation on arbitrary announce bodies, with and without the ratchet flag.
#include "rns/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 17) return 0;
  rns::Packet p;
  p.packet_type = rns::PacketType::Announce;
  p.context_flag = data[0] & 1;
  p.destination_hash.assign(data + 1, data + 17);
  p.data.assign(data + 17, data + size);
  (void)rns::validate_announce(p);
  if (auto parsed = rns::Packet::unpack(rns::BytesView(data, size))) (void)rns::validate_announce(*parsed);
  return 0;
}
