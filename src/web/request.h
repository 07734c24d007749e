// The request record every page handler reads: built by the HTTP gateway for browser requests
// and by the mesh request handler for peers' requests. Also the form and percent decoding both
// callers share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace wrenlet::web {

// Field name -> its values in order of appearance.
using FormFields = std::map<std::string, std::vector<std::string>>;

// A form field too large to hold in memory (an uploaded file), left where it arrived: size bytes
// at offset of file, which lives until the handler returns.
struct Upload {
  std::string name;  // the field's form name
  std::filesystem::path file;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct RequestData {
  std::string method = "GET";          // "GET" or "POST"
  std::string path = "/";              // without query, not percent-decoded
  FormFields query;                    // parsed query string
  FormFields body;                     // parsed POST body
  std::vector<Upload> uploads;         // POST fields left on disk (only on the gateway's upload path)
  FormFields cookies;                  // name -> values in the order sent; empty on mesh requests
  // The host and port a browser reaches this program at: the Host it sent, where the gateway has
  // checked that it names this machine, else the configured address; empty on mesh requests.
  std::string gateway_host;
};

// The first value of a field, or def.
std::string first_value(const FormFields& fields, std::string_view name, std::string_view def = "");

// Decodes %XX escapes as UTF-8; invalid UTF-8 becomes U+FFFD. With plus_as_space, "+" is a space
// first (form encoding); without it "+" stays.
std::string percent_decode(std::string_view text, bool plus_as_space);

// Makes text valid UTF-8, each invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Parses application/x-www-form-urlencoded text: pieces split at "&", each at its first "=";
// pieces without "=" or with an empty value are skipped.
FormFields parse_form(std::string_view text);

// Parses a Cookie header value: parts split at ";", each at its first "=", trimmed; every value
// of a name is kept, in order (browsers send one cookie per path and domain that matches, and a
// page of another port on this host may have set one of them); values are neither decoded nor
// unquoted.
FormFields parse_cookies(std::string_view header);

}  // namespace wrenlet::web
