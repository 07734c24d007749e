#include "peers/mesh_client.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "rns/destination.h"
#include "rns/link.h"
#include "rns/request.h"
#include "rns/reticulum.h"
#include "rns/transport.h"

namespace wrenlet::peers {

namespace {

using namespace std::chrono_literals;

// Path and link waits: long enough for a few hops over slow interfaces, short enough that the
// owner, whose interface waits meanwhile, learns soon of an instance that is not on the mesh.
// Every wait ends as soon as its event happens; these are only the bounds.
constexpr auto kPathWait = 15s;
// A path request is one datagram, which a crowded network may lose or deliver to no one (an
// AutoInterface neighbour not yet in the peer table): it is sent again this often.
constexpr auto kPathRequestEvery = 2s;
constexpr auto kLinkWait = 15s;
constexpr auto kReceiptWait = 30s;

// The response map around the body: its own members are short, so a little room on top of the
// body's bound suffices.
constexpr std::size_t kMaxPackedResponse = MAX_SITE_LIST_BYTES + (64u << 10);
// A site's last_modified is only passed on; a longer one is left out.
constexpr std::size_t kMaxTimestampBytes = 64;

// Reads a site list from the JSON reader's events and keeps only what the checks downstream look
// at, each member within its bound. Values are counted and nesting followed as they come, so a
// list beyond a whole-list bound ends the reading there, and nothing of a site beyond a per-entry
// bound is kept past the value that broke it.
class SiteListReader {
 public:
  using json = nlohmann::json;

  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(json::number_integer_t v) { return scalar(v); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return scalar(v); }
  bool binary(json::binary_t&) { return scalar(nullptr); }  // never produced from JSON text
  bool string(json::string_t& v) { return count_value() && (skip_depth_ > 0 || text(v)); }
  bool key(json::string_t& k) {
    // Only the few member names read here matter; a longer key is none of them and is not copied.
    if (skip_depth_ == 0) key_ = k.size() <= 16 ? k : std::string();
    return true;
  }
  bool start_object(std::size_t) { return start(/*object=*/true); }
  bool start_array(std::size_t) { return start(/*object=*/false); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return fail("Remote returned invalid JSON");
  }

  // The list read; throws the failure that stopped the reading.
  json take() {
    if (bound_) throw ListBoundError(*bound_);
    if (error_) throw ConnectionError(*error_);
    if (!list_.is_object()) throw ConnectionError("Remote returned invalid JSON");
    return std::move(list_);
  }

 private:
  // Containers being built. Values in any other container are passed over.
  enum class Frame { kTop, kSites, kSite, kTags, kAllUrls };
  // Where the next value goes.
  enum class Slot { kRoot, kName, kSites, kAllUrls, kSiteEntry, kSiteMember, kTags, kTag, kAllUrl, kIgnored };

  Slot slot() const {
    if (frames_.empty()) return Slot::kRoot;
    switch (frames_.back()) {
      case Frame::kTop:
        if (key_ == "name") return Slot::kName;
        if (key_ == "sites") return Slot::kSites;
        if (key_ == "all_urls") return Slot::kAllUrls;
        return Slot::kIgnored;
      case Frame::kSites:
        return Slot::kSiteEntry;
      case Frame::kSite:
        if (key_ == "tags") return Slot::kTags;
        if (key_ == "url" || key_ == "title" || key_ == "note" || key_ == "last_modified") return Slot::kSiteMember;
        return Slot::kIgnored;
      case Frame::kTags:
        return Slot::kTag;
      case Frame::kAllUrls:
        return Slot::kAllUrl;
    }
    return Slot::kIgnored;
  }

  bool fail(std::string text) {
    if (!bound_ && !error_) error_ = std::move(text);
    return false;
  }
  bool refuse(std::string reason) {
    if (!bound_ && !error_) bound_ = std::move(reason);
    return false;
  }

