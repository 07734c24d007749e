// Test driver for the interoperability suite: runs our stack as a serving or a requesting peer,
// holds idle links, or converts identity files, so that the Python tests can pit it against the
// reference stack.
// Every result is one JSON line on standard output.
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "rns/destination.h"
#include "rns/link.h"
#include "rns/reticulum.h"

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The scan starts at argv[2] because argv[1] holds the mode. The first match wins, and an option
// that ends the command line without a value is not seen: "request --repeat" yields the default.
std::string arg(int argc, char** argv, const std::string& name, const std::string& def = "") {
  for (int i = 2; i + 1 < argc; ++i)
    if (argv[i] == "--" + name) return argv[i + 1];
  return def;
}

// std::endl flushes, so a test reading through a pipe gets each line as soon as it is written and
// can wait for one such as "ready".
void emit(const json& j) { std::cout << j.dump() << std::endl; }

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// An option left out, or given as empty text, leaves the library's default in place because its
// field is not touched. The link MTU is the exception: it is set to 0 when absent. Text that is no
// number throws here and ends up as the error line in main.
rns::ReticulumOptions options(int argc, char** argv) {
  rns::ReticulumOptions o;
  o.config_dir = arg(argc, argv, "config");
  o.transport.link_mtu = std::stoul(arg(argc, argv, "link-mtu", "0"));
  o.tcp.first_retry = std::chrono::milliseconds(200);
  if (auto h = arg(argc, argv, "holdback-ms"); !h.empty()) o.transport.response_holdback = std::chrono::milliseconds(std::stol(h));
  if (auto v = arg(argc, argv, "compress-level"); !v.empty()) o.transport.compress_level = std::stoi(v);
  if (auto v = arg(argc, argv, "compress-min-size"); !v.empty()) o.transport.compress_min_size = std::stoul(v);
  // The option is in milliseconds and the field in seconds: 50 becomes 0.05.
  if (auto v = arg(argc, argv, "compress-below-rtt-ms"); !v.empty()) o.transport.compress_below_rtt = std::stod(v) / 1000;
  if (auto v = arg(argc, argv, "keepalive-min"); !v.empty()) o.transport.keepalive_min = std::stod(v);
  if (auto v = arg(argc, argv, "keepalive-max"); !v.empty()) o.transport.keepalive_max = std::stod(v);
  if (auto v = arg(argc, argv, "stale-grace"); !v.empty()) o.transport.stale_grace = std::stod(v);
  o.log = [](const std::string& line) { emit({{"log", line}}); };
  return o;
}

// A text of n letters that bz2 cannot shrink much.
std::string filler(std::size_t n, unsigned seed) {
  // The generator's sequence is fixed by the C++ standard, so one seed and length give the same
  // text in each run. The letters run from '!' (33) to 'z' (33 + 89 = 122), all printable ASCII.
  std::mt19937 rng(seed);
  std::string s(n, 'a');
  for (auto& c : s) c = static_cast<char>('!' + rng() % 90);
  return s;
}

// Waits for the TCP interfaces to connect and, when peers is set, for every AutoInterface to
// find a peer; returns the AutoInterfaces' peer count.
std::size_t wait_interfaces(rns::Reticulum& r, bool peers) {
  std::size_t found = 0;
  for (auto& i : r.interfaces()) {
    // The interfaces are waited for one after another, so these limits add up. What the wait
    // returns is not looked at: a failure to connect shows up later, as a missing path.
    if (auto t = std::dynamic_pointer_cast<rns::TcpClientInterface>(i)) t->wait_online(std::chrono::seconds(10));
    if (auto a = std::dynamic_pointer_cast<rns::AutoInterface>(i)) {
      if (peers) a->wait_peer(std::chrono::seconds(10));
      found += a->peer_count();
    }
  }
  return found;
}

// The body for a sized request: the file "sites-<size>.json" in body_dir when there is one (a
// site list, served as JSON), else printable noise.
std::pair<std::string, std::string> sized_body(const std::string& body_dir, std::size_t size) {
  if (!body_dir.empty()) {
    // The size only picks the file by name here; the body is as long as the file is, which need
    // not be that number.
    std::ifstream in(body_dir + "/sites-" + std::to_string(size) + ".json", std::ios::binary);
    if (in) return {"application/json", std::string(std::istreambuf_iterator<char>(in), {})};
  }
  return {"text/plain", filler(size, 7)};
}

