// Arbitrary text as an address: clean_url, the target check (with a resolver and own addresses
// that answer from memory, so nothing leaves the process) and reference resolution must never
// crash, and clean_url must give back its own output unchanged.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "acquisition/target_check.h"
#include "acquisition/url.h"

using namespace wrenlet::acquisition;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> once;
  try {
    once = clean_url(input);
  } catch (const UrlError&) {
  }
  // The normal form is its own normal form: accepted again, and unchanged.
  if (once) {
    try {
      if (clean_url(*once) != *once) std::abort();
    } catch (const UrlError&) {
      std::abort();
    }
  }
  try {
    check_url_target(input, [](const std::string& host, int) {
      IpAddress ip;
      if (IpAddress::parse(host, ip)) return std::vector<IpAddress>{ip};
      IpAddress::parse(host.size() % 2 ? "203.0.113.5" : "10.1.2.3", ip);
      return std::vector<IpAddress>{ip};
    }, [] {
      // This machine's addresses, also from memory, so that no input waits on the system.
      IpAddress own;
      IpAddress::parse("203.0.113.6", own);
      return std::vector<IpAddress>{own};
    });
  } catch (const UrlError&) {
  }
  std::string resolved = resolve_reference("https://site.test/a/b;p?q=1#f", input);
  split_url(resolved);
  return 0;
}
