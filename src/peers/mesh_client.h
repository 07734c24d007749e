// Fetching a peer's site list over the mesh: find a path to its destination, open a link, ask
// for the site list on the request path (names and bounds in peers/protocol.h) and read the JSON
// answer within the bounds. A fetch either returns the list or ends in one of two failures, which
// callers tell apart.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "peers/protocol.h"
#include "peers/subscriptions.h"
#include "rns/bytes.h"
#include "rns/identity.h"

namespace rns {
class Transport;
}

namespace wrenlet::peers {

// Seconds a request may take once sent.
inline constexpr double REQUEST_TIMEOUT = 30;

// Any failed fetch.
class FetchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The peer refused: its sharing is off, or it refused the request. what() is
// "That instance has sharing disabled."
class SharingDisabledError : public FetchError {
 public:
  SharingDisabledError();

 protected:
  explicit SharingDisabledError(const std::string& what) : FetchError(what) {}
};
// The peer shares with friends only and this instance's identity is not on its friends list; the
// peer's owner has been told that it asked. what() is
// "That instance shares with friends only; your request was sent."
class FriendsOnlyError : public SharingDisabledError {
 public:
  FriendsOnlyError();
};
// Everything else: no path, no identity, no link, a status other than 200 or 403, no answer in
// time, an answer that is no site list. what() says which.
class ConnectionError : public FetchError {
 public:
  using FetchError::FetchError;
};
// A list beyond a whole-list bound of peers/protocol.h. reason() completes "The site list of that instance was
// refused: ..." for the owner, e.g. "it holds more than 1000000 values".
class ListBoundError : public ConnectionError {
 public:
  explicit ListBoundError(std::string reason);
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// The identity this instance proves on the link of each fetch (LINKIDENTIFY), so that the peer
// knows who asks; set once the instance's identity is loaded. Until then fetches go unidentified.
void set_mesh_identity(const rns::Identity& identity);

// The peer's site list (a JSON object: name, sites, and all_urls for a full list). since empty
// asks for the full list, else for the pages changed after it. dest_hash_hex is 32 hex digits.
// Uses the stack running in this process and identifies as set_mesh_identity's, giving name (when
// not empty) as this instance's. Blocks for up to about 60 seconds (15 for the path,
// 15 for the link, 30 for the answer). Throws SharingDisabledError or ConnectionError.
nlohmann::json fetch_remote_sites(const std::string& dest_hash_hex, const std::string& since = "",
                                  const std::string& name = "");
// The same list, checked as it is read: what check_site_list(fetch_remote_sites(...)) gives, without
// the JSON tree in between. Throws the same failures, and those of check_site_list.
CheckedSiteList fetch_checked_sites(const std::string& dest_hash_hex, const std::string& since = "",
                                    const std::string& name = "");
// The same on a given transport, identifying the link as identify_as when given, and giving name
// (when not empty) as the requester's name.
nlohmann::json fetch_remote_sites(rns::Transport& transport, const std::string& dest_hash_hex,
                                  const std::string& since, const std::optional<rns::Identity>& identify_as = {},
                                  const std::string& name = "");

// The site list in a peer's packed response map (status, content_type, body, headers): 403 is
// the refusal (FriendsOnlyError when its SHARING_HEADER says FRIENDS_ONLY), any status but 200 a
// connection failure, and a 200 answer's body is read with parse_site_list. Throws
// SharingDisabledError or ConnectionError.
nlohmann::json read_site_list_response(rns::BytesView packed_response);

// The site list in a 200 answer's body, read as it is checked: members other than name, sites
// and all_urls, and a site's members other than url, title, note, tags and last_modified, are
// passed over without being kept; a site beyond a per-entry bound is kept as null (an unusable
// entry). Throws ListBoundError for a body beyond a whole-list bound, and ConnectionError when it
// is not JSON, not an object, or its sites or all_urls are malformed.
nlohmann::json parse_site_list(std::string_view body);

// The checked list in a 200 answer's body, or in a packed response: the same as
// check_site_list(parse_site_list(body)) and check_site_list(read_site_list_response(...)), with
// the same failures, read straight into the records.
CheckedSiteList parse_checked_site_list(std::string_view body);
CheckedSiteList read_checked_site_list_response(rns::BytesView packed_response);

}  // namespace wrenlet::peers