  // Every value counts towards the whole-list bound, whether it is kept or not.
  bool count_value() {
    return ++values_ <= MAX_SITE_LIST_VALUES ||
           refuse("it holds more than " + std::to_string(MAX_SITE_LIST_VALUES) + " values");
  }
  // A site, usable or not, counts towards MAX_SITES.
  bool count_site() {
    return ++sites_seen_ <= MAX_SITES || refuse("it lists more than " + std::to_string(MAX_SITES) + " sites");
  }
  // The site being read is unusable: what was kept of it goes now, and nothing more is kept.
  void spoil_site() {
    site_bad_ = true;
    site_ = nullptr;
  }
  json& sites() { return list_["sites"]; }

  bool scalar(json value) {
    if (!count_value()) return false;
    if (skip_depth_ > 0) return true;
    switch (slot()) {
      case Slot::kRoot:
        return fail("Remote returned no site list");
      case Slot::kName:
        list_.erase("name");  // not text: as if missing
        return true;
      case Slot::kSites:
        if (!value.is_null()) return fail("Remote site list has no list of sites");
        list_.erase("sites");
        return true;
      case Slot::kAllUrls:
      case Slot::kAllUrl:
        return fail("Remote site list has a malformed all_urls");
      case Slot::kSiteEntry:
        if (!count_site()) return false;
        sites().push_back(nullptr);
        return true;
      case Slot::kSiteMember:
      case Slot::kTags:
        // Kept as sent: the site checks decide what a number or null there means.
        if (!site_bad_) site_[key_] = std::move(value);
        return true;
      case Slot::kTag:
        spoil_site();  // tags are texts
        return true;
      case Slot::kIgnored:
        return true;
    }
    return true;
  }

  bool text(json::string_t& v) {
    switch (slot()) {
      case Slot::kRoot:
        return fail("Remote returned no site list");
      case Slot::kName:
        if (v.size() <= MAX_TITLE_BYTES) list_["name"] = v;
        else list_.erase("name");
        return true;
      case Slot::kSites:
        return fail("Remote site list has no list of sites");
      case Slot::kAllUrls:
        return fail("Remote site list has a malformed all_urls");
      case Slot::kAllUrl:
        if (++urls_seen_ > MAX_SITES) return refuse("it lists more than " + std::to_string(MAX_SITES) + " addresses");
        // No site with a longer address is stored, so leaving it out deletes nothing kept.
        if (v.size() <= MAX_ADDRESS_BYTES) list_["all_urls"].push_back(v);
        return true;
      case Slot::kSiteEntry:
        if (!count_site()) return false;
        sites().push_back(nullptr);
        return true;
      case Slot::kSiteMember: {
        if (site_bad_) return true;
        if (key_ == "last_modified") {
          if (v.size() <= kMaxTimestampBytes) site_[key_] = v;
          return true;
        }
        std::size_t bound = key_ == "url" ? MAX_ADDRESS_BYTES : key_ == "title" ? MAX_TITLE_BYTES : MAX_NOTE_BYTES;
        if (v.size() > bound) spoil_site();
        else site_[key_] = v;
        return true;
      }
      case Slot::kTags:
        if (!site_bad_) spoil_site();  // tags must be a list
        return true;
      case Slot::kTag: {
        if (site_bad_) return true;
        json& tags = site_["tags"];
        if (tags.size() >= MAX_TAGS_PER_SITE || v.size() > MAX_TAG_BYTES) spoil_site();
        else tags.push_back(v);
        return true;
      }
      case Slot::kIgnored:
        return true;
    }
    return true;
  }

