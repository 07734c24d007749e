// A peer's answer to a site-list fetch: the packed response map, then the JSON body inside it,
// then the checks a list passes before subscriptions store it. Each reader either returns or
// throws one of the fetch failures; what the checks keep is usable as it stands.
#include "peers/mesh_client.h"
#include "peers/subscriptions.h"
#include "text/utf8.h"

namespace {

void check_members(const nlohmann::json& list) {
  try {
    wrenlet::peers::CheckedSiteList checked = wrenlet::peers::check_site_list(list);
    auto valid = [](const std::string& s) { return wrenlet::text::repair_utf8(s) == s; };
    if (checked.name && !valid(*checked.name)) __builtin_trap();
    for (const auto& site : checked.sites) {
      if (site.url.empty() || !valid(site.url) || !valid(site.title) || !valid(site.note)) __builtin_trap();
      for (const auto& tag : site.tags)
        if (!valid(tag)) __builtin_trap();
    }
  } catch (const wrenlet::peers::FetchError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    nlohmann::json list = wrenlet::peers::read_site_list_response(rns::BytesView(data, size));
    if (!list.is_object()) __builtin_trap();
    check_members(list);
  } catch (const wrenlet::peers::FetchError&) {
  }
  try {
    nlohmann::json list = wrenlet::peers::parse_site_list(std::string(reinterpret_cast<const char*>(data), size));
    if (!list.is_object()) __builtin_trap();
    check_members(list);
  } catch (const wrenlet::peers::FetchError&) {
  }
  return 0;
}
