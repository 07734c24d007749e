// AutoInterface discovery datagrams from arbitrary sources: the first byte chooses whether the
// datagram is made to start with the token its source would send (so the accepting path runs
// too), the next 16 are the source address, the rest is the datagram, up to the 1024 bytes a
// discovery socket reads. Accepted datagrams go through the peer table and the duplicate window.
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "rns/interfaces/auto_interface.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 17) return 0;
  in6_addr source{};
  std::memcpy(&source, data + 1, 16);
  rns::Bytes datagram(data + 17, data + std::min<std::size_t>(size, 17 + 1024));
  if (data[0] & 1) {
    rns::Bytes token = rns::discovery_token("reticulum", rns::ipv6_text(source));
    std::copy(token.begin(), token.begin() + std::min(token.size(), datagram.size()), datagram.begin());
    if (datagram.size() < token.size()) datagram = token;
  }
  auto peer = rns::discovery_peer(datagram, source, "reticulum");
  if ((data[0] & 1) && !peer) __builtin_trap();  // a true token must always be accepted
  if (peer) {
    rns::AutoPeerTable table;
    rns::DuplicateFilter duplicates;
    auto now = rns::AutoPeerTable::Clock::now();
    table.heard(*peer, "dev", now);
    table.spoke(*peer, now);
    const rns::AutoPeerTable::Peer* known = table.find(*peer);
    if (!known || !known->spoke || duplicates.seen(datagram, now) || !duplicates.seen(datagram, now))
      __builtin_trap();
  }
  return 0;
}