  bool start(bool object) {
    if (!count_value()) return false;
    if (++depth_ > MAX_SITE_LIST_DEPTH)
      return refuse("it is nested more than " + std::to_string(MAX_SITE_LIST_DEPTH) + " levels deep");
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    switch (slot()) {
      case Slot::kRoot:
        if (!object) return fail("Remote returned no site list");
        frames_.push_back(Frame::kTop);
        list_ = json::object();
        return true;
      case Slot::kSites:
        if (object) return fail("Remote site list has no list of sites");
        frames_.push_back(Frame::kSites);
        sites() = json::array();
        return true;
      case Slot::kAllUrls:
        if (object) return fail("Remote site list has a malformed all_urls");
        frames_.push_back(Frame::kAllUrls);
        list_["all_urls"] = json::array();
        return true;
      case Slot::kAllUrl:
        return fail("Remote site list has a malformed all_urls");
      case Slot::kSiteEntry:
        if (!count_site()) return false;
        if (!object) break;  // an unusable entry, recorded as null once passed over
        frames_.push_back(Frame::kSite);
        site_ = json::object();
        site_bad_ = false;
        return true;
      case Slot::kTags:
        if (object || site_bad_) {
          spoil_site();
          break;
        }
        frames_.push_back(Frame::kTags);
        site_["tags"] = json::array();
        return true;
      case Slot::kSiteMember:
        if (key_ != "last_modified") spoil_site();
        break;
      case Slot::kTag:
        spoil_site();
        break;
      case Slot::kName:
        list_.erase("name");
        break;
      case Slot::kIgnored:
        break;
    }
    skip_depth_ = 1;
    return true;
  }

  bool end() {
    --depth_;
    if (skip_depth_ > 0) {
      // A container passed over in place of a site is an unusable entry.
      if (--skip_depth_ == 0 && frames_.back() == Frame::kSites) sites().push_back(nullptr);
      return true;
    }
    Frame closed = frames_.back();
    frames_.pop_back();
    key_.clear();
    if (closed == Frame::kSite) {
      sites().push_back(site_bad_ ? json(nullptr) : std::move(site_));
      site_ = nullptr;
    }
    return true;
  }

  json list_;
  json site_;              // the site being read
  bool site_bad_ = false;  // it broke a per-entry bound, or a member is of the wrong kind
  std::vector<Frame> frames_;
  std::string key_;        // the last key read in the top object or a site; "" for a long one
  int depth_ = 0;
  int skip_depth_ = 0;     // nesting inside a container passed over; 0 outside
  std::size_t values_ = 0, sites_seen_ = 0, urls_seen_ = 0;
  std::optional<std::string> bound_, error_;
};

// The longest text any member may hold. A JSON text takes at most six bytes (a \u escape) for each
// byte it decodes to, so one written in more than six times as many bytes is beyond every bound.
constexpr std::size_t kLongestText = std::max({MAX_ADDRESS_BYTES, MAX_TITLE_BYTES, MAX_NOTE_BYTES, MAX_TAG_BYTES});
constexpr std::size_t kLongestWrittenText = 6 * kLongestText;

// Where each text of a JSON document written in more than kLongestWrittenText bytes lies: from
// just after its opening quote to its closing one.
using Span = std::pair<std::size_t, std::size_t>;
std::vector<Span> overlong_texts(std::string_view json_text) {
  std::vector<Span> found;
  bool in_text = false, escaped = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    char c = json_text[i];
    if (!in_text) {
      if (c == '"') {
        in_text = true;
        start = i + 1;
      }
    } else if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_text = false;
      if (i - start > kLongestWrittenText) found.emplace_back(start, i);
    }
  }
  return found;
}

// Reads a JSON document as if each overlong text in it held kLongestText + 1 letters: still beyond
// every bound, so it counts as the overlong text it stands for, while the JSON reader, which
// gathers each text whole before handing it on, never holds more than that of it.
class ShortenedJson {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ShortenedJson(std::string_view json_text, const std::vector<Span>& overlong, std::size_t pos)
      : text_(json_text), overlong_(&overlong), pos_(pos) {}

  reference operator*() const { return filler_left_ > 0 ? kFiller : text_[pos_]; }
  ShortenedJson& operator++() {
    if (filler_left_ > 0) {
      --filler_left_;  // pos_ already waits at the closing quote
      return *this;
    }
    ++pos_;
    if (next_ < overlong_->size() && pos_ == (*overlong_)[next_].first) {
      filler_left_ = kLongestText + 1;
      pos_ = (*overlong_)[next_++].second;
    }
    return *this;
  }
  ShortenedJson operator++(int) {
    ShortenedJson before = *this;
    ++*this;
    return before;
  }
  bool operator==(const ShortenedJson& other) const { return pos_ == other.pos_ && filler_left_ == other.filler_left_; }
  bool operator!=(const ShortenedJson& other) const { return !(*this == other); }