// The destination gets its handler before it is registered and announced, so a peer that learns of
// it can be answered. The stack lives as long as this function, which stays in the command loop
// until standard input closes; the tests stop the server that way.
int serve(int argc, char** argv) {
  rns::Reticulum r(options(argc, argv));
  auto identity_file = arg(argc, argv, "identity");
  rns::Identity id = identity_file.empty() ? rns::Identity::generate() : rns::Identity::from_file(identity_file);
  auto dest = std::make_shared<rns::Destination>(id, rns::Direction::In, rns::DestinationType::Single, "wrenlet",
                                                 std::vector<std::string>{"server"});
  bool silent = arg(argc, argv, "silent") == "1";
  std::string body_dir = arg(argc, argv, "body-dir");
  dest->register_request_handler(
      "/wrenlet",
      [silent, body_dir](const rns::RequestContext& ctx) -> std::optional<rns::Bytes> {
        // Returning no value leaves the request unanswered, which lets a test watch the requester
        // run into its timeout.
        if (silent) return std::nullopt;
        // Strict, but without exceptions: bytes that cannot be decoded give a discarded value, for
        // which is_object() is false, so neither the query nor the path is looked up in it.
        json data = json::from_msgpack(ctx.data, true, false);
        json resp = {{"status", 200}, {"content_type", "text/plain"}, {"headers", json::object()}};
        std::size_t size = 0;
        // Query values are lists of texts, and the first one counts: {"query": {"size": ["5000"]}}
        // asks for 5000. A size of 0 is treated like none and gets the small answer.
        if (data.is_object() && data.contains("query") && data["query"].contains("size"))
          size = std::stoul(data["query"]["size"][0].get<std::string>());
        if (size) {
          auto [type, body] = sized_body(body_dir, size);
          resp["content_type"] = type;
          resp["body"] = body;
        } else {
          resp["body"] = "small answer to " + (data.is_object() ? data.value("path", "") : "");
        }
        resp["echo"] = data;
        // Who asked, when the requester identified its link.
        resp["requester"] = ctx.remote_identity ? json(ctx.remote_identity->hexhash()) : json(nullptr);
        auto packed = json::to_msgpack(resp);
        return rns::Bytes(packed.begin(), packed.end());
      },
      rns::RequestPolicy::AllowAll);
  r.transport().register_destination(dest);
  wait_interfaces(r, false);
  // Comes after the wait above, so that the announce can go out over TCP interfaces that have
  // connected. With "--announce 0" nothing is announced until the test writes "announce" to
  // standard input, which is what a requester run with "--wait-announce 1" needs.
  if (arg(argc, argv, "announce", "1") == "1") r.transport().announce(*dest);
  emit({{"ready", dest->hexhash()}, {"identity", id.hexhash()}});
  std::string line;
  // One command per line; other lines are ignored without an answer.
  while (std::getline(std::cin, line)) {
    if (line == "announce") {
      r.transport().announce(*dest);
      emit({{"announced", true}});
    } else if (line == "peers") {
      json peers = json::array();
      for (auto& i : r.interfaces())
        if (auto a = std::dynamic_pointer_cast<rns::AutoInterface>(i)) peers.push_back(a->peer_addresses());
      emit({{"peers", peers}});
    }
  }
  return 0;
}

