// The AutoInterface's pieces that need no network: the group's multicast address and tokens as
// the reference derives them, the reading of discovery datagrams, the options, the peer table's
// time-out and reverse peering under a made-up clock, the duplicate window, and start-up when
// no device suits.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "rns/interfaces/auto_interface.h"
#include "rns/reticulum.h"

namespace rns {
namespace {

using namespace std::chrono_literals;
using Clock = AutoPeerTable::Clock;

in6_addr address(const char* text) {
  in6_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, &a), 1) << text;
  return a;
}

ConfigSection section(const std::string& body) {
  return *parse_config("[interfaces]\n  [[Auto]]\n    type = AutoInterface\n" + body)
              .section("interfaces")
              ->section("Auto");
}

TEST(AutoInterfaceWireTest, MulticastAddressesMatchTheReference) {
  // Addresses the reference stack derives for these settings.
  struct Case {
    const char* group;
    const char* options;
    const char* expected;
  } cases[] = {
      {"reticulum", "", "ff12:0:d70b:fb1c:16e4:5e39:485e:31e1"},
      {"reticulum", "discovery_scope = site\nmulticast_address_type = permanent\n",
       "ff05:0:d70b:fb1c:16e4:5e39:485e:31e1"},
      {"wrenlet home", "discovery_scope = Global\n", "ff1e:0:1334:bc31:5ac8:9610:803f:494d"},
      {"", "discovery_scope = organisation\nmulticast_address_type = anything\n",
       "ff18:0:c442:98fc:1c14:9afb:f4c8:996f"},
  };
  for (const auto& c : cases) {
    auto config = auto_interface_config(section(std::string("group_id = \"") + c.group + "\"\n" + c.options));
    EXPECT_EQ(multicast_discovery_address(config), c.expected) << c.group;
    in6_addr parsed{};
    EXPECT_EQ(::inet_pton(AF_INET6, c.expected, &parsed), 1);
  }
  EXPECT_EQ(to_hex(discovery_token("reticulum", "fe80::a:1")),
            "6f5869ac3a196457d30ce58182cdfb4de2979ba8b6cab4699b4bf853f91e43cc");
}

TEST(AutoInterfaceWireTest, DiscoveryDatagramsAreTakenOnlyFromTheAddressTheyName) {
  in6_addr peer = address("fe80::a:1");
  Bytes token = discovery_token("reticulum", "fe80::a:1");
  EXPECT_EQ(discovery_peer(token, peer, "reticulum"), "fe80::a:1");
  // The text hashed is the compressed form, whatever the datagram's address bytes look like.
  EXPECT_EQ(discovery_peer(token, address("fe80:0:0:0:0:0:a:1"), "reticulum"), "fe80::a:1");
  Bytes longer = token;
  longer.push_back(0x42);
  EXPECT_EQ(discovery_peer(longer, peer, "reticulum"), "fe80::a:1");

  EXPECT_FALSE(discovery_peer(token, address("fe80::a:2"), "reticulum"));  // replayed from elsewhere
  EXPECT_FALSE(discovery_peer(token, peer, "other group"));
  EXPECT_FALSE(discovery_peer(BytesView(token).first(31), peer, "reticulum"));
  EXPECT_FALSE(discovery_peer({}, peer, "reticulum"));
  Bytes flipped = token;
  flipped[31] ^= 1;
  EXPECT_FALSE(discovery_peer(flipped, peer, "reticulum"));
}

TEST(AutoInterfaceConfigTest, OptionsAndTheirErrors) {
  auto defaults = auto_interface_config(section(""));
  EXPECT_EQ(defaults.group_id, "reticulum");
  EXPECT_EQ(defaults.discovery_port, 29716);
  EXPECT_EQ(defaults.data_port, 42671);
  EXPECT_TRUE(defaults.devices.empty());

  auto set = auto_interface_config(section(
      "discovery_port = 30000\ndata_port = 30002\ndevices = eth0, wlan0 ,\nignored_devices = docker0\n"));
  EXPECT_EQ(set.discovery_port, 30000);
  EXPECT_EQ(set.data_port, 30002);
  EXPECT_EQ(set.devices, (std::vector<std::string>{"eth0", "wlan0"}));
  EXPECT_EQ(set.ignored_devices, (std::vector<std::string>{"docker0"}));

  for (const char* bad : {"discovery_scope = planet\n", "discovery_port = 0\n", "discovery_port = 65535\n",
                          "data_port = 70000\n", "data_port = 42x\n", "data_port = \n", "data_port = -5\n"})
    EXPECT_THROW(auto_interface_config(section(bad)), std::invalid_argument) << bad;
}