 private:
  static constexpr char kFiller = 'x';
  std::string_view text_;
  const std::vector<Span>* overlong_;
  std::size_t pos_;
  std::size_t next_ = 0;         // the next overlong text
  std::size_t filler_left_ = 0;  // letters still to give in place of the current one
};

// The integer a packed msgpack value holds; nothing for other types.
std::optional<long long> msgpack_integer(rns::BytesView v) {
  if (v.empty()) return std::nullopt;
  std::uint8_t t = v[0];
  bool integer = t <= 0x7f || t >= 0xe0 || (t >= 0xcc && t <= 0xd3);
  if (!integer) return std::nullopt;
  return static_cast<long long>(rns::msgpack_number(v));
}

// Whether a packed msgpack value is a str (not a bin).
bool is_msgpack_str(rns::BytesView v) {
  return !v.empty() && ((v[0] & 0xe0) == 0xa0 || v[0] == 0xd9 || v[0] == 0xda || v[0] == 0xdb);
}

// Whether a packed headers map holds SHARING_HEADER with FRIENDS_ONLY. Headers of any other shape
// say nothing: an answer is read as it was before the header existed.
bool says_friends_only(rns::BytesView headers) {
  try {
    for (const auto& [key, value] : rns::msgpack_map_entries(headers)) {
      if (!is_msgpack_str(key) || !is_msgpack_str(value)) continue;
      rns::BytesView k = rns::msgpack_bytes_view(key), v = rns::msgpack_bytes_view(value);
      if (std::string_view(reinterpret_cast<const char*>(k.data()), k.size()) == SHARING_HEADER &&
          std::string_view(reinterpret_cast<const char*>(v.data()), v.size()) == FRIENDS_ONLY)
        return true;
    }
  } catch (const std::exception&) {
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

// The instance's identity for fetches: set at start-up, read by every fetch.
std::mutex mesh_identity_lock;
std::optional<rns::Identity> mesh_identity;

std::optional<rns::Identity> current_mesh_identity() {
  std::lock_guard g(mesh_identity_lock);
  return mesh_identity;
}

}  // namespace

void set_mesh_identity(const rns::Identity& identity) {
  std::lock_guard g(mesh_identity_lock);
  mesh_identity = identity;
}

SharingDisabledError::SharingDisabledError() : FetchError("That instance has sharing disabled.") {}

FriendsOnlyError::FriendsOnlyError()
    : SharingDisabledError("That instance shares with friends only; your request was sent.") {}

ListBoundError::ListBoundError(std::string reason)
    : ConnectionError("Remote site list refused: " + reason), reason_(std::move(reason)) {}

nlohmann::json parse_site_list(std::string_view body) {
  if (body.size() > MAX_SITE_LIST_BYTES)
    throw ListBoundError("it is larger than " + std::to_string(MAX_SITE_LIST_BYTES >> 20) + " MiB");
  SiteListReader reader;
  const std::vector<Span> overlong = overlong_texts(body);
  if (overlong.empty()) {
    nlohmann::json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json, /*strict=*/true);
  } else {
    nlohmann::json::sax_parse(ShortenedJson(body, overlong, 0), ShortenedJson(body, overlong, body.size()), &reader,
                              nlohmann::json::input_format_t::json, /*strict=*/true);
  }
  return reader.take();
}

