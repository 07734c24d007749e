/*
 * Turns a URL into the list of addresses a fetch may connect to, or throws. check_url_target
 * splits the URL, encodes the host, asks a resolver for its addresses and compares them with the
 * blocked networks and this machine's own addresses; CheckedTarget::allows later compares a
 * connection with that result. The resolver is a parameter, so a plain lookup can be wrapped in
 * resolve_before, which bounds the wait, or in LookupMemory, which remembers hosts that failed. In
 * the lookup functions an empty list stands for failure, and only the final check turns it into an
 * exception.
 */
#include "acquisition/target_check.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <utf8proc.h>

namespace wrenlet::acquisition {

namespace {

// Bytes not given stay zero, so v4(172, 16) is 172.16.0.0.
IpAddress v4(unsigned char a, unsigned char b = 0) {
  IpAddress ip;
  ip.family = AF_INET;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  return ip;
}

// Sets the first two bytes and the last, which is enough for the table: v6(0, 0, 1) is ::1 and
// v6(0xfe, 0x80) is fe80::.
IpAddress v6(unsigned char a, unsigned char b, unsigned char last = 0) {
  IpAddress ip;
  ip.family = AF_INET6;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[15] = last;
  return ip;
}

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it stands for; any other
// address as it is.
IpAddress unmapped(const IpAddress& ip) {
  static const std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.family != AF_INET6 || std::memcmp(ip.bytes.data(), kMappedPrefix.data(), 12) != 0) return ip;
  // Bytes 4 to 15 stay zero, so the result equals the same address read as plain IPv4; the
  // defaulted comparison looks at all 16.
  IpAddress v4;
  v4.family = AF_INET;
  std::memcpy(v4.bytes.data(), ip.bytes.data() + 12, 4);
  return v4;
}

bool in_network(const IpAddress& ip, const BlockedNetwork& net) {
  if (ip.family != net.base.family) return false;
  int full = net.prefix_length / 8;
  if (std::memcmp(ip.bytes.data(), net.base.bytes.data(), full) != 0) return false;
  int rest = net.prefix_length % 8;
  // Returning here also keeps a /128 prefix, where full is 16, from reading past the end of the
  // array.
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (ip.bytes[full] & mask) == (net.base.bytes[full] & mask);
}

// RFC 3492 punycode of one label's code points.
std::string punycode(const std::vector<char32_t>& input) {
  constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
  // Digit values 0 to 25 are written as a to z, 26 to 35 as 0 to 9.
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  // Computes the bias for the next number from the size of the one just written, so that the digit
  // thresholds suit numbers of similar size.
  auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
      delta /= kBase - kTmin;
      k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
  };
  std::string out;
  for (char32_t c : input) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  // ASCII code points are copied out first, in order, and count as handled; the "-" divides them
  // from the encoded part and is left out when there are none.
  std::uint32_t basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  if (basic > 0) out += '-';
  std::uint32_t n = 128, delta = 0, bias = 72;
  // Labels are at most 63 code points, so delta stays far below 2^32.
  while (handled < input.size()) {
    // Starts one above the highest code point, so the smallest value not yet handled replaces it.
    // Code points below n are handled already, so the loop condition guarantees that one is found.
    std::uint32_t m = 0x10FFFF + 1;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // A decoder steps through handled + 1 insert positions for each code point value, so skipping
    // from n to m costs that many steps per value.
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n) ++delta;
      if (c == n) {
        std::uint32_t q = delta;
        // Writes delta as a number of variable length, lowest digit first; a digit below its
        // threshold t ends it. For "bücher" delta is 124 * 6 + 1 = 745, which gives the digits 10,
        // 21 and 0, written "kva", and so "bcher-kva".
        for (std::uint32_t k = kBase;; k += kBase) {
          std::uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
          if (q < t) break;
          out += digit(t + (q - t) % (kBase - t));
          q = (q - t) / (kBase - t);
        }
        out += digit(q);
        bias = adapt(delta, handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    // The pass has covered the insert positions for n; one more step moves on to the next value.
    ++delta;
    ++n;
  }
  return out;
}

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    utf8proc_int32_t c = 0;
    auto used = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                 static_cast<utf8proc_ssize_t>(text.size() - pos), &c);
    // A byte that does not decode becomes U+FFFD and is skipped alone, so the loop moves forward
    // even on malformed input.
    if (used <= 0) {
      c = 0xFFFD;
      used = 1;
    }
    out.push_back(static_cast<char32_t>(c));
    pos += static_cast<std::size_t>(used);
  }
  return out;
}

}  // namespace

