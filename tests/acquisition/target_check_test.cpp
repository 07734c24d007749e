// The target check: blocked networks, the machine's own addresses, IPv6 forms, several answers,
// failing lookups.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "acquisition/target_check.h"

namespace wrenlet::acquisition {
namespace {

// Tests with a fake resolver also fix the machine's own addresses, so that an address a test
// uses as public cannot happen to be on one of this machine's interfaces.
std::vector<IpAddress> no_own_addresses() { return {}; }

std::string refusal(std::string_view url, const Resolver& resolve, const OwnAddresses& own = no_own_addresses) {
  try {
    check_url_target(url, resolve, own);
  } catch (const UrlError& e) {
    return e.what();
  }
  return "allowed";
}

// A resolver answering every name with the given address texts, counting its calls.
struct FakeResolver {
  explicit FakeResolver(std::vector<std::string> a) : answers(std::move(a)) {}
  std::vector<std::string> answers;
  std::vector<std::string> hosts_asked;
  std::vector<int> ports_asked;

  Resolver fn() {
    return [this](const std::string& host, int port) {
      hosts_asked.push_back(host);
      ports_asked.push_back(port);
      std::vector<IpAddress> out;
      for (const std::string& text : answers) {
        IpAddress ip;
        EXPECT_TRUE(IpAddress::parse(text, ip)) << text;
        out.push_back(ip);
      }
      return out;
    };
  }
};

struct AddressCase {
  const char* address;
  const char* expected;  // "allowed" or the refusal message
};

class BlockedAddressTable : public ::testing::TestWithParam<AddressCase> {};

TEST_P(BlockedAddressTable, NameResolvingToAddress) {
  FakeResolver fake({GetParam().address});
  EXPECT_EQ(refusal("https://host.test/", fake.fn()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Networks, BlockedAddressTable,
    ::testing::Values(
        AddressCase{"127.0.0.1", "URL resolves to blocked address: 127.0.0.1"},
        AddressCase{"127.255.255.254", "URL resolves to blocked address: 127.255.255.254"},
        AddressCase{"10.20.30.40", "URL resolves to blocked address: 10.20.30.40"},
        AddressCase{"172.16.0.1", "URL resolves to blocked address: 172.16.0.1"},
        AddressCase{"172.31.255.255", "URL resolves to blocked address: 172.31.255.255"},
        AddressCase{"172.32.0.1", "allowed"},
        AddressCase{"172.15.255.255", "allowed"},
        AddressCase{"192.168.1.1", "URL resolves to blocked address: 192.168.1.1"},
        AddressCase{"192.169.0.1", "allowed"},
        AddressCase{"169.254.169.254", "URL resolves to blocked address: 169.254.169.254"},
        AddressCase{"0.0.0.0", "URL resolves to blocked address: 0.0.0.0"},
        AddressCase{"0.1.2.3", "URL resolves to blocked address: 0.1.2.3"},
        AddressCase{"11.0.0.1", "allowed"},
        AddressCase{"203.0.113.10", "allowed"},
        AddressCase{"::1", "URL resolves to blocked address: ::1"},
        AddressCase{"::", "URL resolves to blocked address: ::"},
        AddressCase{"::2", "allowed"},
        AddressCase{"fc00::1", "URL resolves to blocked address: fc00::1"},
        AddressCase{"FDFF:0:0::AB", "URL resolves to blocked address: fdff::ab"},
        AddressCase{"fbff::1", "allowed"},
        AddressCase{"fe80::1", "URL resolves to blocked address: fe80::1"},
        AddressCase{"febf:ffff::1", "URL resolves to blocked address: febf:ffff::1"},
        AddressCase{"fec0::1", "allowed"},
        AddressCase{"2001:db8:0:0:1:0:0:1", "allowed"},
        AddressCase{"::ffff:127.0.0.1", "URL resolves to blocked address: 127.0.0.1"},
        AddressCase{"::ffff:192.168.0.9", "URL resolves to blocked address: 192.168.0.9"},
        AddressCase{"::ffff:8.8.8.8", "allowed"}));

TEST(TargetCheck, AnyBlockedAnswerRefusesTheHost) {
  FakeResolver fake({"93.184.216.34", "2606:2800::1", "10.0.0.5", "127.0.0.1"});
  EXPECT_EQ(refusal("https://mixed.test/", fake.fn()), "URL resolves to blocked address: 10.0.0.5");
}

// A service listening on all interfaces answers on the machine's public or bridge addresses as
// it does on loopback; those addresses are refused with the same message, in either family.
TEST(TargetCheck, OwnAddressesAreRefusedLikeLoopback) {
  std::vector<std::string> own_texts = {"198.51.100.7", "2001:db8::7"};
  int lists_read = 0;
  OwnAddresses own = [&] {
    ++lists_read;
    std::vector<IpAddress> out;
    for (const std::string& text : own_texts) {
      IpAddress ip;
      EXPECT_TRUE(IpAddress::parse(text, ip)) << text;
      out.push_back(ip);
    }
    return out;
  };
  struct Case {
    std::vector<std::string> answers;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {{"198.51.100.7"}, "URL resolves to blocked address: 198.51.100.7"},
      {{"::ffff:198.51.100.7"}, "URL resolves to blocked address: 198.51.100.7"},
      {{"2001:DB8:0::7"}, "URL resolves to blocked address: 2001:db8::7"},
      {{"198.51.100.8", "2001:db8::7"}, "URL resolves to blocked address: 2001:db8::7"},
      {{"198.51.100.8"}, "allowed"},
      {{"2001:db8::8"}, "allowed"},
  };
  for (const Case& c : cases) {
    FakeResolver fake(c.answers);
    EXPECT_EQ(refusal("https://host.test/", fake.fn(), own), c.expected) << c.answers[0];
  }
  EXPECT_EQ(lists_read, static_cast<int>(cases.size()));

  // Read at every check: an address that an interface gains is refused from the next check on.
  FakeResolver fake({"198.51.100.9"});
  EXPECT_EQ(refusal("https://host.test/", fake.fn(), own), "allowed");
  own_texts.push_back("198.51.100.9");
  EXPECT_EQ(refusal("https://host.test/", fake.fn(), own), "URL resolves to blocked address: 198.51.100.9");
}

TEST(TargetCheck, EveryAddressOfThisMachineIsRefused) {
  std::vector<IpAddress> own = system_own_addresses();
  IpAddress loopback;
  ASSERT_TRUE(IpAddress::parse("127.0.0.1", loopback));
  EXPECT_NE(std::find(own.begin(), own.end(), loopback), own.end());
  for (const IpAddress& ip : own) {
    FakeResolver fake({ip.to_string()});
    EXPECT_EQ(refusal("https://host.test/", fake.fn(), system_own_addresses),
              "URL resolves to blocked address: " + ip.to_string());
  }
}

TEST(TargetCheck, LiteralsThroughTheSystemResolver) {
  // Address literals are answered by the resolver without any lookup leaving the machine.
  struct Case {
    const char* url;
    const char* expected;
  };
  for (const Case& c : {Case{"https://[::1]/", "URL resolves to blocked address: ::1"},
                        Case{"https://[::ffff:127.0.0.1]/", "URL resolves to blocked address: 127.0.0.1"},
                        Case{"https://[::]/", "URL resolves to blocked address: ::"},
                        Case{"http://127.0.0.1:8080/x", "URL resolves to blocked address: 127.0.0.1"},
                        Case{"https://192.168.0.1/", "URL resolves to blocked address: 192.168.0.1"},
                        Case{"https://localhost/", nullptr},
                        Case{"https://203.0.113.7/", "allowed"}}) {
    std::string got = refusal(c.url, system_resolve, system_own_addresses);
    if (c.expected) {
      EXPECT_EQ(got, c.expected) << c.url;
    } else {
      // The machine's own name: loopback in whichever family the system lists first.
      EXPECT_EQ(got.rfind("URL resolves to blocked address: ", 0), 0u) << got;
    }
  }
  EXPECT_THROW(_validate_url_target("https://[::1]:8080/"), UrlError);
  EXPECT_NO_THROW(_validate_url_target("https://203.0.113.7/"));
}

TEST(TargetCheck, AddressesWithoutHost) {
  FakeResolver fake({"203.0.113.1"});
  const std::string hash = "reticulum:0123456789abcdef0123456789abcdef";
  EXPECT_EQ(refusal(hash, fake.fn()), "No hostname in URL: " + hash);
  EXPECT_EQ(refusal("https:///path", fake.fn()), "No hostname in URL: https:///path");
  EXPECT_EQ(refusal("example.com/page", fake.fn()), "No hostname in URL: example.com/page");
  EXPECT_TRUE(fake.hosts_asked.empty());
}

TEST(TargetCheck, UnresolvableNamesAndUnencodableLabels) {
  FakeResolver nothing({});
  EXPECT_EQ(refusal("https://NoSuch.Test/", nothing.fn()), "Cannot resolve hostname: nosuch.test");
  ASSERT_EQ(nothing.hosts_asked.size(), 1u);

  for (std::string bad : {std::string("https://a..b/"), std::string("https://.a/"),
                          "https://" + std::string(64, 'x') + ".test/"}) {
    std::string got = refusal(bad, nothing.fn());
    EXPECT_NE(got.find("label empty or too long"), std::string::npos) << bad << ": " << got;
  }
  EXPECT_EQ(nothing.hosts_asked.size(), 1u);  // encoding fails before any lookup
}

TEST(TargetCheck, MalformedPortFailsBeforeTheHostIsLookedUp) {
  FakeResolver fake({"203.0.113.1"});
  EXPECT_THROW(check_url_target("https://e.test:http/", fake.fn()), UrlError);
  EXPECT_THROW(check_url_target("https://:99999/", fake.fn()), UrlError);
  EXPECT_TRUE(fake.hosts_asked.empty());
}

TEST(TargetCheck, AsksForTheRightHostAndPort) {
  FakeResolver fake({"203.0.113.1"});
  check_url_target("https://Site.Test/", fake.fn(), no_own_addresses);
  check_url_target("http://site.test/", fake.fn(), no_own_addresses);
  check_url_target("http://site.test:8080/", fake.fn(), no_own_addresses);
  check_url_target("https://b\xC3\xBC" "cher.example./", fake.fn(), no_own_addresses);
  CheckedTarget t = check_url_target("https://[2001:db8::5]:444/", fake.fn(), no_own_addresses);
  EXPECT_EQ(fake.hosts_asked, (std::vector<std::string>{"site.test", "site.test", "site.test",
                                                        "xn--bcher-kva.example", "2001:db8::5"}));
  EXPECT_EQ(fake.ports_asked, (std::vector<int>{443, 80, 8080, 443, 444}));
  EXPECT_EQ(t.port, 444);
  ASSERT_EQ(t.addresses.size(), 1u);
  EXPECT_EQ(t.addresses[0].to_string(), "203.0.113.1");
}

TEST(TargetCheck, ConnectionsAllowedOnlyToCheckedAddressAndPort) {
  FakeResolver fake({"203.0.113.1", "2001:db8::1"});
  CheckedTarget t = check_url_target("https://site.test/", fake.fn(), no_own_addresses);
  IpAddress v4, v6, other, mapped;
  ASSERT_TRUE(IpAddress::parse("203.0.113.1", v4));
  ASSERT_TRUE(IpAddress::parse("2001:db8::1", v6));
  ASSERT_TRUE(IpAddress::parse("127.0.0.1", other));
  ASSERT_TRUE(IpAddress::parse("::ffff:203.0.113.1", mapped));
  EXPECT_TRUE(t.allows(v4, 443));
  EXPECT_TRUE(t.allows(v6, 443));
  EXPECT_FALSE(t.allows(v4, 80));
  EXPECT_FALSE(t.allows(other, 443));
  EXPECT_FALSE(t.allows(mapped, 443));
}

}  // namespace
}  // namespace wrenlet::acquisition

namespace wrenlet::acquisition {
namespace {

// Lookups are waited for until a deadline; the ones still running are bounded in number, and once
// they end, lookups work again.
TEST(ResolveBefore, WaitsUntilTheDeadlineAndBoundsLookupsLeftRunning) {
  using namespace std::chrono_literals;
  const std::vector<IpAddress> answer = {IpAddress{AF_INET, {192, 0, 2, 1}}};
  const Resolver quick = [&answer](const std::string&, int) { return answer; };
  const Resolver failing = [](const std::string&, int) -> std::vector<IpAddress> { throw std::runtime_error("x"); };
  auto soon = [] { return std::chrono::steady_clock::now() + 100ms; };
  EXPECT_EQ(resolve_before(quick, "example.com", 443, soon()), answer);
  EXPECT_TRUE(resolve_before(failing, "example.com", 443, soon()).empty());

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished{0};
  const Resolver hanging = [released, &finished, &answer](const std::string&, int) {
    released.wait();
    ++finished;
    return answer;
  };
  for (int i = 0; i < kMaxUnansweredLookups; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(resolve_before(hanging, "silent.test", 443, soon()).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  EXPECT_TRUE(resolve_before(quick, "example.com", 443, soon()).empty()) << "too many lookups left running";
  release.set_value();
  while (finished < kMaxUnansweredLookups) std::this_thread::sleep_for(10ms);
  std::vector<IpAddress> again;
  for (int i = 0; i < 100 && again.empty(); ++i) {
    again = resolve_before(quick, "example.com", 443, soon());
    if (again.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(again, answer) << "lookups work again once the others have ended";
}

// An import's lookups: a host that did not resolve is not asked again, and lookups stop once
// several in a row went unanswered (took the whole timeout, or failed slowly); a timely answer
// between them resets the count, and a quick "no such name" is an answer.
TEST(LookupMemory, RemembersFailuresAndGivesUpOnASilentNameServer) {
  using namespace std::chrono_literals;
  IpAddress public_ip;
  ASSERT_TRUE(IpAddress::parse("93.184.216.34", public_ip));
  struct Case {
    // looked up in order: "slow..." take the timeout, "nx..." fail at once, "late..." fail slowly
    std::vector<std::string> hosts;
    bool given_up;
    std::vector<std::string> asked;  // the hosts the resolver saw
  };
  const std::vector<Case> cases = {
      {{"nx.test", "nx.test", "a.test"}, false, {"nx.test", "a.test"}},
      {{"slow1.test", "slow2.test", "slow3.test", "a.test", "nx.test"}, true,
       {"slow1.test", "slow2.test", "slow3.test"}},
      {{"slow1.test", "slow2.test", "a.test", "slow3.test", "slow4.test", "b.test"}, false,
       {"slow1.test", "slow2.test", "a.test", "slow3.test", "slow4.test", "b.test"}},
      {{"slow1.test", "slow1.test"}, false, {"slow1.test"}},
      {{"late1.test", "slow1.test", "late2.test", "a.test"}, true, {"late1.test", "slow1.test", "late2.test"}},
      {{"nx1.test", "nx2.test", "nx3.test", "nx4.test", "a.test"}, false,
       {"nx1.test", "nx2.test", "nx3.test", "nx4.test", "a.test"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    LookupMemory memory(
        [&](const std::string& host, int) -> std::vector<IpAddress> {
          asked.push_back(host);
          if (host.rfind("slow", 0) == 0) {
            std::this_thread::sleep_for(300ms);
            return {public_ip};  // too late to count
          }
          if (host.rfind("late", 0) == 0) std::this_thread::sleep_for(150ms);
          if (host.rfind("nx", 0) == 0 || host.rfind("late", 0) == 0) return {};
          return {public_ip};
        },
        250ms, 100ms);
    for (const auto& host : c.hosts) {
      const bool answered = !memory.resolve(host, 443).empty();
      const bool expected = host.rfind("slow", 0) != 0 && host.rfind("nx", 0) != 0 && host.rfind("late", 0) != 0 &&
                            std::find(c.asked.begin(), c.asked.end(), host) != c.asked.end();
      EXPECT_EQ(answered, expected) << host;
    }
    EXPECT_EQ(memory.given_up(), c.given_up) << c.hosts.size();
    EXPECT_EQ(asked, c.asked);
  }
}

}  // namespace
}  // namespace wrenlet::acquisition
