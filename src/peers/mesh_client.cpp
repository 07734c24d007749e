#include "peers/mesh_client.h"

#include <chrono>
#include <memory>
#include <thread>

#include "rns/destination.h"
#include "rns/link.h"
#include "rns/request.h"
#include "rns/reticulum.h"
#include "rns/transport.h"

namespace wrenlet::peers {

namespace {

using namespace std::chrono_literals;

constexpr const char* kAppName = "wrenlet";
constexpr const char* kAspect = "server";
constexpr const char* kRequestPath = "/wrenlet";

// Path and link waits: long enough for a few hops over slow interfaces, short enough that the
// owner, whose interface waits meanwhile, learns soon of an instance that is not on the mesh.
constexpr auto kPathCheck = 500ms;
constexpr int kPathChecks = 30;
// A path request is one datagram, which a crowded network may lose or deliver to no one (an
// AutoInterface neighbour not yet in the peer table): it is sent again every this many checks.
constexpr int kPathRequestEvery = 4;
constexpr auto kLinkCheck = 250ms;
constexpr int kLinkChecks = 60;
constexpr auto kReceiptCheck = 500ms;
constexpr int kReceiptChecks = 60;

// The response map around the body: its own members are short, so a little room on top of the
// body's bound suffices.
constexpr std::size_t kMaxPackedResponse = MAX_SITE_LIST_BYTES + (64u << 10);

// Whether JSON text nests its arrays and objects deeper than max_depth. Brackets inside
// strings do not count. Malformed text is left to the parser.
bool nests_deeper_than(const std::string& text, int max_depth) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Tears the link down when the fetch ends, whatever the outcome.
struct LinkCloser {
  std::shared_ptr<rns::Link> link;
  ~LinkCloser() {
    if (link) link->teardown();
  }
};

bool setting_up(rns::LinkStatus s) { return s == rns::LinkStatus::Pending || s == rns::LinkStatus::Handshake; }

}  // namespace

SharingDisabledError::SharingDisabledError() : FetchError("That instance has sharing disabled.") {}

nlohmann::json parse_site_list(const std::string& body) {
  if (body.size() > MAX_SITE_LIST_BYTES)
    throw ConnectionError("Remote site list larger than " + std::to_string(MAX_SITE_LIST_BYTES) + " bytes");
  if (nests_deeper_than(body, MAX_SITE_LIST_DEPTH)) throw ConnectionError("Remote site list nested too deeply");
  nlohmann::json list = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (list.is_discarded()) throw ConnectionError("Remote returned invalid JSON");
  if (!list.is_object()) throw ConnectionError("Remote returned no site list");
  for (const char* member : {"sites", "all_urls"}) {
    auto it = list.find(member);
    if (it != list.end() && it->is_array() && it->size() > MAX_SITES)
      throw ConnectionError("Remote site list has more than " + std::to_string(MAX_SITES) + " entries");
  }
  return list;
}

nlohmann::json read_site_list_response(rns::BytesView packed_response) {
  nlohmann::json response;
  try {
    if (packed_response.size() > kMaxPackedResponse) throw std::length_error("response too large");
    // Bounds nesting before the JSON library's recursive reader sees the bytes.
    if (rns::msgpack_skip(packed_response, 0) != packed_response.size())
      throw std::invalid_argument("trailing bytes");
    response = nlohmann::json::from_msgpack(packed_response, true, false);
  } catch (const std::exception&) {
    response = nlohmann::json::value_t::discarded;
  }
  auto status = response.is_object() ? response.find("status") : response.end();
  if (!response.is_object() || status == response.end() || !status->is_number_integer())
    throw ConnectionError("Remote returned an invalid response");
  long long code = status->get<long long>();
  if (code == 403) throw SharingDisabledError();
  if (code != 200) throw ConnectionError("Remote returned status " + std::to_string(code));
  auto body = response.find("body");
  if (body == response.end() || !body->is_string()) throw ConnectionError("Remote returned invalid JSON");
  return parse_site_list(body->get<std::string>());
}

nlohmann::json fetch_remote_sites(const std::string& dest_hash_hex, const std::string& since) {
  rns::Reticulum* stack = rns::Reticulum::get_instance();
  if (!stack) throw ConnectionError("Mesh stack is not running");
  return fetch_remote_sites(stack->transport(), dest_hash_hex, since);
}

nlohmann::json fetch_remote_sites(rns::Transport& transport, const std::string& dest_hash_hex,
                                  const std::string& since) {
  rns::Bytes hash;
  try {
    hash = rns::from_hex(dest_hash_hex);
  } catch (const std::invalid_argument&) {
  }
  if (hash.size() != rns::kTruncatedHashLength) throw ConnectionError("Invalid destination hash " + dest_hash_hex);

  if (!transport.has_path(hash)) {
    transport.request_path(hash);
    for (int i = 1; i <= kPathChecks && !transport.has_path(hash); ++i) {
      std::this_thread::sleep_for(kPathCheck);
      if (i % kPathRequestEvery == 0 && !transport.has_path(hash)) transport.request_path(hash);
    }
    if (!transport.has_path(hash)) throw ConnectionError("Could not find path to " + dest_hash_hex);
  }

  std::optional<rns::Identity> identity = transport.recall(hash);
  if (!identity) throw ConnectionError("Could not recall identity for " + dest_hash_hex);
  auto destination = std::make_shared<rns::Destination>(*identity, rns::Direction::Out, rns::DestinationType::Single,
                                                        kAppName, std::vector<std::string>{kAspect});

  LinkCloser closer{rns::Link::open(transport, destination)};
  rns::Link& link = *closer.link;
  for (int i = 0; i < kLinkChecks && setting_up(link.status()); ++i) std::this_thread::sleep_for(kLinkCheck);
  if (link.status() != rns::LinkStatus::Active) throw ConnectionError("Could not establish link to " + dest_hash_hex);

  nlohmann::ordered_json query = nlohmann::ordered_json::object();
  if (!since.empty()) query["since"] = {since};
  nlohmann::ordered_json request = {{"method", "GET"},
                                    {"path", "/api/sites"},
                                    {"query", std::move(query)},
                                    {"body", nlohmann::ordered_json::object()},
                                    {"gateway_host", ""}};
  std::vector<std::uint8_t> packed = nlohmann::ordered_json::to_msgpack(request);
  auto receipt = link.request(kRequestPath, packed, REQUEST_TIMEOUT);
  if (!receipt) throw ConnectionError("Request failed or timed out");

  // Delivered only says that the request is in; the answer is still to come.
  for (int i = 0; i < kReceiptChecks && !receipt->concluded(); ++i) std::this_thread::sleep_for(kReceiptCheck);
  std::optional<rns::Bytes> packed_response = receipt->response();
  if (receipt->status() != rns::RequestStatus::Ready || !packed_response)
    throw ConnectionError("Request failed or timed out");

  return read_site_list_response(*packed_response);
}

}  // namespace wrenlet::peers