// inet_pton needs a terminated string, hence the copy. out is written only on success, so a failed
// parse leaves the caller's value alone.
bool IpAddress::parse(std::string_view text, IpAddress& out) {
  std::string copy(text);
  IpAddress ip;
  if (inet_pton(AF_INET, copy.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
  } else if (inet_pton(AF_INET6, copy.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
  } else {
    return false;
  }
  out = ip;
  return true;
}

std::string IpAddress::to_string() const {
  // The size fits both families. The buffer starts zeroed, so a family inet_ntop does not accept
  // yields an empty string.
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

// Built on the first call and kept for the rest of the run, so pointers to its entries stay valid.
// Matching uses base and prefix_length; name is only a label and must be kept in step with them.
const std::vector<BlockedNetwork>& BLOCKED_NETWORKS() {
  static const std::vector<BlockedNetwork> networks = {
      {"127.0.0.0/8", v4(127), 8},       {"10.0.0.0/8", v4(10), 8},
      {"172.16.0.0/12", v4(172, 16), 12}, {"192.168.0.0/16", v4(192, 168), 16},
      {"169.254.0.0/16", v4(169, 254), 16}, {"0.0.0.0/8", v4(0), 8},
      {"::1/128", v6(0, 0, 1), 128},     {"fc00::/7", v6(0xfc, 0), 7},
      {"fe80::/10", v6(0xfe, 0x80), 10}};
  return networks;
}

const BlockedNetwork* blocked_network_of(const IpAddress& address) {
  const IpAddress ip = unmapped(address);
  if (ip.family == AF_INET6 && ip == IpAddress{AF_INET6, {}}) {
    static const BlockedNetwork kUnspecified{"::/128", IpAddress{AF_INET6, {}}, 128};
    return &kUnspecified;
  }
  for (const BlockedNetwork& net : BLOCKED_NETWORKS()) {
    if (in_network(ip, net)) return &net;
  }
  return nullptr;
}

bool read_socket_address(const sockaddr* sa, IpAddress& ip, int& port) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    // ip is reset before the copy, since IPv4 fills only 4 of the 16 bytes and leftovers from an
    // earlier use would spoil later comparisons.
    ip = IpAddress{AF_INET, {}};
    std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
    port = ntohs(in->sin_port);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip = IpAddress{AF_INET6, {}};
    std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
    port = ntohs(in6->sin6_port);
    return true;
  }
  return false;
}

std::vector<IpAddress> system_own_addresses() {
  ifaddrs* found = nullptr;
  if (getifaddrs(&found) != 0) {
    // Failing to list is an error, not an empty list: with an empty list check_url_target would
    // find no own address to refuse.
    throw UrlError("Cannot list this machine's own addresses: " + std::string(std::strerror(errno)),
                   UrlFailure::kBlockedTarget);
  }
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(found, freeifaddrs);
  std::vector<IpAddress> out;
  for (ifaddrs* ifa = found; ifa; ifa = ifa->ifa_next) {
    IpAddress ip;
    int ignored_port = 0;
    // An interface entry may carry no address at all, or one of another family; both are passed
    // over.
    if (ifa->ifa_addr && read_socket_address(ifa->ifa_addr, ip, ignored_port)) out.push_back(ip);
  }
  return out;
}

// A running lookup cannot be cancelled, so its thread is detached and the caller simply leaves at
// the deadline. The two share Lookup through a shared_ptr, and whichever finishes last frees it;
// host, port and resolver are copied into the thread because the caller's references may be gone
// by then.
std::vector<IpAddress> resolve_before(const Resolver& resolve, const std::string& host, int port,
                                      std::chrono::steady_clock::time_point deadline) {
  struct Lookup {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    std::vector<IpAddress> addresses;
  };
  // Counts threads still running in the whole process, including those whose caller has stopped
  // waiting.
  static std::atomic<int> unanswered{0};
  // Incrementing before comparing claims a place in one atomic step. With 16 lookups running, the
  // next caller sees 17, gives the place back and fails.
  if (++unanswered > kMaxUnansweredLookups) {
    --unanswered;
    return {};
  }
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, resolve, host, port] {
      std::vector<IpAddress> found;
      // An exception that left the thread function would end the whole process.
      try {
        found = resolve(host, port);
      } catch (...) {
        found.clear();  // a resolver that fails finds nothing
      }
      {
        std::lock_guard held(lookup->lock);
        lookup->addresses = std::move(found);
        lookup->done = true;
      }
      lookup->answered.notify_all();
      // The thread gives its place back itself, so a lookup abandoned at the deadline keeps
      // counting until the resolver returns.
      --unanswered;
    }).detach();
  } catch (...) {
    --unanswered;  // no thread to be had: the lookup fails
    return {};
  }
  std::unique_lock held(lookup->lock);
  // The condition covers wake-ups without an answer as well as an answer that arrived before the
  // wait began.
  if (!lookup->answered.wait_until(held, deadline, [&] { return lookup->done; })) return {};
  return std::move(lookup->addresses);
}

