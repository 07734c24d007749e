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

// What went wrong with a fetch. Callers decide on this, never on the message, which names the
// address and so may hold any word.
enum class FetchFailure {
  kBlocked,      // the site refuses automated access: a challenge or block page, or status 403
  kErrorStatus,  // the final response has another status from 400 to 599
  kNetwork,      // connection, TLS or time-out failure, or a connection to an unchecked address
  kTooSlow,      // not complete within the fetch's deadline
  kTooLarge,     // a body beyond the response cap
  kClient,       // the HTTP client could not be set up
};

// A fetch that failed for a reason other than an unusable address.
class FetchError : public std::runtime_error {
 public:
  FetchError(FetchFailure kind, const std::string& message, long status = 0)
      : std::runtime_error(message), kind_(kind), status_(status) {}
  FetchFailure kind() const { return kind_; }
  // The final response's status for kErrorStatus and kBlocked by status; 0 otherwise.
  long status() const { return status_; }

 private:
  FetchFailure kind_;
  long status_;
};

inline constexpr std::string_view USER_AGENT = "Wrenlet/1.0";
// Redirects followed after the first response.
inline constexpr int MAX_REDIRECTS = 5;
// Longest time one fetch may take, all its exchanges and redirects together: a site that trickles
// its answer stays above any speed floor, but not past this.
inline constexpr std::chrono::seconds FETCH_DEADLINE{60};
// Largest response body accepted, after content decoding: 5 MiB.
inline constexpr std::size_t MAX_RESPONSE_BYTES = 5 * 1024 * 1024;

// Phrases that mark a first response with a challenge status (CHALLENGE_STATUSES) as a bot
// challenge or block page, when its text (not its markup) holds one.
inline constexpr std::string_view BLOCK_PHRASES[] = {"just a moment", "cloudflare",
                                                     "enable javascript and cookies",
                                                     "request rejected", "access denied", "captcha"};

// Statuses with which bot walls answer besides 403: too many requests, and service unavailable.
inline constexpr long CHALLENGE_STATUSES[] = {429, 503};

// Titles of challenge and denial pages, lower-cased, white space collapsed and trailing dots or
// ellipsis removed. A page with such a title is a wall whatever its status.
inline constexpr std::string_view CHALLENGE_TITLES[] = {
    "just a moment", "attention required! | cloudflare", "access denied", "request rejected",
    "sucuri website firewall - access denied", "ddos-guard"};

// Pieces of markup that only a challenge page carries: Cloudflare's challenge form, options and
// tokens, the orchestration script a challenge loads (every page Cloudflare serves may load its
// detection script from "/cdn-cgi/challenge-platform/" too, so that prefix alone proves nothing),
// and the frame of Imperva's (Incapsula's) block page. Looked for in tags and scripts, never in
// the page's text, so an article quoting them is no wall.
inline constexpr std::string_view CHALLENGE_MARKUP[] = {
    "id=\"challenge-form\"", "id='challenge-form'", "id=challenge-form", "_cf_chl_opt", "__cf_chl_",
    "cf-chl-",  "/orchestrate/chl_page/", "/orchestrate/managed/", "/orchestrate/jsch/",
    "/orchestrate/captcha/", "_incapsula_resource?cwudnsai="};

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
  std::chrono::milliseconds lookup_timeout = FETCH_DEADLINE;  // for each name lookup, within the deadline
  std::size_t max_response_bytes = MAX_RESPONSE_BYTES;
};

// The block-page test on a first response: status 403; a challenge status whose text holds a
// block phrase; or, at any status, a challenge title or challenge markup. A phrase in the address
// of a resource or in the text of an ordinary page never makes a page a wall.
bool _is_blocked_response(std::string_view html, long status_code);

// Downloads url and reduces it to a FetchedPage. Throws UrlError when the target check refuses
// url or a redirect target (no request is sent there), ExtractionError when the page's markup is
// beyond the parser's bounds, FetchError for everything else.
// Blocks the calling thread for the whole exchange; keeps no state between calls.
FetchedPage fetch_page(const std::string& url, const FetchOptions& options);
FetchedPage fetch_page(const std::string& url);

}  // namespace wrenlet::acquisition
