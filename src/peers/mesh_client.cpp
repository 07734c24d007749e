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
#include "storage/tags.h"
#include "text/utf8.h"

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

// What the reader below keeps of a list, as a JSON object (name, sites, all_urls) with each site
// as sent (its members kept as JSON values for the checks downstream) or null when unusable.
class JsonListSink {
 public:
  using json = nlohmann::json;

  void start_list() { list_ = json::object(); }
  bool has_list() const { return list_.is_object(); }
  void set_name(json::string_t& v) { list_["name"] = v; }
  void drop_name() { list_.erase("name"); }
  void start_sites() { list_["sites"] = json::array(); }
  void drop_sites() { list_.erase("sites"); }
  void start_all_urls() { list_["all_urls"] = json::array(); }
  void add_url(json::string_t& v) { list_["all_urls"].push_back(v); }
  void unusable_site() { list_["sites"].push_back(nullptr); }

  void start_site() { site_ = json::object(); }
  // A member as sent; only called while the site is usable.
  void member(const std::string& key, json value) { site_[key] = std::move(value); }
  void member_text(const std::string& key, json::string_t& v) { site_[key] = v; }
  void start_tags() { site_["tags"] = json::array(); }
  std::size_t tag_count() const { return site_.at("tags").size(); }
  void add_tag(json::string_t& v) { site_["tags"].push_back(v); }
  void spoil_site() { site_ = nullptr; }
  void end_site(bool bad) {
    list_["sites"].push_back(bad ? json(nullptr) : std::move(site_));
    site_ = nullptr;
  }

  json take() { return std::move(list_); }

 private:
  json list_;
  json site_;  // the site being read
};

// What the reader below keeps of a list, checked as it is read: each site goes straight into its
// record, with the checks check_site_list makes of a list read as JSON, and unusable ones are only
// counted. A sync reads lists of thousands of sites this way without building the JSON tree and
// copying it once more into the records.
class CheckedListSink {
 public:
  using json = nlohmann::json;

  void start_list() {
    has_list_ = true;
    list_ = CheckedSiteList{};
  }
  bool has_list() const { return has_list_; }
  void set_name(json::string_t& v) { name_ = v; }
  void drop_name() { name_.reset(); }
  void start_sites() {
    list_.sites.clear();
    list_.skipped = 0;
  }
  void drop_sites() { start_sites(); }
  void start_all_urls() { list_.all_urls.emplace(); }
  void add_url(json::string_t& v) { list_.all_urls->push_back(text::repair_utf8(v)); }
  void unusable_site() { ++list_.skipped; }

  // The texts of the previous site are overwritten, not freed: their room serves the next one.
  void start_site() {
    site_.url.kind = site_.title.kind = site_.note.kind = site_.tags_kind = Kind::kMissing;
    site_.tags.clear();
  }
  void member(const std::string& key, json value) {
    Kind kind = value.is_null() ? Kind::kNull : Kind::kOther;
    if (key == "url") site_.url.kind = kind;
    else if (key == "title") site_.title.kind = kind;
    else if (key == "note") site_.note.kind = kind;
    else if (key == "tags") {
      site_.tags_kind = kind;
      site_.tags.clear();
    }
  }
  void member_text(const std::string& key, json::string_t& v) {
    Member* m = key == "url" ? &site_.url : key == "title" ? &site_.title : key == "note" ? &site_.note : nullptr;
    if (!m) return;  // last_modified is not kept in a record
    m->kind = Kind::kText;
    m->text = v;
  }
  void start_tags() {
    site_.tags_kind = Kind::kList;
    site_.tags.clear();
  }
  std::size_t tag_count() const { return site_.tags.size(); }
  void add_tag(json::string_t& v) { site_.tags.push_back(v); }
  void spoil_site() {}
  void end_site(bool bad) {
    if (bad || !usable(site_)) {
      ++list_.skipped;
      return;
    }
    RemoteSite site;
    site.url = text::repair_utf8(site_.url.text);
    if (site.url.empty()) {
      ++list_.skipped;
      return;
    }
    site.title = text::repair_utf8(site_.title.text);
    if (site_.note.kind == Kind::kText) site.note = text::repair_utf8(site_.note.text);
    site.tags.reserve(site_.tags.size());
    // Stored joined with commas: a comma of the peer's own would split its tag in several.
    for (const auto& tag : site_.tags) site.tags.push_back(storage::single_tag_piece(text::repair_utf8(tag)));
    list_.sites.push_back(std::move(site));
  }

