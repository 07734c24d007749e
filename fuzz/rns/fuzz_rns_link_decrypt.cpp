// Link packet decryption: arbitrary link packets against a fixed link key. Forged tokens must be
// refused; what a real token carries must round-trip.
#include <cstdlib>

#include "rns/crypto/token.h"
#include "rns/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const rns::crypto::Token token(rns::Bytes(64, 0x5c));
  rns::BytesView input(data, size);
  if (auto plain = token.decrypt(input)) std::abort();  // forging the HMAC by chance is not expected
  if (auto p = rns::Packet::unpack(input)) (void)token.decrypt(p->data);
  rns::Bytes sealed = token.encrypt(input.first(std::min<std::size_t>(size, 600)));
  auto back = token.decrypt(sealed);
  if (!back || *back != rns::Bytes(input.begin(), input.begin() + static_cast<long>(std::min<std::size_t>(size, 600))))
    std::abort();
  return 0;
}
