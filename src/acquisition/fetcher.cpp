#include "acquisition/fetcher.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "acquisition/charset.h"
#include "acquisition/url.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace wrenlet::acquisition {

namespace {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One response as the fetcher needs it.
struct Response {
  long status = 0;
  std::string body;  // raw bytes, content-decoded
  std::string content_type;
  std::optional<std::string> location;  // absent when the header is absent
};

// What the socket callback needs to hold curl to the checked addresses.
struct SocketGuard {
  const CheckedTarget* target;
  const std::vector<ConnectTo>* connect_to;
  std::optional<std::string> refused;  // an address curl tried that was not checked
};

struct BodySink {
  std::string* body;
  std::size_t limit;
  bool too_large = false;
};

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void write_socket_address(sockaddr* sa, const IpAddress& ip, int port) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(sa);
    std::memcpy(&in->sin_addr, ip.bytes.data(), 4);
    in->sin_port = htons(static_cast<std::uint16_t>(port));
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(sa);
    std::memcpy(&in6->sin6_addr, ip.bytes.data(), 16);
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
  }
}

// curl calls this instead of socket(2) for every connection attempt. Whatever curl resolved or
// parsed, a connection goes only to an address the target check passed, on the checked port.
curl_socket_t open_checked_socket(void* data, curlsocktype, curl_sockaddr* address) {
  auto* guard = static_cast<SocketGuard*>(data);
  IpAddress ip;
  int port = 0;
  if (!read_socket_address(&address->addr, ip, port)) return CURL_SOCKET_BAD;
  if (!guard->target->allows(ip, port)) {
    guard->refused = ip.to_string();
    return CURL_SOCKET_BAD;
  }
  for (const ConnectTo& entry : *guard->connect_to) {
    if (entry.from == ip && entry.from_port == port && entry.to.family == ip.family) {
      write_socket_address(&address->addr, entry.to, entry.to_port);
      break;
    }
  }
  return socket(address->family, address->socktype, address->protocol);
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* sink = static_cast<BodySink*>(userdata);
  std::size_t n = size * count;
  if (sink->body->size() + n > sink->limit) {
    sink->too_large = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  sink->body->append(data, n);
  return n;
}

std::string percent_encode_unsafe(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

// The address handed to curl: rebuilt from our own split, with the host exactly as it was looked
// up, so that curl's idea of the host is the one the check and the pinning used. Bytes that may
// not appear in a request line are percent-encoded; the fragment is not sent.
std::string request_url(const std::string& url, const CheckedTarget& target) {
  UrlParts parts = split_url(url);
  NetLocation location = parse_netloc(parts.netloc);
  std::string out = parts.scheme + "://";
  if (location.has_userinfo) {
    // Our split ends user information at the last "@"; encode the earlier ones and backslashes
    // so that curl cannot read a different host out of it.
    std::string userinfo;
    for (char c : percent_encode_unsafe(location.userinfo)) {
      userinfo += c == '@' ? std::string("%40") : c == '\\' ? std::string("%5C") : std::string(1, c);
    }
    out += userinfo + "@";
  }
  out += location.ipv6_literal ? "[" + target.lookup_host + "]" : target.lookup_host;
  out += ":" + std::to_string(target.port);
  std::string path = parts.path;
  if (parts.has_params) path += ";" + parts.params;
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  out += percent_encode_unsafe(path);
  if (parts.has_query) out += "?" + percent_encode_unsafe(parts.query);
  return out;
}

void require_web_scheme(const std::string& url) {
  std::string scheme = split_url(url).scheme;
  if (scheme != "http" && scheme != "https") {
    throw UrlError("Only http and https addresses can be fetched: " + url);
  }
}

void set(CURL* handle, CURLoption option, auto value) {
  if (curl_easy_setopt(handle, option, value) != CURLE_OK) {
    throw FetchError(FetchFailure::kClient,
                     "HTTP client option " + std::to_string(static_cast<int>(option)) + " not supported");
  }
}

using Clock = std::chrono::steady_clock;

// A duration as the messages give it: whole seconds when it is whole seconds.
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " seconds";
  return std::to_string(d.count()) + " ms";
}

FetchError too_slow(const std::string& url, const FetchOptions& options) {
  return FetchError(FetchFailure::kTooSlow,
                    "Response too slow: not complete within " + duration_text(options.deadline) + " from " + url);
}

// One GET exchange, ended by curl when the fetch's deadline passes.
Response send_get(const std::string& url, const CheckedTarget& target, const FetchOptions& options,
                  Clock::time_point deadline) {
  // Rounded up, so that curl never gives up before the deadline itself has passed.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) throw too_slow(url, options);

  init_curl_once();
  std::unique_ptr<CURL, CurlEasyDeleter> handle(curl_easy_init());
  if (!handle) throw FetchError(FetchFailure::kClient, "Cannot create an HTTP client handle");
  CURL* h = handle.get();

  // Pin the host name to the checked addresses so that curl does not ask DNS again: a second
  // answer could name a blocked network (DNS rebinding). IP literals need no pinning.
  std::unique_ptr<curl_slist, CurlListDeleter> pins;
  IpAddress literal;
  if (!IpAddress::parse(target.lookup_host, literal)) {
    std::string addresses;
    for (const IpAddress& ip : target.addresses) {
      if (!addresses.empty()) addresses += ",";
      addresses += ip.family == AF_INET6 ? "[" + ip.to_string() + "]" : ip.to_string();
    }
    // curl may look a fully qualified name up without its final dot; pin both spellings.
    std::vector<std::string> names{target.lookup_host};
    if (names[0].size() > 1 && names[0].back() == '.') names.push_back(names[0].substr(0, names[0].size() - 1));
    for (const std::string& name : names) {
      std::string entry = name + ":" + std::to_string(target.port) + ":" + addresses;
      curl_slist* grown = curl_slist_append(pins.get(), entry.c_str());
      if (!grown) throw FetchError(FetchFailure::kClient, "Out of memory preparing the request");
      pins.release();
      pins.reset(grown);
    }
  }

  Response response;
  BodySink sink{&response.body, options.max_response_bytes};
  SocketGuard guard{&target, &options.connect_to, std::nullopt};
  char error_text[CURL_ERROR_SIZE] = {};
  const std::string target_url = request_url(url, target);

  set(h, CURLOPT_URL, target_url.c_str());
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_FOLLOWLOCATION, 0L);
  set(h, CURLOPT_USERAGENT, std::string(USER_AGENT).c_str());
  set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // Fewer than 1 byte per second over the data time-out ends the transfer: a bound on each wait
  // for data, not on the whole exchange.
  set(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.data_timeout.count()));
  // The bound on the whole exchange, connecting included: what is left of the fetch's deadline.
  set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The trusted authorities: the caller's file, else OpenSSL's standard SSL_CERT_FILE and
  // SSL_CERT_DIR overrides, else curl's built-in system bundle.
  const char* env_file = std::getenv("SSL_CERT_FILE");
  const char* env_dir = std::getenv("SSL_CERT_DIR");
  if (!options.ca_file.empty()) {
    set(h, CURLOPT_CAINFO, options.ca_file.c_str());
  } else if ((env_file && *env_file) || (env_dir && *env_dir)) {
    set(h, CURLOPT_CAINFO, env_file && *env_file ? env_file : nullptr);
    set(h, CURLOPT_CAPATH, env_dir && *env_dir ? env_dir : nullptr);
  }
  // A proxy would resolve and connect on our behalf, out of reach of the target check.
  set(h, CURLOPT_PROXY, "");
  // CURLOPT_NOSIGNAL stays off: curl then ignores SIGPIPE while it writes to a peer that has
  // gone, and its own name lookups are pinned away, so no alarm-based DNS time-out is involved.
  set(h, CURLOPT_FORBID_REUSE, 1L);
  set(h, CURLOPT_ACCEPT_ENCODING, "");
  set(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_response_bytes));
  if (pins) set(h, CURLOPT_RESOLVE, pins.get());
  set(h, CURLOPT_OPENSOCKETFUNCTION, &open_checked_socket);
  set(h, CURLOPT_OPENSOCKETDATA, &guard);
  set(h, CURLOPT_WRITEFUNCTION, &collect_body);
  set(h, CURLOPT_WRITEDATA, &sink);
  set(h, CURLOPT_ERRORBUFFER, error_text);

  CURLcode rc = curl_easy_perform(h);
  if (guard.refused) {
    throw FetchError(FetchFailure::kNetwork,
                     "Refused to connect to an address that was not checked: " + *guard.refused);
  }
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    std::size_t limit = options.max_response_bytes;
    std::string amount = limit % (1024 * 1024) == 0 ? std::to_string(limit / (1024 * 1024)) + " MiB"
                                                    : std::to_string(limit) + " bytes";
    throw FetchError(FetchFailure::kTooLarge, "Response too large: more than " + amount + " from " + url);
  }
  // curl reports every time-out alike; the deadline's is the one that ends at the deadline (give
  // or take curl's millisecond rounding).
  if (rc == CURLE_OPERATION_TIMEDOUT && Clock::now() + std::chrono::milliseconds(20) >= deadline) {
    throw too_slow(url, options);
  }
  if (rc != CURLE_OK) {
    std::string detail = error_text[0] ? error_text : curl_easy_strerror(rc);
    throw FetchError(FetchFailure::kNetwork, "Fetching " + url + " failed: " + detail);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  char* content_type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type) {
    response.content_type = content_type;
  }
  curl_header* location = nullptr;
  if (curl_easy_header(h, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK) {
    response.location = std::string(text::strip_space(text::repair_utf8(location->value)));
  }
  return response;
}

