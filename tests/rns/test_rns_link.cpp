// Two of our stacks joined by an in-process pipe: link set-up, requests and responses, resources
// in both directions (with hashmap updates at the base MTU), lost parts, time-outs, teardown.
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
  // The delivery thread uses this object's members, so it has to be joined before they are
  // destroyed.
  ~PipeEnd() override { close(); }
  const std::string& name() const override { return name_; }
  bool online() const override { return true; }
  std::size_t hw_mtu() const override { return 500; }
  // The filter runs on the sender's thread and outside the lock. A dropped packet vanishes without
  // an error, as it would on a lossy medium.
  void send(BytesView raw) override {
    if (drop && drop(raw)) return;
    std::lock_guard g(lock_);
    queue_.emplace_back(raw.begin(), raw.end());
    wake_.notify_all();
  }
  // The receiver is ignored because connect() already wires delivery straight to the peer's
  // Transport::inbound.
  void start(Receiver) override {}
  // The transport's stop leaves the pipe running so that its last packets still arrive.
  void stop() override {}
  // The flag is set under the lock so that the waiting thread can't miss it, but the join happens
  // after the lock is released, since the thread needs that lock to wake up. A second call finds
  // nothing to join, so TearDown and the destructor can both call it.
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
    // The thread keeps plain references to the peer and its interface, so both must outlive it
    // until close() has joined it.
    thread_ = std::thread([this, &peer_iface, &peer] {
      std::unique_lock g(lock_);
      while (true) {
        wake_.wait(g, [&] { return stopping_ || !queue_.empty(); });
        // Stopping wins over a queue that still holds packets: what is left there is discarded.
        if (stopping_) return;
        Bytes raw = std::move(queue_.front());
        queue_.pop_front();
        // Holding the lock through inbound() would block senders on this end until the peer had
        // finished with the packet.
        g.unlock();
        peer.inbound(std::move(raw), peer_iface);
        g.lock();
      }
    });
  }
  // Returns true for a packet to lose; while it is empty, everything passes.
  std::function<bool(BytesView)> drop;

 private:
  std::string name_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Bytes> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// Encodes a msgpack string in one of two forms: a one-byte header below 32 bytes, otherwise 0xdb
// and a big-endian 32-bit length. "GET" becomes a3 47 45 54; 5000 characters start with db 00 00
// 13 88.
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

// A linear congruential generator with a fixed seed, so each run gets the same text. It takes the
// upper bits because the low ones repeat after short periods. The first step gives x = 3554416254,
// x >> 16 = 54236, 54236 % 90 = 56, and '!' + 56 is 'Y'.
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
  // The order matters: pipes are joined before the transports start, and the request handler is in
  // place before the announce tells the client where to send. A failed path wait skips the test
  // body.
  void SetUp() override {
    TransportOptions o;
    o.job_interval = 20ms;
    o.per_hop_timeout = 1.0;
    client = std::make_unique<Transport>(o);
    server = std::make_unique<Transport>(o);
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
          // No value means no reply, which leaves the client's request to run into its own
          // time-out.
          if (silent) return std::nullopt;
          return packed_str(answer);
        },
        RequestPolicy::AllowAll);
    server->register_destination(dest);
    server->announce(*dest);
    ASSERT_TRUE(client->await_path(dest->hash(), 5s));
  }

  // Transports stop first, while the pipes can still carry their closing packets. The pipes must
  // then be joined by hand: members are destroyed in reverse order, so the transports would
  // otherwise go while delivery threads still referred to them.
  void TearDown() override {
    client->stop();
    server->stop();
    client_end->close();
    server_end->close();
  }

  // Builds the outgoing destination from the identity learned through the announce. The same name
  // parts as in SetUp are needed to arrive at the same destination hash.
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
    // Waits two seconds longer than the request's own time-out (10 s gives 12000 ms), so that the
    // receipt settles before the wait gives up.
    receipt->wait(std::chrono::milliseconds(static_cast<long>(timeout * 1000) + 2000));
    return receipt->response();
  }

  std::shared_ptr<PipeEnd> client_end = std::make_shared<PipeEnd>("client");
  std::shared_ptr<PipeEnd> server_end = std::make_shared<PipeEnd>("server");
  std::unique_ptr<Transport> client, server;
  std::optional<Identity> identity;
  std::shared_ptr<Destination> dest;
  // A plain string that the handler reads on another thread, so a test sets it before sending its
  // request. The counters below are atomic because they change while the test runs.
  std::string answer = "hi";
  std::atomic<bool> silent{false};
  std::atomic<int> requests{0};
  std::atomic<std::size_t> last_request_size{0};
};

}  // namespace

