/*
 * Splits URLs, joins references to a base and rewrites a URL into a normal form, so that different
 * spellings of one page come out the same. split_generic does the raw split for the public
 * functions that take a whole URL and rejects nothing; parse_netloc then reads user info, host and
 * port and throws UrlError for malformed ones. clean_url combines both with the path and query
 * cleaning, while resolve_reference works on the raw parts alone and leaves the authority
 * unchecked.
 */
#include "acquisition/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "text/unicode.h"
#include "text/utf8.h"

namespace wrenlet::acquisition {

namespace {

// Schemes whose last path segment may carry ";" parameters (the empty scheme included).
constexpr std::string_view kSchemesWithParams[] = {
    "",    "http", "https", "ftp", "sftp", "imap", "mms",  "rtsp",
    "rtspu", "shttp", "sip", "sips", "tel",  "hdl",  "prospero"};

// Plain comparisons, so neither the locale nor a negative char value affects the answer.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The comparison is exact and the list is in lower case, as is the scheme that split_generic
// stores.
bool scheme_has_params(std::string_view scheme) {
  return std::find(std::begin(kSchemesWithParams), std::end(kSchemesWithParams), scheme) !=
         std::end(kSchemesWithParams);
}

// Cuts the parts off one after another, each step working on what the last one left. The fragment
// goes before the query because a "?" after "#" belongs to the fragment. The has_ flags record
// that a delimiter was present, which keeps "a?" apart from "a".
UrlParts split_generic(std::string_view input, bool split_params) {
  std::string url;
  url.reserve(input.size());
  for (char c : input) {
    // Tabs and line breaks are dropped wherever they occur, so they cannot split a scheme or host.
    if (c != '\t' && c != '\r' && c != '\n') url += c;
  }
  UrlParts parts;
  std::string_view rest = url;
  std::size_t colon = rest.find(':');
  // Without a leading letter and valid characters up to the colon, the text stays part of the
  // path. "host:80/x" does pass, and gives the scheme "host" and the path "80/x".
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0])) {
    bool valid = std::all_of(rest.begin(), rest.begin() + colon, [](char c) {
      return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
    });
    if (valid) {
      parts.scheme = ascii_lower(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.substr(0, 2) == "//") {
    std::size_t end = rest.find_first_of("/?#", 2);
    if (end == std::string_view::npos) end = rest.size();
    parts.has_netloc = true;
    parts.netloc = std::string(rest.substr(2, end - 2));
    rest.remove_prefix(end);
  }
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.has_fragment = true;
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.has_query = true;
    parts.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  parts.path = std::string(rest);
  if (split_params && scheme_has_params(parts.scheme)) {
    std::size_t last_slash = parts.path.rfind('/');
    // Searching from the last slash confines the cut to the last segment: "/a;x/b;y" gives the
    // path "/a;x/b" and the parameters "y".
    std::size_t semi = parts.path.find(';', last_slash == std::string::npos ? 0 : last_slash);
    if (semi != std::string::npos) {
      parts.has_params = true;
      parts.params = parts.path.substr(semi + 1);
      parts.path.resize(semi);
    }
  }
  return parts;
}

bool is_ipv6_literal(std::string_view text) {
  // A zone ("%eth0") may follow the address, as in fe80::1%25eth0.
  std::string_view address = text.substr(0, text.find('%'));
  // Refuses a "%" with no zone after it, where the address is exactly one character shorter than
  // the text.
  if (address.size() != text.size() && address.size() + 1 == text.size()) return false;
  std::string copy(address);
  unsigned char buffer[16];
  return inet_pton(AF_INET6, copy.c_str(), buffer) == 1;
}

// Bytes of text with "+" read as a space and %XX escapes decoded; a "%" without two hexadecimal
// digits stays literal. The result is made valid UTF-8.
std::string decode_query_component(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      // Skips both digits, so the text is decoded only once: "%2541" gives "%41", not "A".
      i += 2;
    } else {
      bytes += c;
    }
  }
  return text::repair_utf8(bytes);
}

// UTF-8 text percent-encoded with only ASCII letters, digits and "_.-~" left as they are.
std::string encode_query_component(std::string_view text) {
  // Upper-case digits give each byte a single escaped spelling, so "%c3%a9" and "%C3%A9" come out
  // alike after decoding and encoding. A space becomes %20 even if it was written as "+".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alpha(ch) || is_ascii_digit(ch) || ch == '_' || ch == '.' || ch == '-' || ch == '~') {
      out += ch;
    } else {
      out += '%';
      // The unsigned copy keeps the index within 0 to 15 for bytes above 0x7F.
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// The path without trailing "/" and, where the scheme has them, without the last segment's ";"
// parameters, repeated until neither is left: removing a "/" can make a ";" part of the last
// segment ("/a;x/" becomes "/a;x"), and the normal form must survive normalising unchanged.
std::string clean_path(std::string path, bool has_params) {
  while (true) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (!has_params) break;
    // A ";" in an earlier segment stays: "/a;x/b" is returned unchanged. Each round that goes on
    // has shortened the path, so the loop ends.
    std::size_t last_slash = path.rfind('/');
    std::size_t semi = path.find(';', last_slash == std::string::npos ? 0 : last_slash);
    if (semi == std::string::npos) break;
    path.resize(semi);
  }
  // The result is never empty, which clean_url relies on when it reads path[0].
  if (path.empty()) path = "/";
  return path;
}