bool is_redirect(const Response& r) {
  return (r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 || r.status == 308) &&
         r.location.has_value();
}

std::string response_text(const Response& r) { return decode_page_text(r.body, r.content_type); }

// What the block-page test reads of a response, all lower-cased.
struct WallSigns {
  std::string markup;  // the tags, and the content of scripts and styles
  std::string text;    // everything else but comments: what a reader sees
  std::string title;   // the first title, white space collapsed, trailing dots and ellipsis removed
};

// Whether "<" followed by c opens markup in lower-cased text; any other "<" is text.
bool is_tag_start(char c) { return (c >= 'a' && c <= 'z') || c == '/' || c == '!' || c == '?'; }

// The element name of a tag's text ("<a href=...>" gives "a", "</p>" gives "p").
std::string_view tag_name(std::string_view tag) {
  std::size_t start = tag.size() > 1 && tag[1] == '/' ? 2 : 1;
  std::size_t end = tag.find_first_of(" \t\r\n\f/>", start);
  return tag.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// A title as the challenge titles are written: white space collapsed, trailing dots, blanks and
// ellipsis gone ("Just a moment..." and "just a moment&hellip;" alike).
std::string plain_title(std::string_view raw) {
  std::string title;
  for (char c : raw) {
    const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
    if (!space) {
      title += c;
    } else if (!title.empty() && title.back() != ' ') {
      title += ' ';
    }
  }
  for (bool cut = true; cut;) {
    cut = false;
    for (std::string_view tail : {" ", ".", "\xE2\x80\xA6", "&hellip;", "&#8230;"}) {
      if (title.size() >= tail.size() && title.compare(title.size() - tail.size(), tail.size(), tail) == 0) {
        title.resize(title.size() - tail.size());
        cut = true;
      }
    }
  }
  return title;
}

// A lenient cut of the markup, not a parse: enough to tell a page's own words from the addresses
// and code in its tags, in one pass and without building a tree.
WallSigns wall_signs(std::string_view html) {
  const std::string page = text::unicode_lower(html);
  WallSigns signs;
  bool title_seen = false;
  std::size_t i = 0;
  while (i < page.size()) {
    std::size_t lt = page.find('<', i);
    while (lt != std::string::npos && lt + 1 < page.size() && !is_tag_start(page[lt + 1])) {
      lt = page.find('<', lt + 1);
    }
    if (lt == std::string::npos || lt + 1 >= page.size()) {
      signs.text.append(page, i);
      break;
    }
    signs.text.append(page, i, lt - i).append(1, ' ');
    if (page.compare(lt, 4, "<!--") == 0) {
      std::size_t end = page.find("-->", lt + 4);
      i = end == std::string::npos ? page.size() : end + 3;
      continue;
    }
    std::size_t gt = page.find('>', lt);
    i = gt == std::string::npos ? page.size() : gt + 1;
    const std::string_view tag = std::string_view(page).substr(lt, i - lt);
    signs.markup.append(tag).append(1, ' ');
    if (tag[1] == '/') continue;
    const std::string_view name = tag_name(tag);
    if (name == "script" || name == "style") {
      std::size_t close = page.find("</" + std::string(name), i);
      std::size_t end = close == std::string::npos ? page.size() : close;
      signs.markup.append(page, i, end - i).append(1, ' ');
      i = end;
    } else if (name == "title" && !title_seen) {
      title_seen = true;
      std::size_t close = page.find("</title", i);
      const std::size_t end = close == std::string::npos ? page.size() : close;
      signs.title = plain_title(std::string_view(page).substr(i, end - i));
    }
  }
  return signs;
}

}  // namespace

