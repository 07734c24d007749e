// Which hosts the fetcher may contact: every address a host resolves to must lie outside the
// loopback, private, link-local and this-network ranges and must not be one of this machine's own
// addresses, so that no saved, imported or redirected address can reach services on the owner's
// machine or local network.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <unordered_set>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/url.h"

namespace wrenlet::acquisition {

// One IPv4 or IPv6 address, in network byte order.
struct IpAddress {
  int family = 0;                        // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};  // IPv4 uses the first 4

  // Parses dotted-decimal IPv4 or IPv6 text; false when text is neither.
  static bool parse(std::string_view text, IpAddress& out);
  // Canonical text: dotted decimal, or compressed lower-case hexadecimal.
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

// The address and port of an IPv4 or IPv6 socket address; false for any other family.
bool read_socket_address(const sockaddr* sa, IpAddress& ip, int& port);

// Looks a host up for TCP on a port; an empty result means the lookup failed.
// host is already encoded for lookup (ASCII; an IP literal without brackets).
using Resolver = std::function<std::vector<IpAddress>(const std::string& host, int port)>;

// The system resolver (getaddrinfo, any address family), addresses in its order.
std::vector<IpAddress> system_resolve(const std::string& host, int port);

// True when the system resolver answers that host (encoded for lookup) has no address at all: the
// name does not exist, or exists without addresses. A lookup that could not be made (no name
// server reachable, a time-out) is no such answer.
bool system_says_no_such_host(const std::string& host);

// Runs resolve(host, port) on a thread of its own and waits for its answer until deadline; when
// time runs out first the result is empty (the lookup failed) and the late answer is dropped.
// The system resolver follows its own configuration, whose retries can take longer than a
// fetch may. At most kMaxUnansweredLookups lookups are left running at once (twice the fetches
// an import makes at once); while that many are, further lookups fail at once.
inline constexpr int kMaxUnansweredLookups = 16;
std::vector<IpAddress> resolve_before(const Resolver& resolve, const std::string& host, int port,
                                      std::chrono::steady_clock::time_point deadline);

// Name lookups for a task that fetches many addresses (an import): a host that did not resolve is
// not looked up again, and once kMaxLookupTimeouts lookups in a row went unanswered (took timeout,
// or found nothing after slow_failure: a name server that is unreachable fails slowly, one that
// answers "no such name" fails fast) the name server is taken to be down and no further name is
// looked up. So a name server that never answers costs the task about one timeout, not one per
// address. The fetcher waits for each lookup at most FetchOptions::lookup_timeout, which is set
// to the same timeout. Any thread may call it.
class LookupMemory {
 public:
  static constexpr int kMaxLookupTimeouts = 3;

  LookupMemory(Resolver resolve, std::chrono::milliseconds timeout, std::chrono::milliseconds slow_failure);
  LookupMemory(const LookupMemory&) = delete;
  LookupMemory& operator=(const LookupMemory&) = delete;

  // The addresses of host, or none when it does not resolve (now or earlier in the task). Blocks
  // for as long as the resolver does.
  std::vector<IpAddress> resolve(const std::string& host, int port);
  // Whether lookups stopped after repeated time-outs.
  bool given_up() const;

 private:
  const Resolver resolve_;
  const std::chrono::milliseconds timeout_;
  const std::chrono::milliseconds slow_failure_;
  mutable std::mutex lock_;  // guards the three below
  std::unordered_set<std::string> unresolved_;  // hosts that did not resolve
  int unanswered_in_a_row_ = 0;
  bool given_up_ = false;
};

// Lists the addresses assigned to this machine's interfaces.
using OwnAddresses = std::function<std::vector<IpAddress>()>;

// Every IPv4 and IPv6 address on every interface of this machine, as the system lists it now
// (getifaddrs). Throws UrlError when the system cannot list them.
std::vector<IpAddress> system_own_addresses();

// A network a fetch target may not resolve into.
struct BlockedNetwork {
  std::string_view name;  // "127.0.0.0/8"
  IpAddress base;
  int prefix_length;
};

// The blocked networks, in the order they are tested.
const std::vector<BlockedNetwork>& BLOCKED_NETWORKS();

// The network address lies in (IPv4-mapped IPv6 read as IPv4, "::" blocked), or nullptr.
const BlockedNetwork* blocked_network_of(const IpAddress& address);

// host as the resolver takes it: IDNA (punycode) for labels that are not ASCII.
// Throws UrlError for an empty label or one longer than 63 characters.
std::string encode_host_for_lookup(std::string_view host);

// What the target check found: the host as looked up, the port and every address, all allowed.
// The fetcher connects only to these addresses.
struct CheckedTarget {
  std::string lookup_host;
  int port = 0;
  std::vector<IpAddress> addresses;

  // True when a connection to address:port is one the check passed.
  bool allows(const IpAddress& address, int to_port) const;
};

// The target check with a given resolver. Throws UrlError "No hostname in URL: {url}",
// "Cannot resolve hostname: {hostname}" or "URL resolves to blocked address: {ip}"; an address
// of this machine's own (own_addresses, asked at every check) is refused like loopback.
CheckedTarget check_url_target(std::string_view url, const Resolver& resolve,
                               const OwnAddresses& own_addresses = system_own_addresses);

// The target check with the system resolver. Returns when url may be fetched; throws UrlError.
void _validate_url_target(std::string_view url);

}  // namespace wrenlet::acquisition
