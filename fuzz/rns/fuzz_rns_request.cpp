// The msgpack request and response decoders, and the bounded hand-over of request data to the
// JSON library as the mesh node does it.
#include <nlohmann/json.hpp>

#include "rns/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rns::BytesView input(data, size);
  try {
    auto r = rns::decode_request(input);
    if (r.path_hash.size() != 16) __builtin_trap();
  } catch (const std::invalid_argument&) {
  }
  try {
    (void)rns::decode_response(input);
  } catch (const std::invalid_argument&) {
  }
  try {
    if (rns::msgpack_skip(input, 0) == size) (void)nlohmann::json::from_msgpack(input.begin(), input.end(), true, false);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