TEST_F(LinkTest, PathIdentityAndSmallRequest) {
  EXPECT_EQ(client->hops_to(dest->hash()), 1);
  EXPECT_EQ(client->recall(dest->hash())->hash(), identity->hash());
  auto link = open_link();
  // This is the pipe's hw_mtu().
  EXPECT_EQ(link->mtu(), 500u);
  EXPECT_GT(link->rtt(), 0);
  EXPECT_EQ(ask(*link, packed_str("GET")), packed_str("hi"));
  link->teardown();
  EXPECT_EQ(link->status(), LinkStatus::Closed);
  EXPECT_EQ(link->teardown_reason(), TeardownReason::InitiatorClosed);
  // A closed link hands out no receipt at all, rather than one that fails later.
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
  // The handler must see the request whole: 5000 characters plus the five-byte string header, 5005
  // bytes, far more than one link packet holds.
  EXPECT_EQ(last_request_size.load(), packed_str(big_request).size());
}

TEST_F(LinkTest, DataPastOneSegmentTravelsAsSeveralResources) {
  // Two segments of about 1 MiB each plus a short third; compressible, so each is a few parts.
  answer = std::string(2 * kResourceMaxEfficientSize + 1000, 'w');
  // A changing letter every 4096 bytes makes misplaced data show up in the comparison, which a run
  // of equal bytes would hide.
  for (std::size_t i = 0; i < answer.size(); i += 4096) answer[i] = static_cast<char>('a' + (i / 4096) % 26);
  auto link = open_link();
  auto response = ask(*link, packed_str("GET"), 30);
  ASSERT_TRUE(response);
  EXPECT_EQ(*response, packed_str(answer));
}

TEST_F(LinkTest, LostPartsAreRequestedAgain) {
  answer = noise(60000);
  std::atomic<int> seen{0};
  server_end->drop = [&](BytesView raw) {
    auto p = Packet::unpack(raw);
    // The counter moves on resource parts alone, so link set-up is untouched. It loses the 3rd,
    // 8th, 13th part and so on; parts sent again are counted too and may be lost once more.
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
  // The wait is much longer than the one-second time-out, so Failed comes from the request itself
  // and not from the wait running out.
  EXPECT_EQ(receipt->wait(5s), RequestStatus::Failed);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  // The request did reach the handler, so the failure is down to the missing answer.
  EXPECT_EQ(requests.load(), 1);
}

TEST_F(LinkTest, UnknownPathGetsNoAnswerAndPeerTeardownClosesTheLink) {
  auto link = open_link();
  auto receipt = link->request("/other", {}, 0.5);
  EXPECT_EQ(receipt->wait(3s), RequestStatus::Failed);
  EXPECT_EQ(requests.load(), 0);
  // Closing every server-side link tells the client.
  server->stop();
  // The close travels through the pipe's delivery thread, so the client learns of it some time
  // after stop() and has to be polled.
  auto until = std::chrono::steady_clock::now() + 3s;
  while (link->status() != LinkStatus::Closed && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(link->status(), LinkStatus::Closed);
  EXPECT_EQ(link->teardown_reason(), TeardownReason::DestinationClosed);
}

TEST_F(LinkTest, LinkRequestToSilentDestinationTimesOut) {
  // The client already has the path and identity from SetUp, and its link request still reaches
  // the server; just the replies are lost.
  server_end->drop = [](BytesView) { return true; };
  auto id = client->recall(dest->hash());
  auto out = std::make_shared<Destination>(*id, Direction::Out, DestinationType::Single, "wrenlet",
                                           std::vector<std::string>{"server"});
  auto link = Link::open(*client, out);
  // A wait that runs out reports the current state and leaves the link pending. The second wait
  // lasts until the link gives up by itself.
  EXPECT_EQ(link->wait_established(500ms), LinkStatus::Pending);
  EXPECT_EQ(link->wait_established(5s), LinkStatus::Closed);
  EXPECT_EQ(link->teardown_reason(), TeardownReason::Timeout);
}