TEST(AutoPeerTableTest, PeersExpireAfterTheTimeoutAndAreFoundAgain) {
  AutoPeerTable table;
  Clock::time_point t0{};
  const auto timeout = 22s;
  EXPECT_TRUE(table.heard("fe80::1", "eth0", t0));
  EXPECT_FALSE(table.heard("fe80::1", "eth0", t0 + 5s));  // known: only its time moves
  EXPECT_TRUE(table.heard("fe80::2", "wlan0", t0 + 10s));

  EXPECT_TRUE(table.expire(t0 + 5s + timeout, timeout).empty());  // exactly the time-out: kept
  EXPECT_EQ(table.expire(t0 + 5s + timeout + 1ms, timeout), std::vector<std::string>{"fe80::1"});
  EXPECT_EQ(table.size(), 1u);

  // A packet keeps a known peer alive, but makes no peer of an address whose token was not heard.
  EXPECT_FALSE(table.spoke("fe80::2", t0 + 30s));
  EXPECT_TRUE(table.find("fe80::2")->spoke);
  EXPECT_FALSE(table.spoke("fe80::1", t0 + 30s));
  EXPECT_FALSE(table.find("fe80::1"));
  EXPECT_TRUE(table.expire(t0 + 30s + timeout, timeout).empty());
  EXPECT_EQ(table.expire(t0 + 60s, timeout), std::vector<std::string>{"fe80::2"});

  EXPECT_TRUE(table.heard("fe80::1", "eth0", t0 + 61s));  // back: a new peer again
  EXPECT_EQ(table.find("fe80::1")->device, "eth0");
}

TEST(AutoPeerTableTest, ReversePeeringIsDueOncePerIntervalAndDevicesTakeTheirPeers) {
  AutoPeerTable table;
  Clock::time_point t0{};
  const auto interval = 5200ms;
  table.heard("fe80::1", "eth0", t0);
  table.heard("fe80::2", "wlan0", t0 + 3s);
  EXPECT_TRUE(table.due_reverse(t0 + interval, interval).empty());
  using Due = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(table.due_reverse(t0 + interval + 1ms, interval), (Due{{"fe80::1", "eth0"}}));
  EXPECT_TRUE(table.due_reverse(t0 + interval + 2ms, interval).empty());
  EXPECT_EQ(table.due_reverse(t0 + 9s, interval), (Due{{"fe80::2", "wlan0"}}));

  table.drop_device("eth0");
  EXPECT_FALSE(table.find("fe80::1"));
  EXPECT_TRUE(table.find("fe80::2"));
}

std::string forged(std::size_t i) { return "fe80::f:" + std::to_string(i + 1); }

TEST(AutoPeerTableTest, AFloodOfForgedTokensNeverKeepsARealPeerOut) {
  AutoPeerTable table;
  Clock::time_point t0{};
  const std::size_t kForged = AutoPeerTable::kMaxPeers + 16;
  for (std::size_t i = 0; i < AutoPeerTable::kMaxPeers; ++i)
    EXPECT_TRUE(table.heard(forged(i), "eth0", t0 + static_cast<int>(i) * 1ms));
  // Full: the newcomer takes the place of the peer heard longest ago, whose address waits.
  EXPECT_TRUE(table.heard("fe80::1", "eth0", t0 + 1s));
  EXPECT_EQ(table.size(), AutoPeerTable::kMaxPeers);
  EXPECT_FALSE(table.find(forged(0)));
  EXPECT_TRUE(table.knows(forged(0)));
  EXPECT_TRUE(table.find(forged(1)));

  // Once the real peer has sent a packet, every address of the flood sending its token every
  // 12.5 ms for a minute (each is the newest heard, so each evicts one) leaves it in place.
  EXPECT_FALSE(table.spoke("fe80::1", t0 + 1100ms));
  auto t = t0 + 2s;
  for (int round = 0; round < 60; ++round) {
    for (std::size_t i = 0; i < kForged; ++i) table.heard(forged(i), "eth0", t += 12500us);
    table.heard("fe80::1", "eth0", t);
    table.expire(t, 22s);
    ASSERT_TRUE(table.find("fe80::1")) << round;
  }
  EXPECT_EQ(table.size(), AutoPeerTable::kMaxPeers);
  EXPECT_LE(table.waiting(), kForged);

  // A peer dropped by the flood before it said anything is taken back by its first packet, in
  // place of a token-only peer.
  std::string dropped;
  for (std::size_t i = 0; i < kForged && dropped.empty(); ++i)
    if (!table.find(forged(i))) dropped = forged(i);
  ASSERT_FALSE(dropped.empty());
  EXPECT_TRUE(table.spoke(dropped, t + 1ms));
  EXPECT_TRUE(table.find(dropped)->spoke);
  EXPECT_TRUE(table.find("fe80::1"));
  EXPECT_EQ(table.size(), AutoPeerTable::kMaxPeers);
}

