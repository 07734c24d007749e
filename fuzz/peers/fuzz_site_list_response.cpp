// A peer's answer to a site-list fetch: the packed response map, then the JSON body inside it,
// then the checks a list passes before subscriptions store it. Each reader either returns or
// throws one of the fetch failures; what the checks keep is usable as it stands, and the reader
// that checks as it reads keeps exactly that, or fails alike.
#include <string>
#include <variant>

#include "peers/mesh_client.h"
#include "peers/subscriptions.h"
#include "text/utf8.h"

namespace {

bool same(const wrenlet::peers::CheckedSiteList& a, const wrenlet::peers::CheckedSiteList& b) {
  if (a.name != b.name || a.skipped != b.skipped || a.all_urls != b.all_urls || a.sites.size() != b.sites.size())
    return false;
  for (std::size_t i = 0; i < a.sites.size(); ++i) {
    const auto &x = a.sites[i], &y = b.sites[i];
    if (x.url != y.url || x.title != y.title || x.note != y.note || x.tags != y.tags) return false;
  }
  return true;
}

// The checked list read straight from the text, or the failure's message.
template <class Read>
std::variant<wrenlet::peers::CheckedSiteList, std::string> checked_directly(Read read) {
  try {
    return read();
  } catch (const wrenlet::peers::FetchError& e) {
    return std::string(e.what());
  }
}

void check_members(const nlohmann::json& list,
                   const std::variant<wrenlet::peers::CheckedSiteList, std::string>& direct) {
  try {
    wrenlet::peers::CheckedSiteList checked = wrenlet::peers::check_site_list(list);
    if (!std::holds_alternative<wrenlet::peers::CheckedSiteList>(direct) ||
        !same(checked, std::get<wrenlet::peers::CheckedSiteList>(direct)))
      __builtin_trap();
    auto valid = [](const std::string& s) { return wrenlet::text::repair_utf8(s) == s; };
    if (checked.name && !valid(*checked.name)) __builtin_trap();
    for (const auto& site : checked.sites) {
      if (site.url.empty() || !valid(site.url) || !valid(site.title) || !valid(site.note)) __builtin_trap();
      for (const auto& tag : site.tags)
        if (!valid(tag)) __builtin_trap();
    }
  } catch (const wrenlet::peers::FetchError& e) {
    if (!std::holds_alternative<std::string>(direct) || std::get<std::string>(direct) != e.what()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const rns::BytesView packed(data, size);
  auto direct = checked_directly([&] { return wrenlet::peers::read_checked_site_list_response(packed); });
  try {
    nlohmann::json list = wrenlet::peers::read_site_list_response(packed);
    if (!list.is_object()) __builtin_trap();
    check_members(list, direct);
  } catch (const wrenlet::peers::FetchError& e) {
    if (!std::holds_alternative<std::string>(direct) || std::get<std::string>(direct) != e.what()) __builtin_trap();
  }
  const std::string body(reinterpret_cast<const char*>(data), size);
  direct = checked_directly([&] { return wrenlet::peers::parse_checked_site_list(body); });
  try {
    nlohmann::json list = wrenlet::peers::parse_site_list(body);
    if (!list.is_object()) __builtin_trap();
    check_members(list, direct);
  } catch (const wrenlet::peers::FetchError& e) {
    if (!std::holds_alternative<std::string>(direct) || std::get<std::string>(direct) != e.what()) __builtin_trap();
  }
  return 0;
}
