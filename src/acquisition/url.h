// Web addresses: splitting them by the generic syntax of RFC 3986, the one normal form under which
// a page is stored (clean_url), and reference resolution for redirects and links.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wrenlet::acquisition {

// Why an address cannot be used. Callers decide on this, never on the message's words.
enum class UrlFailure {
  kMalformed,      // not an address that can be fetched: port, brackets, scheme, host name's form
  kNoHost,         // no host to ask
  kUnresolvable,   // the host name has no address today
  kBlockedTarget,  // the host lies in a blocked network or on this machine, or cannot be checked
};

// An address that cannot be used. Its message is shown to the owner as it is.
class UrlError : public std::runtime_error {
 public:
  explicit UrlError(const std::string& message, UrlFailure kind = UrlFailure::kMalformed)
      : std::runtime_error(message), kind_(kind) {}
  UrlFailure kind() const { return kind_; }

 private:
  UrlFailure kind_;
};

// The query keys clean_url removes, matched on the key's lower-cased form.
inline constexpr std::string_view TRACKING_PARAMS[] = {
    "_ga",      "_gl",    "ref",     "gclid",   "yclid",   "fbclid",
    "igshid",   "mc_cid", "mc_eid",  "twclid",  "msclkid", "ref_src",
    "ref_url",  "utm_term", "utm_medium", "utm_source", "utm_content", "utm_campaign"};

// An address cut into its parts. Nothing is decoded; only the scheme is lower-cased.
struct UrlParts {
  std::string scheme;      // empty when the address has none
  bool has_netloc = false;
  std::string netloc;      // as written, user information included
  std::string path;        // without the last segment's ";" parameters
  bool has_params = false;
  std::string params;      // after the ";"
  bool has_query = false;
  std::string query;       // after the "?"
  bool has_fragment = false;
  std::string fragment;    // after the "#"
};

// The host part of a network location.
struct NetLocation {
  bool has_userinfo = false;
  std::string userinfo;
  std::string host;              // lower-cased, without brackets; empty when none
  bool ipv6_literal = false;     // the host was written in square brackets
  std::optional<int> port;       // absent when not written or written empty
};

// Splits an address into its parts (tab, CR and LF removed first). Never fails.
UrlParts split_url(std::string_view url);

// Reads user information, host and port out of a network location.
// Throws UrlError for a port that is not 0..65535 in ASCII digits, and for square brackets that
// are not one pair around an IPv6 address host.
NetLocation parse_netloc(std::string_view netloc);

// The normal form of an address: the key under which a page is stored. A normal form is its own
// normal form: clean_url(clean_url(u)) == clean_url(u).
// Throws UrlError only for a malformed port or misplaced square brackets.
std::string clean_url(std::string_view url);

// reference resolved against the absolute address base (RFC 3986 section 5.2, strict).
std::string resolve_reference(std::string_view base, std::string_view reference);

}  // namespace wrenlet::acquisition
