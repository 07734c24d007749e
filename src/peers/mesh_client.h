// Fetching a peer's site list over the mesh: find a path to its destination, open a link, ask
// for GET /api/sites on the request path "/wrenlet" and read the JSON answer. A fetch either
// returns the list or ends in one of two failures, which callers tell apart.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "rns/bytes.h"

namespace rns {
class Transport;
}

namespace wrenlet::peers {

// Seconds a request may take once sent.
inline constexpr double REQUEST_TIMEOUT = 30;

// A peer's list is outside input. A list of MAX_SITES sites with long titles and notes stays
// well below MAX_SITE_LIST_BYTES; anything larger, deeper or longer is refused before use.
inline constexpr std::size_t MAX_SITE_LIST_BYTES = 64u << 20;
inline constexpr std::size_t MAX_SITES = 50000;
inline constexpr int MAX_SITE_LIST_DEPTH = 32;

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
};
// Everything else: no path, no identity, no link, a status other than 200 or 403, no answer in
// time, an answer that is no site list. what() says which.
class ConnectionError : public FetchError {
 public:
  using FetchError::FetchError;
};

// The peer's site list (a JSON object: name, sites, and all_urls for a full list). since empty
// asks for the full list, else for the pages changed after it. dest_hash_hex is 32 hex digits.
// Uses the stack running in this process. Blocks for up to about 60 seconds (15 for the path,
// 15 for the link, 30 for the answer). Throws SharingDisabledError or ConnectionError.
nlohmann::json fetch_remote_sites(const std::string& dest_hash_hex, const std::string& since = "");
// The same on a given transport.
nlohmann::json fetch_remote_sites(rns::Transport& transport, const std::string& dest_hash_hex,
                                  const std::string& since);

// The site list in a peer's packed response map (status, content_type, body, headers): 403 is
// the refusal, any status but 200 a connection failure, and a 200 answer's body is read with
// parse_site_list. Throws SharingDisabledError or ConnectionError.
nlohmann::json read_site_list_response(rns::BytesView packed_response);

// The site list in a 200 answer's body. Throws ConnectionError when the body is larger than
// MAX_SITE_LIST_BYTES, nested deeper than MAX_SITE_LIST_DEPTH, not JSON, not an object, or lists
// more than MAX_SITES sites or addresses.
nlohmann::json parse_site_list(const std::string& body);

}  // namespace wrenlet::peers
