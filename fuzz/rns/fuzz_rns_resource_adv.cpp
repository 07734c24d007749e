// Resource advertisements: whatever unpacks must pack and unpack again to the same fields.
#include <cstdlib>

#include "rns/resource.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rns::ResourceAdvertisement a;
  try {
    a = rns::ResourceAdvertisement::unpack(rns::BytesView(data, size));
  } catch (const std::invalid_argument&) {
    return 0;
  }
  auto b = rns::ResourceAdvertisement::unpack(a.pack());
  if (b.transfer_size != a.transfer_size || b.hash != a.hash || b.hashmap != a.hashmap || b.flags != a.flags ||
      b.request_id != a.request_id || b.parts != a.parts)
    std::abort();
  return 0;
}
