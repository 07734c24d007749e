// The packet parser: whatever it accepts must pack back to the same bytes and hash cleanly.
#include <cstdlib>

#include "rns/link.h"
#include "rns/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rns::BytesView raw(data, size);
  auto p = rns::Packet::unpack(raw);
  if (!p) return 0;
  rns::Bytes again = p->pack();
  if (again.size() != size || !std::equal(again.begin(), again.end(), raw.begin())) std::abort();
  if (p->hash().size() != 32 || p->truncated_hash().size() != 16) std::abort();
  if (p->packet_type == rns::PacketType::LinkRequest) (void)rns::Link::link_id_from_request(*p);
  return 0;
}
