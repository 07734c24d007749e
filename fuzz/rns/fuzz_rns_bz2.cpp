// Bounded bz2 inflation of resource data: the first two bytes choose the bound, the rest is the
// stream. Whatever comes out fits the bound, however far the stream would inflate.
#include <cstdlib>

#include "rns/resource.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t bound = static_cast<std::size_t>(data[0]) << 8 | data[1];
  auto out = rns::bz2_decompress(rns::BytesView(data + 2, size - 2), bound);
  if (out && out->size() > bound) std::abort();
  return 0;
}