// Compares the whole decoded name in lower case, so an entry of TRACKING_PARAMS must itself be in
// lower case to match.
bool is_tracking_key(std::string_view key) {
  std::string lowered = text::unicode_lower(key);
  return std::find(std::begin(TRACKING_PARAMS), std::end(TRACKING_PARAMS), lowered) !=
         std::end(TRACKING_PARAMS);
}

// Fields are kept as they were written: "flag" (no "=") and "x=" (empty value) stay apart and
// both stay, since a server may read either as a different page (wiki-style "?PageName").
std::string clean_query(std::string_view query) {
  // Keys sort by code point; for UTF-8 text that is the order of the bytes. An absent value (a
  // field without "=") sorts before every written one, the empty one included.
  std::map<std::string, std::vector<std::optional<std::string>>> grouped;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view field = query.substr(start, amp - start);
    // After the last field this is one past the end, which stops the loop. Empty fields, as in
    // "a&&b" or after a trailing "&", are dropped.
    start = amp + 1;
    if (field.empty()) continue;
    std::size_t eq = field.find('=');
    std::string key = decode_query_component(field.substr(0, eq));
    if (is_tracking_key(key)) continue;
    std::optional<std::string> value;
    // Only the first "=" divides the field: "a=b=c" has the key "a" and the value "b=c".
    if (eq != std::string_view::npos) value = decode_query_component(field.substr(eq + 1));
    grouped[std::move(key)].push_back(std::move(value));
  }
  std::string out;
  // Keys come out in order, with the values sorted under each and duplicates kept: "b=2&a=1&b&a=1"
  // becomes "a=1&a=1&b&b=2".
  for (auto& [key, values] : grouped) {
    std::sort(values.begin(), values.end());
    for (const std::optional<std::string>& value : values) {
      if (!out.empty()) out += '&';
      out += encode_query_component(key);
      if (value) out += '=' + encode_query_component(*value);
    }
  }
  return out;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view input) {
  std::string in(input);
  std::string out;
  // Moves one segment at a time from in to out, together with its leading slash, so that ".." can
  // take the last one off again. For "/a/b/../c" out grows to "/a/b", is cut back to "/a" and ends
  // as "/a/c".
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) {
      in.erase(0, 3);
    } else if (in.rfind("./", 0) == 0) {
      in.erase(0, 2);
    } else if (in.rfind("/./", 0) == 0) {
      // Leaves the second slash in place as the start of the next segment.
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in.size() == 3 ? std::string("/") : in.substr(3);
      std::size_t cut = out.rfind('/');
      // A ".." with nothing left to remove leaves out empty, so "/../x" becomes "/x".
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // Searching from index 1 passes over the segment's own leading slash and makes each step
      // consume at least one character.
      std::size_t next = in.find('/', 1);
      if (next == std::string::npos) next = in.size();
      out.append(in, 0, next);
      in.erase(0, next);
    }
  }
  return out;
}

// Writes no params, so the parts must come from a split that left them in the path. The has_ flags
// preserve a bare "?" or "#".
std::string recompose(const UrlParts& p) {
  std::string out;
  if (!p.scheme.empty()) out += p.scheme + ":";
  if (p.has_netloc) out += "//" + p.netloc;
  out += p.path;
  if (p.has_query) out += "?" + p.query;
  if (p.has_fragment) out += "#" + p.fragment;
  return out;
}

}  // namespace

UrlParts split_url(std::string_view url) { return split_generic(url, true); }