LookupMemory::LookupMemory(Resolver resolve, std::chrono::milliseconds timeout,
                           std::chrono::milliseconds slow_failure)
    : resolve_(std::move(resolve)), timeout_(timeout), slow_failure_(slow_failure) {}

// The lock is held while the memory is read and updated, not during the lookup, so threads can
// look up hosts in parallel. Two threads asking for the same new host at once therefore both run
// the resolver.
std::vector<IpAddress> LookupMemory::resolve(const std::string& host, int port) {
  {
    std::lock_guard held(lock_);
    if (given_up_ || unresolved_.count(host) > 0) return {};
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<IpAddress> found;
  try {
    found = resolve_(host, port);
  } catch (...) {
    found.clear();  // a resolver that fails finds nothing
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // An answer after the timeout came too late for the fetch that asked.
  const bool timed_out = took >= timeout_;
  // With a timeout of 5 s and slow_failure of 2 s, finding nothing after 3 s counts as unanswered;
  // finding nothing after 0.1 s, or finding an address after 3 s, does not.
  const bool unanswered = timed_out || (found.empty() && took >= slow_failure_);
  std::lock_guard held(lock_);
  // A host whose addresses came too late is remembered as unresolved too.
  if (found.empty() || timed_out) unresolved_.insert(host);
  if (!unanswered) {
    unanswered_in_a_row_ = 0;
  } else if (++unanswered_in_a_row_ >= kMaxLookupTimeouts) {
    // Nothing sets this back to false, so this object makes no new lookups from here on.
    given_up_ = true;
  }
  return timed_out ? std::vector<IpAddress>{} : found;
}

bool LookupMemory::given_up() const {
  std::lock_guard held(lock_);
  return given_up_;
}

std::vector<IpAddress> system_resolve(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return {};
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
  std::vector<IpAddress> out;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    IpAddress ip;
    int ignored_port = 0;
    if (ai->ai_addr && read_socket_address(ai->ai_addr, ip, ignored_port)) out.push_back(ip);
  }
  return out;
}

// Other error codes, such as a temporary failure, give false; only the two that mean "no name" or
// "no addresses" count. EAI_NODATA is not defined on all platforms, hence the conditional.
bool system_says_no_such_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (found) freeaddrinfo(found);
#ifdef EAI_NODATA
  if (rc == EAI_NODATA) return true;
#endif
  return rc == EAI_NONAME;
}