TEST(AutoPeerTableTest, WhenEveryPeerHasSpokenANewcomerWaitsForItsFirstPacket) {
  AutoPeerTable table;
  Clock::time_point t0{};
  for (std::size_t i = 0; i < AutoPeerTable::kMaxPeers; ++i) {
    table.heard(forged(i), "eth0", t0);
    table.spoke(forged(i), t0 + 1s + static_cast<int>(i) * 1ms);  // forged(0) is the one heard longest ago
  }
  EXPECT_FALSE(table.heard("fe80::1", "wlan0", t0 + 2s));
  EXPECT_FALSE(table.find("fe80::1"));
  EXPECT_TRUE(table.knows("fe80::1"));
  EXPECT_FALSE(table.knows("fe80::2"));
  EXPECT_FALSE(table.spoke("fe80::2", t0 + 2s));  // no token: no peer
  EXPECT_FALSE(table.find("fe80::2"));

  EXPECT_TRUE(table.spoke("fe80::1", t0 + 3s));
  EXPECT_EQ(table.find("fe80::1")->device, "wlan0");
  EXPECT_FALSE(table.find(forged(0)));
  EXPECT_TRUE(table.find(forged(1)));
  EXPECT_EQ(table.size(), AutoPeerTable::kMaxPeers);

  // The waiting addresses are bounded too, the one heard longest ago forgotten first, and they
  // time out like peers.
  for (std::size_t i = 0; i < AutoPeerTable::kMaxWaiting + 10; ++i)
    table.heard("fe80::a:" + std::to_string(i), "eth0", t0 + 4s + static_cast<int>(i) * 1us);
  EXPECT_EQ(table.waiting(), AutoPeerTable::kMaxWaiting);
  EXPECT_FALSE(table.knows("fe80::a:0"));
  EXPECT_TRUE(table.knows("fe80::a:" + std::to_string(AutoPeerTable::kMaxWaiting + 9)));
  table.expire(t0 + 30s, 22s);
  EXPECT_EQ(table.waiting(), 0u);
  EXPECT_EQ(table.size(), 0u);
}

TEST(DuplicateFilterTest, SameDatagramWithinTheWindowPassesOnce) {
  DuplicateFilter filter;
  Clock::time_point t0{};
  Bytes a{1, 2, 3}, b{1, 2, 4};
  EXPECT_FALSE(filter.seen(a, t0));
  EXPECT_TRUE(filter.seen(a, t0 + 749ms));
  EXPECT_FALSE(filter.seen(b, t0 + 100ms));
  EXPECT_FALSE(filter.seen(a, t0 + 750ms));  // the window has passed: a new packet
  EXPECT_TRUE(filter.seen(a, t0 + 800ms));

  // Only the last 48 are remembered.
  DuplicateFilter ring;
  for (std::uint8_t i = 0; i < DuplicateFilter::kEntries + 1; ++i) EXPECT_FALSE(ring.seen(Bytes{i}, t0));
  EXPECT_FALSE(ring.seen(Bytes{0}, t0));
  EXPECT_TRUE(ring.seen(Bytes{DuplicateFilter::kEntries}, t0));
}

class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("rns-auto-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::vector<std::string> start_with(const std::string& interfaces) {
    std::ofstream(dir_ / "config") << "[reticulum]\n  share_instance = No\n[interfaces]\n" << interfaces;
    std::vector<std::string> lines;
    ReticulumOptions o;
    o.config_dir = dir_;
    o.log = [&](const std::string& l) { lines.push_back(l); };
    auto t0 = std::chrono::steady_clock::now();
    Reticulum r(o);
    started_in_ = std::chrono::steady_clock::now() - t0;
    interfaces_ = r.interfaces().size();
    return lines;
  }
  std::filesystem::path dir_;
  std::size_t interfaces_ = 0;
  std::chrono::steady_clock::duration started_in_{};
};

// No device on any machine has this name, so nothing is ever sent.
TEST_F(ConfigDir, NoSuitableDeviceIsOneLineAndTheStackRuns) {
  auto lines = start_with("  [[Default Interface]]\n    type = AutoInterface\n    enabled = Yes\n"
                          "    devices = wrenlet-none0\n");
  EXPECT_EQ(lines, std::vector<std::string>{
                       "[Reticulum] AutoInterface \"Default Interface\" found no suitable network device (up, "
                       "multicast-capable, with an IPv6 link-local address); it provides no connectivity until one "
                       "appears"});
  EXPECT_EQ(interfaces_, 1u);
  // With no device there is nothing to wait for: no peering period.
  EXPECT_LT(started_in_, std::chrono::milliseconds(1000));
}

TEST_F(ConfigDir, BadOptionsSkipTheInterfaceWithTheReason) {
  auto lines = start_with("  [[Odd]]\n    type = AutoInterface\n    enabled = Yes\n    data_port = 99999\n"
                          "  [[Off]]\n    type = AutoInterface\n    enabled = no\n");
  EXPECT_EQ(lines, std::vector<std::string>{"[Reticulum] Interface \"Odd\": data_port must be a port number from "
                                            "1 to 65535, not \"99999\"; skipped"});
  EXPECT_EQ(interfaces_, 0u);
}

}  // namespace
}  // namespace rns
