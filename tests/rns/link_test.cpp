// Two of our stacks joined by an in-process pipe: link set-up, requests and responses, resources
// in both directions (with hashmap updates at the base MTU), lost parts, time-outs, teardown; and
// what a hostile peer may make the other end decode and hold.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "rns/link.h"
#include "rns/request.h"
#include "rns/resource.h"
#include "rns/transport.h"

using namespace rns;
using namespace std::chrono_literals;

namespace {

// One end of a pipe: what it sends is delivered to the other end's receiver on a delivery
// thread, optionally dropping packets a filter picks.
class PipeEnd : public Interface {
 public:
  explicit PipeEnd(std::string name) : name_(std::move(name)) {}
  ~PipeEnd() override { close(); }
  const std::string& name() const override { return name_; }
  bool online() const override { return true; }
  std::size_t hw_mtu() const override { return 500; }
  void send(BytesView raw) override {
    if (drop && drop(raw)) return;
    std::lock_guard g(lock_);
    queue_.emplace_back(raw.begin(), raw.end());
    wake_.notify_all();
  }
  void start(Receiver) override {}
  // The transport's stop leaves the pipe running so that its last packets still arrive.
  void stop() override {}
  void close() {
    {
      std::lock_guard g(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Starts delivering to the peer's receiver.
  void connect(Interface& peer_iface, Transport& peer) {
    thread_ = std::thread([this, &peer_iface, &peer] {
      std::unique_lock g(lock_);
      while (true) {
        wake_.wait(g, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        Bytes raw = std::move(queue_.front());
        queue_.pop_front();
        g.unlock();
        peer.inbound(std::move(raw), peer_iface);
        g.lock();
      }
    });
  }
  std::function<bool(BytesView)> drop;

 private:
  std::string name_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Bytes> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

Bytes packed_str(const std::string& s) {
  Bytes out;
  if (s.size() < 32) out.push_back(static_cast<std::uint8_t>(0xa0 | s.size()));
  else {
    out = {0xdb, static_cast<std::uint8_t>(s.size() >> 24), static_cast<std::uint8_t>(s.size() >> 16),
           static_cast<std::uint8_t>(s.size() >> 8), static_cast<std::uint8_t>(s.size())};
  }
  append(out, to_bytes(s));
  return out;
}

std::string noise(std::size_t n) {
  std::string s(n, 'a');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>('!' + (x >> 16) % 90);
  }
  return s;
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TransportOptions o;
    o.job_interval = 20ms;
    o.per_hop_timeout = 1.0;
    o.keepalive_min = 0.3;
    o.stale_grace = 0.3;
    // Links between two transports in one process are as fast as links get; they compress
    // anyway, so that every test below also crosses bz2, unless a test sets its own choice.
    o.compress_below_rtt = 0;
    TransportOptions client_options = o, server_options = o;
    client_options.limits = client_limits;
    server_options.limits = server_limits;
    if (server_keepalive_min) server_options.keepalive_min = *server_keepalive_min;
    if (server_compression) {
      server_options.compress_level = server_compression->level;
      server_options.compress_min_size = server_compression->min_size;
      server_options.compress_below_rtt = server_compression->below_rtt;
    }
    client = std::make_unique<Transport>(client_options);
    server = std::make_unique<Transport>(server_options);
    client->add_interface(client_end);
    server->add_interface(server_end);
    client_end->connect(*server_end, *server);
    server_end->connect(*client_end, *client);
    client->start();
    server->start();

    identity = Identity::generate();
    dest = std::make_shared<Destination>(*identity, Direction::In, DestinationType::Single, "wrenlet",
                                         std::vector<std::string>{"server"});
    dest->register_request_handler(
        "/wrenlet",
        [this](const RequestContext& ctx) -> std::optional<Bytes> {
          requests++;
          last_request_size = ctx.data.size();
          {
            std::lock_guard g(seen_lock);
            last_requester = ctx.remote_identity ? ctx.remote_identity->hash() : Bytes{};
          }
          while (hold) std::this_thread::sleep_for(5ms);
          if (silent) return std::nullopt;
          if (!packed_answer.empty()) return packed_answer;
          return packed_str(answer);
        },
        RequestPolicy::AllowAll);
    dest->set_remote_identified_callback([this](const Bytes& link_id, const Identity& who) {
      std::lock_guard g(seen_lock);
      identified.emplace_back(link_id, who.hash());
    });
    server->register_destination(dest);
    server->announce(*dest);
    ASSERT_TRUE(client->await_path(dest->hash(), 5s));
  }

  void TearDown() override {
    hold = false;
    client->stop();
    server->stop();
    client_end->close();
    server_end->close();
  }

  std::shared_ptr<Link> open_link() {
    auto id = client->recall(dest->hash());
    EXPECT_TRUE(id);
    auto out = std::make_shared<Destination>(*id, Direction::Out, DestinationType::Single, "wrenlet",
                                             std::vector<std::string>{"server"});
    auto link = Link::open(*client, out);
    EXPECT_EQ(link->wait_established(5s), LinkStatus::Active);
    return link;
  }

  std::optional<Bytes> ask(Link& link, const Bytes& data, double timeout = 10) {
    auto receipt = link.request("/wrenlet", data, timeout);
    if (!receipt) return std::nullopt;
    receipt->wait(std::chrono::milliseconds(static_cast<long>(timeout * 1000) + 2000));
    return receipt->response();
  }

  std::shared_ptr<PipeEnd> client_end = std::make_shared<PipeEnd>("client");
  std::shared_ptr<PipeEnd> server_end = std::make_shared<PipeEnd>("server");
  std::unique_ptr<Transport> client, server;
  std::optional<Identity> identity;
  std::shared_ptr<Destination> dest;
  PeerLimits client_limits, server_limits;
  struct Compression {
    int level;
    std::size_t min_size;
    double below_rtt;
  };
  std::optional<Compression> server_compression;
  std::string answer = "hi";
  Bytes packed_answer;  // when set, sent instead of answer
  std::atomic<bool> silent{false};
  std::atomic<bool> hold{false};  // keeps the handler busy
  std::atomic<int> requests{0};
  std::atomic<std::size_t> last_request_size{0};
  std::optional<double> server_keepalive_min;  // when set, the server's own shortest interval
  std::mutex seen_lock;
  Bytes last_requester;  // the identity hash the handler last saw (empty: none)
  std::vector<std::pair<Bytes, Bytes>> identified;  // (link id, identity hash) per callback
};

}  // namespace

TEST_F(LinkTest, PathIdentityAndSmallRequest) {
  EXPECT_EQ(client->hops_to(dest->hash()), 1);
  EXPECT_EQ(client->recall(dest->hash())->hash(), identity->hash());
  auto link = open_link();
  EXPECT_EQ(link->mtu(), 500u);
  EXPECT_GT(link->rtt(), 0);
  EXPECT_EQ(ask(*link, packed_str("GET")), packed_str("hi"));
  link->teardown();
  EXPECT_EQ(link->status(), LinkStatus::Closed);
  EXPECT_EQ(link->teardown_reason(), TeardownReason::InitiatorClosed);
  EXPECT_FALSE(link->request("/wrenlet", {}, 1));
}

TEST_F(LinkTest, LargeResponseTravelsAsAResourceWithHashmapUpdates) {
  // At MTU 500 a part carries 464 bytes; 200 KB of noise needs several advertisement-sized
  // hashmap segments (74 map hashes each).
  answer = noise(200000);
  auto link = open_link();
  auto response = ask(*link, packed_str("GET"), 30);
  ASSERT_TRUE(response);
  EXPECT_EQ(*response, packed_str(answer));
}

TEST_F(LinkTest, CompressibleResponseAndLargeRequest) {
  answer = std::string(100000, 'w');
  auto link = open_link();
  std::string big_request = noise(5000);
  auto response = ask(*link, packed_str(big_request), 20);
  ASSERT_TRUE(response);
  EXPECT_EQ(*response, packed_str(answer));
  EXPECT_EQ(last_request_size.load(), packed_str(big_request).size());
}

// Whether the sender compresses: the advertised resource of a highly compressible answer is one
// part when compressed and a part per 464 bytes when not; either way the answer arrives whole.
struct CompressionCase {
  const char* name;
  int level;
  std::size_t min_size;
  double below_rtt;
  bool compressed;
};

class CompressionChoiceTest : public LinkTest, public ::testing::WithParamInterface<CompressionCase> {
 protected:
  CompressionChoiceTest() {
    server_compression = Compression{GetParam().level, GetParam().min_size, GetParam().below_rtt};
  }
};

TEST_P(CompressionChoiceTest, SenderCompressesOnlyWhereItPays) {
  const auto& c = GetParam();
  answer = std::string(100000, 'w');
  std::atomic<int> parts{0};
  server_end->drop = [&](BytesView raw) {
    auto p = Packet::unpack(raw);
    if (p && p->context == context::kResource) parts++;
    return false;
  };
  auto link = open_link();
  auto response = ask(*link, packed_str(answer.substr(0, 3)), 30);
  ASSERT_TRUE(response);
  EXPECT_EQ(*response, packed_str(answer));
  if (c.compressed) EXPECT_EQ(parts.load(), 1);
  else EXPECT_GE(parts.load(), 100000 / 464);
}

INSTANTIATE_TEST_SUITE_P(
    Choices, CompressionChoiceTest,
    ::testing::Values(
        // The in-process link's round trip is far under a second and over nothing.
        CompressionCase{"FastLinkSendsAsItIs", 9, 0, 1.0, false},
        CompressionCase{"SlowerLinkCompresses", 9, 0, 0, true},
        CompressionCase{"LevelOneCompresses", 1, 0, 0, true},
        CompressionCase{"LevelZeroNeverCompresses", 0, 0, 0, false},
        CompressionCase{"DataShorterThanTheMinimumGoesAsItIs", 9, 200000, 0, false},
        CompressionCase{"DataAtTheMinimumCompresses", 9, 100000, 0, true}),
    [](const ::testing::TestParamInfo<CompressionCase>& info) { return std::string(info.param.name); });

TEST_F(LinkTest, DataPastOneSegmentTravelsAsSeveralResources) {
  // Two segments of about 1 MiB each plus a short third; compressible, so each is a few parts.
  answer = std::string(2 * kResourceMaxEfficientSize + 1000, 'w');
  for (std::size_t i = 0; i < answer.size(); i += 4096) answer[i] = static_cast<char>('a' + (i / 4096) % 26);
  auto link = open_link();
  auto response = ask(*link, packed_str("GET"), 30);
  ASSERT_TRUE(response);
  EXPECT_EQ(*response, packed_str(answer));
}

TEST_F(LinkTest, LostPartsAreRequestedAgain) {
  answer = noise(20000);
  std::atomic<int> seen{0};
  server_end->drop = [&](BytesView raw) {
    auto p = Packet::unpack(raw);
    return p && p->context == context::kResource && (seen++ % 5 == 2);
  };
  auto link = open_link();
  auto response = ask(*link, packed_str("GET"), 60);
  ASSERT_TRUE(response);
  EXPECT_EQ(*response, packed_str(answer));
}

TEST_F(LinkTest, UnansweredRequestFailsAfterItsTimeOut) {
  silent = true;
  auto link = open_link();
  auto start = std::chrono::steady_clock::now();
  auto receipt = link->request("/wrenlet", packed_str("GET"), 1.0);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->wait(5s), RequestStatus::Failed);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(requests.load(), 1);
}

TEST_F(LinkTest, UnknownPathGetsNoAnswerAndPeerTeardownClosesTheLink) {
  auto link = open_link();
  auto receipt = link->request("/other", {}, 0.5);
  EXPECT_EQ(receipt->wait(3s), RequestStatus::Failed);
  EXPECT_EQ(requests.load(), 0);
  // Closing every server-side link tells the client.
  server->stop();
  auto until = std::chrono::steady_clock::now() + 3s;
  while (link->status() != LinkStatus::Closed && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(link->status(), LinkStatus::Closed);
  EXPECT_EQ(link->teardown_reason(), TeardownReason::DestinationClosed);
}

TEST_F(LinkTest, KeepalivesHoldAnIdleLinkAndSilenceClosesIt) {
  auto link = open_link();
  std::atomic<int> keepalives{0};
  server_end->drop = [&](BytesView raw) {
    auto p = Packet::unpack(raw);
    if (p && p->context == context::kKeepalive) keepalives++;
    return false;
  };
  // Idle for several keep-alive intervals: the answers keep it active. The interval grows
  // with the measured round trip (at least 0.3 s here), and a slow build measures a longer
  // one, so the wait is for the count rather than for a fixed time.
  auto idle_until = std::chrono::steady_clock::now() + 15s;
  while (keepalives.load() < 3 && std::chrono::steady_clock::now() < idle_until) {
    ASSERT_EQ(link->status(), LinkStatus::Active);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(link->status(), LinkStatus::Active);
  EXPECT_GE(keepalives.load(), 3);
  // The destination falls silent: stale after two intervals, closed after the grace.
  server_end->drop = [](BytesView) { return true; };
  auto until = std::chrono::steady_clock::now() + 15s;
  while (link->status() != LinkStatus::Closed && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(link->status(), LinkStatus::Closed);
  EXPECT_EQ(link->teardown_reason(), TeardownReason::Timeout);
}

class MismatchedKeepaliveTest : public LinkTest {
 protected:
  void SetUp() override {
    // The server reckons a ten times longer interval than the client, as it does when it
    // measured a longer round trip.
    server_keepalive_min = 3.0;
    LinkTest::SetUp();
  }
};

TEST_F(MismatchedKeepaliveTest, EveryKeepaliveRequestIsAnsweredAtOnce) {
  auto link = open_link();
  std::atomic<int> requests_sent{0}, answers{0};
  client_end->drop = [&](BytesView raw) {
    auto p = Packet::unpack(raw);
    if (p && p->context == context::kKeepalive && p->data == Bytes{0xFF}) requests_sent++;
    return false;
  };
  server_end->drop = [&](BytesView raw) {
    auto p = Packet::unpack(raw);
    if (p && p->context == context::kKeepalive && p->data == Bytes{0xFE}) answers++;
    return false;
  };
  // Idle for four of the client's intervals (0.3 s, longer when a slow build measures a
  // longer round trip); an answer held back to the server's own interval would fall behind.
  bool stayed_active = true;
  auto until = std::chrono::steady_clock::now() + 15s;
  while (requests_sent.load() < 4 && std::chrono::steady_clock::now() < until) {
    stayed_active = stayed_active && link->status() == LinkStatus::Active;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(stayed_active);
  EXPECT_GE(requests_sent.load(), 4);
  EXPECT_GE(answers.load(), requests_sent.load() - 1);  // the last may still be on its way
  EXPECT_EQ(ask(*link, packed_str("GET")), packed_str("hi"));
}

TEST_F(LinkTest, InitiatorTakesAKeepaliveAnswerAtAnyTime) {
  auto link = open_link();
  // The server's own traffic is lost; answers that no request asked for keep the link alive.
  server_end->drop = [](BytesView) { return true; };
  Packet answer;
  answer.destination_type = DestinationType::Link;
  answer.destination_hash = link->link_id();
  answer.context = context::kKeepalive;
  answer.data = Bytes{0xFE};
  bool stayed_active = true;
  auto until = std::chrono::steady_clock::now() + 1500ms;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    if (i % 17 == 0) client->inbound(answer.pack(), *client_end);  // every 170 ms, out of step with 0.3 s
    stayed_active = stayed_active && link->status() == LinkStatus::Active;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(stayed_active);
}

TEST_F(LinkTest, IdentifiedInitiatorIsKnownToHandlersAndTheCallback) {
  auto link = open_link();
  EXPECT_EQ(link->remote_identity()->hash(), identity->hash());  // the initiator knows its peer
  ASSERT_EQ(ask(*link, packed_str("GET")), packed_str("hi"));
  {
    std::lock_guard g(seen_lock);
    EXPECT_TRUE(last_requester.empty());
  }
  Identity me = Identity::generate();
  ASSERT_TRUE(link->identify(me));
  ASSERT_EQ(ask(*link, packed_str("GET")), packed_str("hi"));
  // A second identification on the same link changes nothing.
  ASSERT_TRUE(link->identify(Identity::generate()));
  ASSERT_EQ(ask(*link, packed_str("GET")), packed_str("hi"));
  std::lock_guard g(seen_lock);
  EXPECT_EQ(last_requester, me.hash());
  ASSERT_EQ(identified.size(), 1u);
  EXPECT_EQ(identified[0].first, link->link_id());
  EXPECT_EQ(identified[0].second, me.hash());
}

TEST_F(LinkTest, AllowListPolicyServesOnlyListedIdentities) {
  Identity friend_id = Identity::generate(), stranger = Identity::generate();
  dest->register_request_handler("/friends", [](const RequestContext&) -> std::optional<Bytes> { return packed_str("ok"); },
                                 RequestPolicy::AllowList, {friend_id.hash()});
  auto ask_friends = [](Link& link) -> std::optional<Bytes> {
    auto receipt = link.request("/friends", {}, 1);
    if (!receipt) return std::nullopt;
    receipt->wait(3s);
    return receipt->response();
  };
  auto anonymous = open_link();
  EXPECT_FALSE(ask_friends(*anonymous));
  auto strange = open_link();
  ASSERT_TRUE(strange->identify(stranger));
  EXPECT_FALSE(ask_friends(*strange));
  auto known = open_link();
  ASSERT_TRUE(known->identify(friend_id));
  EXPECT_EQ(ask_friends(*known), packed_str("ok"));
}

TEST_F(LinkTest, MalformedOrMisplacedIdentificationsAreIgnored) {
  auto link = open_link();
  Identity me = Identity::generate();
  Bytes genuine = Link::identification(me, link->link_id());
  Bytes extra = genuine;
  extra.push_back(0);
  Bytes flipped = genuine;
  flipped.back() ^= 1;
  Bytes bad_key = genuine;
  std::fill(bad_key.begin() + 32, bad_key.begin() + 64, 0xFF);  // no Ed25519 point
  struct Case {
    const char* what;
    Bytes payload;
  } cases[] = {
      {"empty", {}},
      {"short", Bytes(genuine.begin(), genuine.end() - 1)},
      {"one byte over", extra},
      {"signature for another link", Link::identification(me, Bytes(16, 0))},
      {"signature altered", flipped},
      {"invalid public key", bad_key},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(link->send(context::kLinkIdentify, c.payload)) << c.what;
    ASSERT_EQ(ask(*link, packed_str("GET")), packed_str("hi")) << c.what;
    std::lock_guard g(seen_lock);
    EXPECT_TRUE(last_requester.empty()) << c.what;
    EXPECT_TRUE(identified.empty()) << c.what;
  }
  // Not encrypted with the link's keys: the packet is dropped.
  Packet clear;
  clear.destination_type = DestinationType::Link;
  clear.destination_hash = link->link_id();
  clear.context = context::kLinkIdentify;
  clear.data = genuine;
  server->inbound(clear.pack(), *server_end);
  ASSERT_EQ(ask(*link, packed_str("GET")), packed_str("hi"));
  {
    std::lock_guard g(seen_lock);
    EXPECT_TRUE(last_requester.empty());
  }
  // An identification arriving at the initiator (from the responder's side) is not taken.
  {
    StackLock g(client->mutex());
    Packet reverse = clear;
    reverse.data = link->encrypt(genuine);
    client->inbound(reverse.pack(), *client_end);
  }
  EXPECT_EQ(link->remote_identity()->hash(), identity->hash());
  // The link still serves, and the genuine identification is taken after all that.
  ASSERT_TRUE(link->identify(me));
  ASSERT_EQ(ask(*link, packed_str("GET")), packed_str("hi"));
  std::lock_guard g(seen_lock);
  EXPECT_EQ(last_requester, me.hash());
}

TEST_F(LinkTest, OnlyAnActiveInitiatorIdentifies) {
  Identity me = Identity::generate();
  server_end->drop = [](BytesView) { return true; };
  auto id = client->recall(dest->hash());
  auto out = std::make_shared<Destination>(*id, Direction::Out, DestinationType::Single, "wrenlet",
                                           std::vector<std::string>{"server"});
  auto pending = Link::open(*client, out);
  EXPECT_FALSE(pending->identify(me));
  server_end->drop = nullptr;
  auto link = open_link();
  link->teardown();
  EXPECT_FALSE(link->identify(me));
}

TEST_F(LinkTest, LinkRequestToSilentDestinationTimesOut) {
  server_end->drop = [](BytesView) { return true; };
  auto id = client->recall(dest->hash());
  auto out = std::make_shared<Destination>(*id, Direction::Out, DestinationType::Single, "wrenlet",
                                           std::vector<std::string>{"server"});
  auto link = Link::open(*client, out);
  EXPECT_EQ(link->wait_established(500ms), LinkStatus::Pending);
  EXPECT_EQ(link->wait_established(5s), LinkStatus::Closed);
  EXPECT_EQ(link->teardown_reason(), TeardownReason::Timeout);
}

// ---- waits ----

// Waits that end on their event. Each is given far more time than its event takes, so one that
// slept through its wake-up would hang here instead of returning the status asked for.
TEST_F(LinkTest, WaitsEndOnTheEventTheyWaitFor) {
  constexpr auto kLong = std::chrono::minutes(5);
  // A path the server answers a path request for.
  auto quiet = std::make_shared<Destination>(*identity, Direction::In, DestinationType::Single, "wrenlet",
                                             std::vector<std::string>{"quiet"});
  server->register_destination(quiet);
  EXPECT_TRUE(client->await_path(quiet->hash(), kLong));

  auto out = std::make_shared<Destination>(*client->recall(dest->hash()), Direction::Out, DestinationType::Single,
                                           "wrenlet", std::vector<std::string>{"server"});
  auto link = Link::open(*client, out);
  ASSERT_EQ(link->wait_established(kLong), LinkStatus::Active);

  // An answer the handler gives only once released, while the client already waits.
  hold = true;
  auto receipt = link->request("/wrenlet", packed_str("GET"), 600);
  ASSERT_TRUE(receipt);
  std::thread release([this] {
    while (requests.load() == 0) std::this_thread::sleep_for(1ms);
    hold = false;
  });
  EXPECT_EQ(receipt->wait(kLong), RequestStatus::Ready);
  release.join();
  EXPECT_EQ(receipt->response(), packed_str("hi"));

  // A request that fails: the receipt's own time-out, then the link closed under a waiting one.
  silent = true;
  auto unanswered = link->request("/wrenlet", packed_str("GET"), 0.2);
  EXPECT_EQ(unanswered->wait(kLong), RequestStatus::Failed);
  silent = false;
  hold = true;
  auto cut_off = link->request("/wrenlet", packed_str("GET"), 600);
  std::thread closer([&] {
    while (requests.load() < 3) std::this_thread::sleep_for(1ms);
    link->teardown();
  });
  EXPECT_EQ(cut_off->wait(kLong), RequestStatus::Failed);
  closer.join();
}

TEST(TransportWaitTest, NoChangeIsSleptThrough) {
  // The change lands anywhere between a waiter's check and its sleep: the count read before the
  // check makes the sleep end at once.
  Transport transport;
  for (int round = 0; round < 2000; ++round) {
    std::atomic<bool> done{false};
    std::thread changer([&] {
      done = true;
      transport.notify_waiters();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    EXPECT_TRUE(transport.wait_until(deadline, [&] { return done.load(); }));
    changer.join();
  }
  // Without a change, the deadline ends the wait with the last check's answer.
  EXPECT_FALSE(transport.wait_until(std::chrono::steady_clock::now() + 20ms, [] { return false; }));
}

// ---- hostile peers ----

namespace {

// A request resource advertised by hand, as a hostile peer may: its data, whether it goes bz2
// compressed, and the sizes and counts it claims. Its parts follow the advertisement at once
// (all fit in the receiver's first window when the compressed stream is small).
struct RawResource {
  Bytes data;
  bool compress = true;
  std::optional<std::uint64_t> claimed_data_size, claimed_transfer_size;
  std::uint64_t total_segments = 1;
  bool send_parts = true;
};

void send_raw_resource(Link& link, const RawResource& r) {
  Bytes random = random_hash();
  random.resize(kResourceRandomHashSize);
  Bytes encrypted;
  {
    StackLock g(link.transport().mutex());  // the link's key is stack state
    encrypted = link.encrypt(concat(random, r.compress ? bz2_compress(r.data) : r.data));
  }
  const std::size_t sdu = link.mtu() - kHeaderMaxSize - kIfacMinSize;
  std::vector<Bytes> parts;
  for (std::size_t i = 0; i < encrypted.size(); i += sdu) parts.push_back(slice(encrypted, i, i + sdu));
  ResourceAdvertisement adv;
  adv.transfer_size = r.claimed_transfer_size.value_or(encrypted.size());
  adv.data_size = r.claimed_data_size.value_or(r.data.size());
  adv.parts = parts.size();
  adv.hash = full_hash(concat(r.data, random));
  adv.random_hash = random;
  adv.original_hash = adv.hash;
  adv.total_segments = r.total_segments;
  adv.request_id = truncated_hash(r.data);
  adv.flags = static_cast<std::uint8_t>(0x01 | (r.compress ? 0x02 : 0) | (r.total_segments > 1 ? 0x04 : 0) | 0x08);
  for (std::size_t i = 0; i < std::min(parts.size(), kHashmapMaxLen); ++i) {
    Bytes mh = full_hash(concat(parts[i], random));
    mh.resize(kMapHashLength);
    append(adv.hashmap, mh);
  }
  link.send(context::kResourceAdv, adv.pack());
  if (r.send_parts)
    for (auto& p : parts) link.send(context::kResource, p);
}

// [requested_at, path hash of "/wrenlet", data] with data an array of count empty strings: the
// shape of the request that once drove a node to gigabytes.
Bytes empty_string_bomb(std::size_t count) {
  Bytes data{0xdd, static_cast<std::uint8_t>(count >> 24), static_cast<std::uint8_t>(count >> 16),
             static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
  data.resize(data.size() + count, 0xa0);
  return encode_request(1700000000.0, truncated_hash(to_bytes("/wrenlet")), data);
}

class HostilePeerTest : public LinkTest {
 protected:
  void SetUp() override {
    server_limits.request = {8 * 1024, 256, 8};
    server_limits.waiting_requests_per_link = 3;
    server_limits.incoming_resources_per_link = 2;
    client_limits.response = {100000, 64, 8};
    client_limits.known_destinations = 3;
    LinkTest::SetUp();
    // What the server answers with: resource part requests and refusals.
    server_end->drop = [this](BytesView raw) {
      if (auto p = Packet::unpack(raw)) {
        if (p->context == context::kResourceReq) part_requests++;
        if (p->context == context::kResourceRcl) refusals++;
      }
      return false;
    };
  }

  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 3s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return done();
  }

  std::atomic<int> part_requests{0}, refusals{0};
};

}  // namespace

TEST_F(HostilePeerTest, OversizeRequestResourcesAreRefusedAndTheLinkGoesOnServing) {
  // The bomb compresses to a few hundred bytes, well inside the first window.
  const Bytes bomb = empty_string_bomb(2'000'000);
  struct Case {
    const char* what;
    RawResource resource;
    bool parts_asked;  // accepted on its word, refused once the data shows itself
  };
  const Case cases[] = {
      {"advertised data size over the bound", {bomb}, false},
      {"transfer size over what the bound can take", {empty_string_bomb(100), true, std::nullopt, 20000}, false},
      {"more segments than the bound allows", {empty_string_bomb(100), true, std::nullopt, std::nullopt, 5}, false},
      {"a small advertised size that the bz2 stream belies", {bomb, true, 200}, true},
      {"uncompressed data longer than advertised", {empty_string_bomb(1000), false, 200}, true},
  };
  auto link = open_link();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    part_requests = 0;
    refusals = 0;
    send_raw_resource(*link, c.resource);
    EXPECT_TRUE(eventually([&] { return refusals.load() == 1; }));
    EXPECT_EQ(part_requests.load() > 0, c.parts_asked);
    EXPECT_EQ(requests.load(), 0);
  }
  // Within the bound a request resource is served.
  Bytes fair = packed_str(noise(3000));
  EXPECT_EQ(ask(*link, fair), packed_str("hi"));
  EXPECT_EQ(last_request_size.load(), fair.size());
  EXPECT_EQ(link->status(), LinkStatus::Active);
}

TEST_F(HostilePeerTest, RequestsOverTheCountOrNestingBoundNeverReachTheHandler) {
  auto link = open_link();
  Bytes many{0xdc, 0x01, 0x2c};  // 300 nils: small on the wire, over 256 values
  many.resize(many.size() + 300, 0xc0);
  Bytes deep(10, 0x91);
  deep.push_back(0xc0);
  for (const Bytes& data : {many, deep}) {
    auto receipt = link->request("/wrenlet", data, 0.5);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->wait(3s), RequestStatus::Failed);
  }
  EXPECT_EQ(requests.load(), 0);
  EXPECT_EQ(ask(*link, packed_str("GET")), packed_str("hi"));
}

TEST_F(HostilePeerTest, ResourcesUnderWayOnOneLinkAreBounded) {
  auto link = open_link();
  // Advertised, never delivered: each holds a slot until it times out.
  for (int i = 0; i < 3; ++i) send_raw_resource(*link, {empty_string_bomb(100 + i), true, std::nullopt, std::nullopt, 1, false});
  EXPECT_TRUE(eventually([&] { return refusals.load() == 1; }));
  EXPECT_GE(part_requests.load(), 2);  // the first two are asked for (and asked again)
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(refusals.load(), 1);
}

TEST_F(HostilePeerTest, WaitingRequestsOnOneLinkAreBounded) {
  hold = true;
  auto link = open_link();
  std::vector<std::shared_ptr<RequestReceipt>> receipts;
  for (int i = 0; i < 6; ++i) receipts.push_back(link->request("/wrenlet", packed_str("GET " + std::to_string(i)), 2));
  std::this_thread::sleep_for(500ms);
  hold = false;
  int answered = 0;
  for (auto& r : receipts) answered += r->wait(3s) == RequestStatus::Ready;
  EXPECT_EQ(answered, 3);
  EXPECT_EQ(requests.load(), 3);
}

TEST_F(HostilePeerTest, ResponsesOverTheBoundFailTheRequestAtOnce) {
  auto link = open_link();
  Bytes many{0xdc, 0x00, 0x64};  // 100 nils: one packet, over 64 values
  many.resize(many.size() + 100, 0xc0);
  struct Case {
    const char* what;
    std::string answer;
    Bytes packed;
  };
  const Case cases[] = {
      {"a resource larger than the bound", noise(200000), {}},
      {"one packet with too many values", "", many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer = c.answer;
    packed_answer = c.packed;
    auto start = std::chrono::steady_clock::now();
    auto receipt = link->request("/wrenlet", packed_str("GET"), 20);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->wait(10s), RequestStatus::Failed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  answer = noise(50000);
  packed_answer.clear();
  EXPECT_EQ(ask(*link, packed_str("GET"), 20), packed_str(answer));
}

TEST_F(HostilePeerTest, AnnouncedDestinationsAreBoundedLongestUnheardFirst) {
  std::vector<Bytes> hashes;
  for (int i = 0; i < 4; ++i) {
    Destination d(Identity::generate(), Direction::In, DestinationType::Single, "wrenlet",
                  std::vector<std::string>{"server"});
    server->announce(d);
    hashes.push_back(d.hash());
    ASSERT_TRUE(eventually([&] { return client->has_path(d.hash()); }));
  }
  // The fixture's destination came first and is forgotten; the three latest stay.
  EXPECT_FALSE(client->recall(dest->hash()));
  EXPECT_FALSE(client->has_path(dest->hash()));
  EXPECT_FALSE(client->recall(hashes[0]));
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(client->recall(hashes[i]));
}

class OneInboundLinkTest : public LinkTest {
 protected:
  void SetUp() override {
    server_limits.inbound_links = 1;
    LinkTest::SetUp();
  }
};

TEST_F(OneInboundLinkTest, FurtherLinkRequestsGoUnanswered) {
  auto first = open_link();
  auto id = client->recall(dest->hash());
  auto out = std::make_shared<Destination>(*id, Direction::Out, DestinationType::Single, "wrenlet",
                                           std::vector<std::string>{"server"});
  auto second = Link::open(*client, out);
  EXPECT_EQ(second->wait_established(5s), LinkStatus::Closed);
  EXPECT_EQ(first->status(), LinkStatus::Active);
  EXPECT_EQ(ask(*first, packed_str("GET")), packed_str("hi"));
}