NetLocation parse_netloc(std::string_view netloc) {
  NetLocation result;
  std::string_view hostinfo = netloc;
  // The last "@" divides, so user info may itself contain one: "a@b@host" has the host "host".
  if (std::size_t at = netloc.rfind('@'); at != std::string_view::npos) {
    result.has_userinfo = true;
    result.userinfo = std::string(netloc.substr(0, at));
    hostinfo = netloc.substr(at + 1);
  }
  std::string_view port_text;
  // Any bracket commits the authority to the IPv6 form: the host must start with "[", hold a valid
  // address up to "]" and be followed by nothing or by ":". Brackets in the user info are refused
  // too.
  if (netloc.find_first_of("[]") != std::string_view::npos) {
    auto bad = [&] { return UrlError("Invalid IPv6 address in URL: " + std::string(netloc)); };
    std::size_t close = hostinfo.find(']');
    if (result.userinfo.find_first_of("[]") != std::string::npos || hostinfo.empty() ||
        hostinfo[0] != '[' || close == std::string_view::npos) {
      throw bad();
    }
    std::string_view inside = hostinfo.substr(1, close - 1);
    std::string_view after = hostinfo.substr(close + 1);
    if (inside.find('[') != std::string_view::npos || after.find_first_of("[]") != std::string_view::npos ||
        (!after.empty() && after[0] != ':') || !is_ipv6_literal(inside)) {
      throw bad();
    }
    result.ipv6_literal = true;
    result.host = ascii_lower(inside);
    if (!after.empty()) port_text = after.substr(1);
  } else {
    // Cuts at the first colon, so "host:80:90" leaves "80:90" as the port text, which the digit
    // test refuses.
    std::size_t colon = hostinfo.find(':');
    result.host = text::unicode_lower(hostinfo.substr(0, colon));
    if (colon != std::string_view::npos) port_text = hostinfo.substr(colon + 1);
  }
  // "host:" with nothing after the colon counts as having no port.
  if (!port_text.empty()) {
    if (!std::all_of(port_text.begin(), port_text.end(), is_ascii_digit)) {
      throw UrlError("Invalid port in URL: '" + std::string(port_text) + "'");
    }
    // Leading zeros are removed first, so "000080" is 80 and the five-digit limit, which keeps
    // std::stoi in range, counts only significant digits. For a port of zeros alone
    // find_first_not_of returns npos, and std::min turns that into an empty string, read as 0.
    std::string_view digits = port_text.substr(std::min(port_text.find_first_not_of('0'), port_text.size()));
    if (digits.size() > 5 || (digits.empty() ? 0 : std::stoi(std::string(digits))) > 65535) {
      throw UrlError("Port out of range 0-65535: " + std::string(port_text));
    }
    result.port = digits.empty() ? 0 : std::stoi(std::string(digits));
  }
  return result;
}

// User info, fragment and the parameters of the last path segment are not carried over into the
// result.
std::string clean_url(std::string_view url) {
  UrlParts parts = split_url(url);
  NetLocation location = parse_netloc(parts.netloc);

  const bool written_http = parts.scheme == "http";
  std::string scheme = parts.scheme;
  if (scheme == "http" || scheme == "https") scheme = "https";

  // Every leading "www." goes, not only the first, so that the result is its own normal form.
  std::size_t www = 0;
  while (location.host.compare(www, 4, "www.") == 0) www += 4;
  std::string host = location.host.substr(www);

  // A missing port and a written port 0 are treated alike, and both are left out.
  const int port = location.port.value_or(0);
  const bool drop_port = port == 0 || (port == 443 && scheme == "https") || (port == 80 && written_http);
  std::string netloc = location.ipv6_literal ? "[" + host + "]" : host;
  if (!drop_port) netloc += ":" + std::to_string(port);

  const std::string path = clean_path(parts.path, scheme_has_params(parts.scheme));

  std::string query = clean_query(parts.query);

  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  // An http or https URL gets "//" even if it was written without it, and its path then needs a
  // leading slash to stay apart from the authority.
  if (parts.has_netloc || scheme == "https") {
    out += "//" + netloc;
    if (path[0] != '/') out += '/';
  }
  out += path;
  if (!query.empty()) out += "?" + query;
  return out;
}

std::string resolve_reference(std::string_view base, std::string_view reference) {
  UrlParts b = split_generic(base, false);
  UrlParts r = split_generic(reference, false);
  UrlParts t;
  // A reference with its own scheme takes nothing from the base.
  if (!r.scheme.empty()) {
    t = r;
    t.path = remove_dot_segments(r.path);
  } else {
    if (r.has_netloc) {
      t.has_netloc = true;
      t.netloc = r.netloc;
      t.path = remove_dot_segments(r.path);
      t.has_query = r.has_query;
      t.query = r.query;
    } else {
      // With an empty path, "?y" keeps the base path and replaces the query, while "#f" keeps
      // both.
      if (r.path.empty()) {
        t.path = b.path;
        t.has_query = r.has_query || b.has_query;
        t.query = r.has_query ? r.query : b.query;
      } else {
        if (r.path[0] == '/') {
          t.path = remove_dot_segments(r.path);
        } else {
          std::string merged;
          if (b.has_netloc && b.path.empty()) {
            merged = "/" + r.path;
          } else {
            std::size_t slash = b.path.rfind('/');
            // Keeps the base path up to and including its last slash: "/a/b" with "c" gives
            // "/a/c".
            merged = (slash == std::string::npos ? std::string() : b.path.substr(0, slash + 1)) + r.path;
          }
          t.path = remove_dot_segments(merged);
        }
        t.has_query = r.has_query;
        t.query = r.query;
      }
      t.has_netloc = b.has_netloc;
      t.netloc = b.netloc;
    }
    t.scheme = b.scheme;
  }
  // The fragment comes from the reference alone; that of the base is dropped even when the
  // reference is empty.
  t.has_fragment = r.has_fragment;
  t.fragment = r.fragment;
  return recompose(t);
}

}  // namespace wrenlet::acquisition