  CheckedSiteList take() {
    if (name_) list_.name = text::repair_utf8(*name_);
    return std::move(list_);
  }

 private:
  // What a member was last given as: missing, null, text, a list (tags only) or anything else.
  enum class Kind { kMissing, kNull, kText, kList, kOther };
  struct Member {
    Kind kind = Kind::kMissing;
    std::string text;
  };
  struct Site {
    Member url, title, note;
    Kind tags_kind = Kind::kMissing;
    std::vector<std::string> tags;
  };
  // The reader has kept every text within its bound and every tag as text within its bounds; what
  // is left is which members are there and of what kind.
  static bool usable(const Site& s) {
    if (s.url.kind != Kind::kText || s.title.kind != Kind::kText) return false;
    if (s.note.kind != Kind::kMissing && s.note.kind != Kind::kNull && s.note.kind != Kind::kText) return false;
    return s.tags_kind == Kind::kMissing || s.tags_kind == Kind::kNull || s.tags_kind == Kind::kList;
  }

  bool has_list_ = false;
  CheckedSiteList list_;
  std::optional<std::string> name_;
  Site site_;
};

// Reads a site list from the JSON reader's events into a Sink (one of the two above) and keeps
// only what the checks downstream look at, each member within its bound. Values are counted and
// nesting followed as they come, so a list beyond a whole-list bound ends the reading there, and
// nothing of a site beyond a per-entry bound is kept past the value that broke it.
template <class Sink>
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
    if (skip_depth_ == 0) {
      if (k.size() <= 16) key_ = k;
      else key_.clear();
    }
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
  auto take() {
    if (bound_) throw ListBoundError(*bound_);
    if (error_) throw ConnectionError(*error_);
    if (!sink_.has_list()) throw ConnectionError("Remote returned invalid JSON");
    return sink_.take();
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
    sink_.spoil_site();
  }

  bool scalar(json value) {
    if (!count_value()) return false;
    if (skip_depth_ > 0) return true;
    switch (slot()) {
      case Slot::kRoot:
        return fail("Remote returned no site list");
      case Slot::kName:
        sink_.drop_name();  // not text: as if missing
        return true;
      case Slot::kSites:
        if (!value.is_null()) return fail("Remote site list has no list of sites");
        sink_.drop_sites();
        return true;
      case Slot::kAllUrls:
      case Slot::kAllUrl:
        return fail("Remote site list has a malformed all_urls");
      case Slot::kSiteEntry:
        if (!count_site()) return false;
        sink_.unusable_site();
        return true;
      case Slot::kSiteMember:
      case Slot::kTags:
        // Kept as sent: the site checks decide what a number or null there means.
        if (!site_bad_) sink_.member(key_, std::move(value));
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
        if (v.size() <= MAX_TITLE_BYTES) sink_.set_name(v);
        else sink_.drop_name();
        return true;
      case Slot::kSites:
        return fail("Remote site list has no list of sites");
      case Slot::kAllUrls:
        return fail("Remote site list has a malformed all_urls");
      case Slot::kAllUrl:
        if (++urls_seen_ > MAX_SITES) return refuse("it lists more than " + std::to_string(MAX_SITES) + " addresses");
        // No site with a longer address is stored, so leaving it out deletes nothing kept.
        if (v.size() <= MAX_ADDRESS_BYTES) sink_.add_url(v);
        return true;
      case Slot::kSiteEntry:
        if (!count_site()) return false;
        sink_.unusable_site();
        return true;
      case Slot::kSiteMember: {
        if (site_bad_) return true;
        if (key_ == "last_modified") {
          if (v.size() <= kMaxTimestampBytes) sink_.member_text(key_, v);
          return true;
        }
        std::size_t bound = key_ == "url" ? MAX_ADDRESS_BYTES : key_ == "title" ? MAX_TITLE_BYTES : MAX_NOTE_BYTES;
        if (v.size() > bound) spoil_site();
        else sink_.member_text(key_, v);
        return true;
      }
      case Slot::kTags:
        if (!site_bad_) spoil_site();  // tags must be a list
        return true;
      case Slot::kTag: {
        if (site_bad_) return true;
        if (sink_.tag_count() >= MAX_TAGS_PER_SITE || v.size() > MAX_TAG_BYTES) spoil_site();
        else sink_.add_tag(v);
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
        sink_.start_list();
        return true;
      case Slot::kSites:
        if (object) return fail("Remote site list has no list of sites");
        frames_.push_back(Frame::kSites);
        sink_.start_sites();
        return true;
      case Slot::kAllUrls:
        if (object) return fail("Remote site list has a malformed all_urls");
        frames_.push_back(Frame::kAllUrls);
        sink_.start_all_urls();
        return true;
      case Slot::kAllUrl:
        return fail("Remote site list has a malformed all_urls");
      case Slot::kSiteEntry:
        if (!count_site()) return false;
        if (!object) break;  // an unusable entry, recorded once passed over
        frames_.push_back(Frame::kSite);
        sink_.start_site();
        site_bad_ = false;
        return true;
      case Slot::kTags:
        if (object || site_bad_) {
          spoil_site();
          break;
        }
        frames_.push_back(Frame::kTags);
        sink_.start_tags();
        return true;
      case Slot::kSiteMember:
        if (key_ != "last_modified") spoil_site();
        break;
      case Slot::kTag:
        spoil_site();
        break;
      case Slot::kName:
        sink_.drop_name();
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
      if (--skip_depth_ == 0 && frames_.back() == Frame::kSites) sink_.unusable_site();
      return true;
    }
    Frame closed = frames_.back();
    frames_.pop_back();
    key_.clear();
    if (closed == Frame::kSite) sink_.end_site(site_bad_);
    return true;
  }

  Sink sink_;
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

namespace {

// Reads a 200 answer's body into a Sink; see parse_site_list.
template <class Sink>
auto read_list(std::string_view body) {
  if (body.size() > MAX_SITE_LIST_BYTES)
    throw ListBoundError("it is larger than " + std::to_string(MAX_SITE_LIST_BYTES >> 20) + " MiB");
  SiteListReader<Sink> reader;
  const std::vector<Span> overlong = overlong_texts(body);
  if (overlong.empty()) {
    nlohmann::json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json, /*strict=*/true);
  } else {
    nlohmann::json::sax_parse(ShortenedJson(body, overlong, 0), ShortenedJson(body, overlong, body.size()), &reader,
                              nlohmann::json::input_format_t::json, /*strict=*/true);
  }
  return reader.take();
}

// The body of a 200 answer in a packed response map, in place; see read_site_list_response.
std::string_view site_list_body(rns::BytesView packed_response) {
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
  return std::string_view(reinterpret_cast<const char*>(body->data()), body->size());
}

rns::Bytes fetch_packed_response(rns::Transport& transport, const std::string& dest_hash_hex, const std::string& since,
                                 const std::optional<rns::Identity>& identify_as, const std::string& name);

}  // namespace