// Finds the path once, then opens a new link for each repeat, sends one request over it and closes
// it. A failure in any round prints only its error line, without the results of earlier rounds,
// and still returns 0: tests must read the output, not the exit code.
int request(int argc, char** argv) {
  auto t_start = Clock::now();
  rns::Reticulum r(options(argc, argv));
  std::size_t auto_peers = wait_interfaces(r, true);
  double peers_ms = ms_since(t_start);
  std::string hex = arg(argc, argv, "dest");
  double path_timeout = std::stod(arg(argc, argv, "path-timeout", "15"));
  double link_timeout = std::stod(arg(argc, argv, "link-timeout", "15"));
  double request_timeout = std::stod(arg(argc, argv, "request-timeout", "30"));
  int repeat = std::stoi(arg(argc, argv, "repeat", "1"));
  json data = json::parse(arg(argc, argv, "data", "null"));
  rns::Bytes hash;
  try {
    hash = rns::from_hex(hex);
    // A destination hash is 16 bytes, or 32 hex digits. The throw lands in the handler below, so a
    // wrong length and bad digits are reported alike.
    if (hash.size() != 16) throw std::invalid_argument("size");
  } catch (const std::exception&) {
    emit({{"error", "Invalid destination hash"}});
    return 0;
  }
  auto t0 = Clock::now();
  auto path_wait = std::chrono::milliseconds(static_cast<long>(path_timeout * 1000));
  bool found = false;
  if (arg(argc, argv, "wait-announce") == "1") {
    // Learns the path only from an announce the server sends of its own accord.
    emit({{"waiting", true}});
    // The assignment inside the condition keeps the last answer, so after the loop found tells a
    // learned path from a timeout.
    while (!(found = r.transport().has_path(hash)) && Clock::now() - t0 < path_wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } else {
    found = r.transport().await_path(hash, path_wait);
  }
  if (!found) {
    emit({{"error", "Could not find path to " + hex}, {"elapsed_ms", ms_since(t0)}});
    return 0;
  }
  double path_ms = ms_since(t0);
  std::shared_ptr<rns::Destination> dest;
  try {
    // The name parts must equal those serve() uses, since a destination hash is made from the
    // identity and the name.
    dest = r.outbound_destination(hash, "wrenlet", {"server"});
  } catch (const std::exception&) {
    emit({{"error", "Could not recall identity for " + hex}});
    return 0;
  }
  json results = json::array();
  for (int n = 0; n < repeat; ++n) {
    auto t1 = Clock::now();
    auto link = rns::Link::open(r.transport(), dest);
    if (link->wait_established(std::chrono::milliseconds(static_cast<long>(link_timeout * 1000))) !=
        rns::LinkStatus::Active) {
      link->teardown();
      emit({{"error", "Could not establish link to " + hex}, {"elapsed_ms", ms_since(t1)}});
      return 0;
    }
    double link_ms = ms_since(t1);
    // Identifying needs an active link and comes before the request, so the server's handler can
    // report the requester. It is done before t2, which keeps it out of request_ms.
    if (auto file = arg(argc, argv, "identity"); !file.empty()) link->identify(rns::Identity::from_file(file));
    auto t2 = Clock::now();
    auto packed = json::to_msgpack(data);
    auto receipt = link->request("/wrenlet", rns::Bytes(packed.begin(), packed.end()), request_timeout);
    // Waits half a second longer than the request's own timeout (30 s gives 30500 ms), so the
    // request can settle its status first. No receipt counts as a failure.
    auto status = receipt ? receipt->wait(std::chrono::milliseconds(static_cast<long>(request_timeout * 1000) + 500))
                          : rns::RequestStatus::Failed;
    double request_ms = ms_since(t2);
    auto response = receipt ? receipt->response() : std::nullopt;
    link->teardown();
    if (status != rns::RequestStatus::Ready || !response) {
      emit({{"error", "Request failed or timed out"}, {"elapsed_ms", request_ms}});
      return 0;
    }
    json resp = json::from_msgpack(*response, true, false);
    // A discarded value would be dumped as text that is not JSON and spoil the output line, so
    // null stands in for it.
    if (resp.is_discarded()) resp = nullptr;
    json item = {{"path_ms", path_ms}, {"link_ms", link_ms}, {"request_ms", request_ms}, {"mtu", link->mtu()}};
    if (resp.is_object() && resp.contains("body") && resp["body"].is_string()) {
      item["body_size"] = resp["body"].get<std::string>().size();
      // Uses the size stored just above, which must therefore be taken before the body is
      // replaced: 5000 bytes become "<5000 bytes>".
      if (resp["body"].get<std::string>().size() > 200) resp["body"] = "<" + std::to_string(item["body_size"].get<std::size_t>()) + " bytes>";
    }
    item["response"] = resp;
    results.push_back(item);
  }
  emit({{"results", results}, {"auto_peers", auto_peers}, {"peers_ms", peers_ms}});
  return 0;
}

// Opens --links links to --dest and keeps them idle for --seconds, then asks once on each: per
// link, the statuses seen meanwhile (sampled every 20 ms) and whether the request was answered.
int hold(int argc, char** argv) {
  rns::Reticulum r(options(argc, argv));
  wait_interfaces(r, false);
  std::string hex = arg(argc, argv, "dest");
  int count = std::stoi(arg(argc, argv, "links", "1"));
  auto idle = std::chrono::milliseconds(static_cast<long>(std::stod(arg(argc, argv, "seconds", "5")) * 1000));
  rns::Bytes hash = rns::from_hex(hex);
  if (!r.transport().await_path(hash, std::chrono::seconds(15))) {
    emit({{"error", "Could not find path to " + hex}});
    return 0;
  }
  auto dest = r.outbound_destination(hash, "wrenlet", {"server"});
  std::vector<std::shared_ptr<rns::Link>> links;
  for (int n = 0; n < count; ++n) {
    // Each link must be up before the next is opened, so the first ones have been idle for longer
    // than --seconds when the sampling ends.
    links.push_back(rns::Link::open(r.transport(), dest));
    if (links.back()->wait_established(std::chrono::seconds(15)) != rns::LinkStatus::Active) {
      emit({{"error", "Could not establish link to " + hex}});
      return 0;
    }
  }
  // A set per link: a status is listed once however long it lasted, in alphabetical order, and one
  // shorter than the sampling step can be missed.
  std::vector<std::set<std::string>> statuses(links.size());
  auto until = Clock::now() + idle;
  while (Clock::now() < until) {
    for (std::size_t i = 0; i < links.size(); ++i) {
      // Indexed by the numeric value of LinkStatus, so the names must keep the order of that enum,
      // and a status added there needs a name here.
      static const char* names[] = {"pending", "handshake", "active", "stale", "closed"};
      statuses[i].insert(names[static_cast<int>(links[i]->status())]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  json report = json::array();
  for (std::size_t i = 0; i < links.size(); ++i) {
    auto packed = json::to_msgpack(json::parse(arg(argc, argv, "data", "null")));
    auto receipt = links[i]->request("/wrenlet", rns::Bytes(packed.begin(), packed.end()), 10);
    // A link that gives no receipt counts as unanswered instead of ending the run, so the report
    // covers all links.
    bool answered = receipt && receipt->wait(std::chrono::seconds(11)) == rns::RequestStatus::Ready;
    report.push_back({{"link_id", rns::to_hex(links[i]->link_id())},
                      {"rtt", links[i]->rtt()},
                      {"statuses", statuses[i]},
                      {"answered", answered}});
    links[i]->teardown();
  }
  emit({{"links", report}});
  return 0;
}

// With --write a new identity is made and saved, and --read is ignored; otherwise the file named
// by --read is loaded. The destination hash printed is the one serve() has with the same identity
// file, ready to be passed as --dest.
int identity(int argc, char** argv) {
  auto write = arg(argc, argv, "write");
  auto read = arg(argc, argv, "read");
  rns::Identity id = write.empty() ? rns::Identity::from_file(read) : rns::Identity::generate();
  if (!write.empty()) id.to_file(write);
  emit({{"identity_hash", id.hexhash()},
        {"public_key", rns::to_hex(id.public_key())},
        {"destination_hash", rns::to_hex(rns::destination_hash(id.hash(), "wrenlet", {"server"}))}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Without this, writing to a socket or pipe whose other end has closed would kill the process
  // instead of returning an error.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::cerr << "usage: rns_probe serve|request|hold|identity [--option value]...\n";
    return 2;
  }
  std::string mode = argv[1];
  // Exceptions the modes do not handle themselves become an error line and exit code 1. Code 2
  // means wrong usage; failures a mode reports itself exit with 0.
  try {
    if (mode == "serve") return serve(argc, argv);
    if (mode == "request") return request(argc, argv);
    if (mode == "identity") return identity(argc, argv);
    if (mode == "hold") return hold(argc, argv);
  } catch (const std::exception& e) {
    emit({{"error", std::string("exception: ") + e.what()}});
    return 1;
  }
  std::cerr << "unknown mode " << mode << "\n";
  return 2;
}