nlohmann::json read_site_list_response(rns::BytesView packed_response) {
  // The map is read in place: its body may be tens of megabytes, and goes to the list's reader
  // without a copy.
  std::optional<long long> status;
  std::optional<rns::BytesView> body;
  bool friends_only = false;
  bool valid = false;
  try {
    if (packed_response.size() > kMaxPackedResponse) throw std::length_error("response too large");
    for (const auto& [key, value] : rns::msgpack_map_entries(packed_response)) {
      if (!is_msgpack_str(key)) throw std::invalid_argument("key not text");
      rns::BytesView name = rns::msgpack_bytes_view(key);
      std::string_view member(reinterpret_cast<const char*>(name.data()), name.size());
      // A member named twice counts with its last value.
      if (member == "status") status = msgpack_integer(value);
      if (member == "body") body = is_msgpack_str(value) ? std::optional(rns::msgpack_bytes_view(value)) : std::nullopt;
      if (member == "headers") friends_only = says_friends_only(value);
    }
    valid = true;
  } catch (const std::exception&) {
  }
  if (!valid || !status) throw ConnectionError("Remote returned an invalid response");
  if (*status == 403 && friends_only) throw FriendsOnlyError();
  if (*status == 403) throw SharingDisabledError();
  if (*status != 200) throw ConnectionError("Remote returned status " + std::to_string(*status));
  if (!body) throw ConnectionError("Remote returned invalid JSON");
  return parse_site_list(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
}

nlohmann::json fetch_remote_sites(const std::string& dest_hash_hex, const std::string& since, const std::string& name) {
  rns::Reticulum* stack = rns::Reticulum::get_instance();
  if (!stack) throw ConnectionError("Mesh stack is not running");
  return fetch_remote_sites(stack->transport(), dest_hash_hex, since, current_mesh_identity(), name);
}

nlohmann::json fetch_remote_sites(rns::Transport& transport, const std::string& dest_hash_hex,
                                  const std::string& since, const std::optional<rns::Identity>& identify_as,
                                  const std::string& name) {
  rns::Bytes hash;
  try {
    hash = rns::from_hex(dest_hash_hex);
  } catch (const std::invalid_argument&) {
  }
  if (hash.size() != rns::kTruncatedHashLength) throw ConnectionError("Invalid destination hash " + dest_hash_hex);

  if (!transport.has_path(hash)) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kPathWait;
    // Each round sends a path request and waits for the path, or for the time to send another.
    bool found = false;
    while (!found && Clock::now() < deadline) {
      auto round = std::min<Clock::duration>(kPathRequestEvery, deadline - Clock::now());
      found = transport.await_path(hash, std::chrono::ceil<std::chrono::milliseconds>(round));
    }
    if (!found) throw ConnectionError("Could not find path to " + dest_hash_hex);
  }

  std::optional<rns::Identity> identity = transport.recall(hash);
  if (!identity) throw ConnectionError("Could not recall identity for " + dest_hash_hex);
  auto destination = std::make_shared<rns::Destination>(*identity, rns::Direction::Out, rns::DestinationType::Single,
                                                        APP_NAME, std::vector<std::string>{ASPECT});

  LinkCloser closer{rns::Link::open(transport, destination)};
  rns::Link& link = *closer.link;
  if (link.wait_established(kLinkWait) != rns::LinkStatus::Active)
    throw ConnectionError("Could not establish link to " + dest_hash_hex);
  // Sent ahead of the request on the same link, so the peer knows the requester when it answers.
  if (identify_as) link.identify(*identify_as);

  nlohmann::ordered_json query = nlohmann::ordered_json::object();
  if (!since.empty()) query["since"] = {since};
  // A sharer with friends only shows the name beside the identity that asked.
  if (!name.empty() && identify_as) query[REQUESTER_NAME_FIELD] = {name};
  nlohmann::ordered_json request = {{"method", "GET"},
                                    {"path", SITE_LIST_PATH},
                                    {"query", std::move(query)},
                                    {"body", nlohmann::ordered_json::object()},
                                    {"gateway_host", ""}};
  std::vector<std::uint8_t> packed = nlohmann::ordered_json::to_msgpack(request);
  auto receipt = link.request(REQUEST_PATH, packed, REQUEST_TIMEOUT);
  if (!receipt) throw ConnectionError("Request failed or timed out");

  // Delivered only says that the request is in; the answer is still to come.
  receipt->wait(kReceiptWait);
  std::optional<rns::Bytes> packed_response = receipt->take_response();
  if (!packed_response) throw ConnectionError("Request failed or timed out");
  return read_site_list_response(*packed_response);
}

}  // namespace wrenlet::peers