bool _is_blocked_response(std::string_view html, long status_code) {
  if (status_code == 403) return true;
  const WallSigns page = wall_signs(html);
  if (std::find(std::begin(CHALLENGE_TITLES), std::end(CHALLENGE_TITLES), page.title) != std::end(CHALLENGE_TITLES)) {
    return true;
  }
  for (std::string_view marker : CHALLENGE_MARKUP) {
    if (page.markup.find(marker) != std::string::npos) return true;
  }
  if (std::find(std::begin(CHALLENGE_STATUSES), std::end(CHALLENGE_STATUSES), status_code) ==
      std::end(CHALLENGE_STATUSES)) {
    return false;
  }
  for (std::string_view phrase : BLOCK_PHRASES) {
    if (page.text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

FetchedPage fetch_page(const std::string& url, const FetchOptions& options) {
  const Clock::time_point deadline = Clock::now() + options.deadline;
  // Name lookups count against the fetch's time like everything else.
  const Resolver resolve = [&options, deadline](const std::string& host, int port) {
    return resolve_before(options.resolver, host, port, std::min(deadline, Clock::now() + options.lookup_timeout));
  };
  CheckedTarget target = check_url_target(url, resolve);
  require_web_scheme(url);
  Response response = send_get(url, target, options, deadline);
  std::string text = response_text(response);
  if (_is_blocked_response(text, response.status)) {
    throw FetchError(FetchFailure::kBlocked, "Site blocks automated access: " + std::to_string(response.status));
  }

  std::string current = url;
  for (int budget = MAX_REDIRECTS; budget > 0 && is_redirect(response); --budget) {
    if (response.location->empty()) break;
    std::string next = resolve_reference(current, *response.location);
    target = check_url_target(next, resolve);
    require_web_scheme(next);
    current = std::move(next);
    response = send_get(current, target, options, deadline);
    text.clear();
  }
  if (text.empty()) text = response_text(response);

  if (response.status >= 400 && response.status <= 599) {
    // A 403 reached through redirects is the site's refusal all the same.
    throw FetchError(response.status == 403 ? FetchFailure::kBlocked : FetchFailure::kErrorStatus,
                     std::to_string(response.status) + (response.status < 500 ? " Client Error" : " Server Error") +
                         " for url: " + current,
                     response.status);
  }
  return extract_page(text, current);
}

FetchedPage fetch_page(const std::string& url) { return fetch_page(url, FetchOptions{}); }

}  // namespace wrenlet::acquisition
