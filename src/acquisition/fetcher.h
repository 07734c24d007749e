// The page fetcher: one GET per hop over libcurl, each hop checked against the blocked networks
// and pinned to the addresses that were checked, redirects followed here rather than by curl,
// block pages refused, and the final page reduced by the extraction.
#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/extraction.h"
#include "acquisition/target_check.h"

namespace wrenlet::acquisition {

// A fetch that failed for a reason other than an unusable address: a block page, an error
// status, a connection, TLS or time-out failure, a fetch past its deadline, or an oversized
// response.
class FetchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view USER_AGENT = "Wrenlet/1.0";
// Redirects followed after the first response.
inline constexpr int MAX_REDIRECTS = 5;
// Longest time one fetch may take, all its exchanges and redirects together: a site that trickles
// its answer stays above any speed floor, but not past this.
inline constexpr std::chrono::seconds FETCH_DEADLINE{60};
// Largest response body accepted, after content decoding: 5 MiB.
inline constexpr std::size_t MAX_RESPONSE_BYTES = 5 * 1024 * 1024;

// Phrases whose presence in a first response marks it as a bot challenge or block page.
inline constexpr std::string_view BLOCK_PHRASES[] = {"just a moment", "cloudflare",
                                                     "enable javascript and cookies",
                                                     "request rejected", "access denied"};

// Where a connection to a checked address really goes. Only tests set this, to reach their own
// server on loopback under a public address; the check still runs on the public address.
struct ConnectTo {
  IpAddress from;
  int from_port = 0;
  IpAddress to;  // same family as from
  int to_port = 0;
};

// How fetch_page talks to the network. The defaults are the program's; tests replace the
// resolver, add connect-to entries and a CA file, and shorten the time-outs.
struct FetchOptions {
  Resolver resolver = system_resolve;
  std::vector<ConnectTo> connect_to;
  std::string ca_file;  // empty: SSL_CERT_FILE / SSL_CERT_DIR when set, else the system's store
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::seconds data_timeout{10};  // longest wait for data without progress
  std::chrono::milliseconds deadline = FETCH_DEADLINE;  // for the whole fetch, redirects included
  std::size_t max_response_bytes = MAX_RESPONSE_BYTES;
};

// The block-page test on a first response: status 403, or a block phrase anywhere in the
// lower-cased text (markup included).
bool _is_blocked_response(std::string_view html, long status_code);

// Downloads url and reduces it to a FetchedPage. Throws UrlError when the target check refuses
// url or a redirect target (no request is sent there), ExtractionError when the page's markup is
// beyond the parser's bounds, FetchError for everything else.
// Blocks the calling thread for the whole exchange; keeps no state between calls.
FetchedPage fetch_page(const std::string& url, const FetchOptions& options);
FetchedPage fetch_page(const std::string& url);

}  // namespace wrenlet::acquisition