std::string encode_host_for_lookup(std::string_view host) {
  auto fail = [&] { return UrlError("Cannot encode hostname " + std::string(host) + ": label empty or too long"); };
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  // Empty labels are kept here so that they can be refused below: "a..b" gives "a", "" and "b".
  // "a." gives "a" and "", and the last is then dropped, while a host that is empty altogether
  // keeps its single empty label and fails.
  while (true) {
    std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot (the root) is allowed.
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  std::string out;
  for (std::string_view label : labels) {
    std::string encoded;
    bool ascii = std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      encoded = std::string(label);
    } else {
      // Nameprep approximated by NFKC with case folding, then punycode.
      utf8proc_uint8_t* mapped = nullptr;
      auto len = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(label.data()),
                              static_cast<utf8proc_ssize_t>(label.size()), &mapped,
                              static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                             UTF8PROC_COMPAT | UTF8PROC_CASEFOLD |
                                                             UTF8PROC_IGNORE));
      if (len < 0) throw fail();
      std::string folded(reinterpret_cast<char*>(mapped), static_cast<std::size_t>(len));
      std::free(mapped);
      std::vector<char32_t> points = code_points(folded);
      // The limit is tested before encoding because punycode relies on it to keep its arithmetic
      // in range.
      if (points.empty() || points.size() > 63) throw fail();
      // Mapping can leave plain ASCII, as when full-width letters become ordinary ones; such a
      // label takes no "xn--" prefix.
      bool still_ascii = std::all_of(points.begin(), points.end(), [](char32_t c) { return c < 0x80; });
      encoded = still_ascii ? folded : "xn--" + punycode(points);
    }
    // Tested on the encoded form, since the prefix and the added digits count towards the 63
    // characters.
    if (encoded.empty() || encoded.size() > 63) throw fail();
    if (!out.empty()) out += '.';
    out += encoded;
  }
  return out;
}

CheckedTarget check_url_target(std::string_view url, const Resolver& resolve, const OwnAddresses& own_addresses) {
  UrlParts parts = split_url(url);
  NetLocation location = parse_netloc(parts.netloc);
  CheckedTarget target;
  // A port written in the URL wins; otherwise https gives 443 and any other scheme 80.
  target.port = location.port ? *location.port : parts.scheme == "https" ? 443 : 80;
  if (location.host.empty()) throw UrlError("No hostname in URL: " + std::string(url), UrlFailure::kNoHost);
  target.lookup_host = location.ipv6_literal ? location.host : encode_host_for_lookup(location.host);
  target.addresses = resolve(target.lookup_host, target.port);
  if (target.addresses.empty()) throw UrlError("Cannot resolve hostname: " + location.host, UrlFailure::kUnresolvable);
  // Read at every check: addresses come and go with interfaces (a VPN, a container's bridge), and
  // a service listening on all interfaces answers on each of them as it does on loopback.
  std::vector<IpAddress> own = own_addresses();
  // Both sides are unmapped, so an own IPv4 address is recognised when the resolver returns it in
  // mapped form.
  for (IpAddress& ip : own) ip = unmapped(ip);
  // One refused address refuses the whole URL, even when the others would pass, because the caller
  // may connect to any address in the list.
  for (const IpAddress& ip : target.addresses) {
    const IpAddress plain = unmapped(ip);
    if (blocked_network_of(ip) != nullptr || std::find(own.begin(), own.end(), plain) != own.end()) {
      throw UrlError("URL resolves to blocked address: " + plain.to_string(), UrlFailure::kBlockedTarget);
    }
  }
  return target;
}

// Compares the address as it stands, without unmapping, so it must come in the form in which the
// resolver returned it.
bool CheckedTarget::allows(const IpAddress& address, int to_port) const {
  return to_port == port && std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

void _validate_url_target(std::string_view url) { check_url_target(url, system_resolve); }

}  // namespace wrenlet::acquisition