nlohmann::json parse_site_list(std::string_view body) { return read_list<JsonListSink>(body); }

CheckedSiteList parse_checked_site_list(std::string_view body) { return read_list<CheckedListSink>(body); }

nlohmann::json read_site_list_response(rns::BytesView packed_response) {
  return parse_site_list(site_list_body(packed_response));
}

CheckedSiteList read_checked_site_list_response(rns::BytesView packed_response) {
  return parse_checked_site_list(site_list_body(packed_response));
}

nlohmann::json fetch_remote_sites(const std::string& dest_hash_hex, const std::string& since, const std::string& name) {
  rns::Reticulum* stack = rns::Reticulum::get_instance();
  if (!stack) throw ConnectionError("Mesh stack is not running");
  return fetch_remote_sites(stack->transport(), dest_hash_hex, since, current_mesh_identity(), name);
}

CheckedSiteList fetch_checked_sites(const std::string& dest_hash_hex, const std::string& since, const std::string& name) {
  rns::Reticulum* stack = rns::Reticulum::get_instance();
  if (!stack) throw ConnectionError("Mesh stack is not running");
  return read_checked_site_list_response(
      fetch_packed_response(stack->transport(), dest_hash_hex, since, current_mesh_identity(), name));
}

nlohmann::json fetch_remote_sites(rns::Transport& transport, const std::string& dest_hash_hex,
                                  const std::string& since, const std::optional<rns::Identity>& identify_as,
                                  const std::string& name) {
  return read_site_list_response(fetch_packed_response(transport, dest_hash_hex, since, identify_as, name));
}

namespace {

// Asks the peer for its list and gives back its packed answer as it came.
rns::Bytes fetch_packed_response(rns::Transport& transport, const std::string& dest_hash_hex, const std::string& since,
                                 const std::optional<rns::Identity>& identify_as, const std::string& name) {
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
  return std::move(*packed_response);
}

}  // namespace

}  // namespace wrenlet::peers
