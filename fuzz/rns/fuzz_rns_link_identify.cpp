// Link identification payloads (LINKIDENTIFY, once decrypted): arbitrary bytes against a fixed link
// id. Only a whole public key with its own signature over the link id and itself may pass, and
// what passes must be that key's identity; our own identification must always pass.
#include <cstdlib>

#include "rns/identity.h"
#include "rns/link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const rns::Bytes link_id(rns::kTruncatedHashLength, 0x3c);
  static const rns::Identity ours = rns::Identity::from_private_key(rns::Bytes(rns::kKeySize, 0x11));
  rns::BytesView input(data, size);
  if (auto identity = rns::Link::read_identification(link_id, input)) {
    if (size != rns::kKeySize + rns::kSignatureLength) std::abort();
    if (identity->public_key() != rns::Bytes(input.begin(), input.begin() + rns::kKeySize)) std::abort();
  }
  // The input as the link id of a genuine identification: it must be read back as ours.
  auto back = rns::Link::read_identification(input, rns::Link::identification(ours, input));
  if (!back || back->hash() != ours.hash()) std::abort();
  return 0;
}
