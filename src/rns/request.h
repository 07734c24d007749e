// The wire forms of requests and responses on a link, in the stack's msgpack serialisation:
// a request is the array [requested_at (float64), path hash (bin, 16 bytes), data], a response
// the array [request id (bin, 16 bytes), response]. Request data and responses are carried as
// packed msgpack values so that callers choose their own msgpack library.
#pragma once

#include <utility>
#include <vector>

#include "rns/bytes.h"

namespace rns {

// Index just past the msgpack value that starts at pos. Throws std::invalid_argument when the
// value is truncated, nested deeper than 64 levels, or uses a reserved type byte.
std::size_t msgpack_skip(BytesView data, std::size_t pos);

// Bounds on one packed value from a peer, checked before anything decodes it: a few bytes can
// declare an array of millions of elements, each of which a decoder turns into an object.
struct MsgpackLimits {
  std::size_t max_bytes = 0;     // the packed size
  std::size_t max_elements = 0;  // values in all, container headers and map keys included
  int max_depth = 0;             // nesting of arrays and maps
};
// Throws std::invalid_argument unless data is exactly one well-formed msgpack value within limits.
// A container is refused by its declared count, before its elements are walked.
void msgpack_check(BytesView data, const MsgpackLimits& limits);
// The raw element bytes of a packed array that fills data exactly; throws std::invalid_argument.
std::vector<BytesView> msgpack_array_elements(BytesView data);
// The raw key and value bytes of a packed map that fills data exactly; throws std::invalid_argument.
std::vector<std::pair<BytesView, BytesView>> msgpack_map_entries(BytesView data);
// A packed float or integer as a double; throws std::invalid_argument for other types.
double msgpack_number(BytesView value);
// A packed bin or str value's bytes; throws std::invalid_argument for other types.
Bytes msgpack_bytes(BytesView value);
// The same bytes in place, inside value.
BytesView msgpack_bytes_view(BytesView value);

inline const Bytes kPackedNil{0xc0};

Bytes pack_float64(double v);
Bytes pack_bin(BytesView b);

struct WireRequest {
  double requested_at = 0;
  Bytes path_hash;
  Bytes data;  // packed msgpack value
};
Bytes encode_request(double requested_at, BytesView path_hash, BytesView packed_data);
// Throws std::invalid_argument on anything but a 3-element array with a 16-byte path hash.
WireRequest decode_request(BytesView packed);

struct WireResponse {
  Bytes request_id;
  Bytes response;  // packed msgpack value
};
Bytes encode_response(BytesView request_id, BytesView packed_response);
// Throws std::invalid_argument on anything but a 2-element array with a bin request id.
WireResponse decode_response(BytesView packed);
// The same, reusing packed's buffer for the response instead of copying it.
WireResponse decode_response(Bytes&& packed);

}  // namespace rns
