// The msgpack request and response decoders, the bounds a peer's request is checked against
// before decoding, and the bounded hand-over of request data to the JSON library as the mesh
// node does it.
#include <nlohmann/json.hpp>

#include "rns/request.h"
#include "rns/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const rns::MsgpackLimits limits = rns::PeerLimits{}.request;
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
  bool within = true;
  try {
    rns::msgpack_check(input, limits);
  } catch (const std::invalid_argument&) {
    within = false;
  }
  if (!within) return 0;
  // What the bounds admit is one whole value, and small enough to decode.
  if (size > limits.max_bytes || rns::msgpack_skip(input, 0) != size) __builtin_trap();
  try {
    (void)nlohmann::json::from_msgpack(input.begin(), input.end(), true, false);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
