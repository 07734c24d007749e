// A peer's answer to a site-list fetch: the packed response map, then the JSON body inside it.
// Both readers get the input; each either returns a list or throws one of the fetch failures.
#include "peers/mesh_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    nlohmann::json list = wrenlet::peers::read_site_list_response(rns::BytesView(data, size));
    if (!list.is_object()) __builtin_trap();
  } catch (const wrenlet::peers::FetchError&) {
  }
  try {
    nlohmann::json list = wrenlet::peers::parse_site_list(std::string(reinterpret_cast<const char*>(data), size));
    if (!list.is_object()) __builtin_trap();
  } catch (const wrenlet::peers::FetchError&) {
  }
  return 0;
}
