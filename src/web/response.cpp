/*
 * Builds the response records that handlers return. HTML goes through _respond, which sets the
 * body into the page frame, and _error is a small page sent the same way; redirects, JSON and
 * plain text fill the record directly and are not framed. The paging helpers work as a pair:
 * _paginate reads a page number from the query, and _page_nav writes links that carry such a
 * number in the field "p".
 */
#include "web/response.h"

#include <cctype>
#include <algorithm>
#include <charconv>

#include "web/templates.h"

namespace wrenlet::web {

// Names are compared exactly, case included, so "Location" and "location" would become two
// entries.
void Headers::set(std::string_view name, std::string_view value) {
  for (auto& item : items_) {
    if (item.first == name) {
      item.second = value;
      return;
    }
  }
  items_.emplace_back(name, value);
}

// The pointer leads into the list itself; a later set may change the value or move the storage, so
// it should not be held across one.
const std::string* Headers::find(std::string_view name) const {
  for (const auto& item : items_) {
    if (item.first == name) return &item.second;
  }
  return nullptr;
}

// Escapes in a single pass over the input, so the "&" of an entity just written is not escaped
// again. Both kinds of quotes are covered, which lets the result stand inside a quoted attribute
// as well as in text.
std::string esc(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string esc(long long n) { return std::to_string(n); }

ResponseData _respond(const Html& body, std::string_view title, int status, bool use_default) {
  ResponseData r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  FramedPage page = frame_page(body.str(), title, use_default);
  r.body = std::move(page.html);
  // Passed on so that whoever sends the response can tell a page framed by the owner's template,
  // with its own inline scripts, from a built-in one.
  r.owner_frame = page.owner_frame;
  return r;
}

ResponseData _redirect(std::string_view location) {
  ResponseData r;
  r.status = 302;
  r.content_type = "text/html; charset=utf-8";
  // Only paths on this server: "//host" would leave it, and so would anything without a slash.
  bool local = !location.empty() && location[0] == '/' && location.substr(0, 2) != "//";
  // A line break in a header value would let the location write headers of its own.
  if (location.find_first_of("\r\n") != std::string_view::npos) local = false;
  r.headers.set("Location", local ? location : "/");
  return r;
}

// The replace handler matters for stored text with invalid UTF-8: under the library's default
// strict handler, dump would throw instead of writing a replacement character.
std::string to_json_text(const nlohmann::ordered_json& data) {
  return data.dump(2, ' ', /*ensure_ascii=*/true, nlohmann::ordered_json::error_handler_t::replace);
}

ResponseData _json_response(const nlohmann::ordered_json& data, int status, Headers headers) {
  ResponseData r;
  r.status = status;
  r.content_type = "application/json";
  r.body = to_json_text(data);
  r.headers = std::move(headers);
  return r;
}

ResponseData _text_response(std::string text, int status, Headers headers) {
  ResponseData r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = std::move(text);
  r.headers = std::move(headers);
  return r;
}

ResponseData _error(int status) {
  struct Kind {
    int status;
    const char* heading;
    const char* title;
    const char* sentence;
  };
  static constexpr Kind kKinds[] = {
      {400, "Bad request", "bad request", "That address is not one this site can answer."},
      {403, "Forbidden", "forbidden", "This page cannot be shown to you."},
      {404, "Not found", "not found", "There is no page at this address."},
  };
  // Starts as the general wording, which stays for a status outside the table: 500 gives the
  // heading "500 Error".
  Kind kind{status, "Error", "error", "This page could not be shown."};
  for (const Kind& k : kKinds) {
    if (k.status == status) kind = k;
  }
  Html body;
  body << "<h1>"_html << status << " " << kind.heading << "</h1><p>"_html << kind.sentence
       << "</p><p>Go to <a href=\"/\">search</a> or to the <a href=\"/pages\">library</a>.</p>"_html;
  return _respond(body, kind.title, status);
}

// Strips blanks and one sign by hand, since from_chars accepts neither blanks nor a leading "+".
// So " +7 " gives 7, while "-5", "7x" and an empty field give 1.
long long _paginate(const FormFields& query, std::string_view key) {
  std::string raw = first_value(query, key, "1");
  std::string_view s = raw;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 1;
  long long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Beyond the last page a list is simply empty; the bound only keeps offsets from overflowing.
  constexpr long long kLargestPage = 1'000'000'000'000'000LL;
  // Digits too many for a long long are still a whole number, so they count as the largest page
  // rather than falling back to 1 as other text does.
  if (ec == std::errc::result_out_of_range && end == s.data() + s.size()) return negative ? 1 : kLargestPage;
  if (ec != std::errc() || end != s.data() + s.size()) return 1;
  if (negative || value < 1) return 1;
  return std::min(value, kLargestPage);
}

// The page given is not checked against the number of pages: one past the end still gets its
// "prev" link but no "next".
Html _page_nav(long long page, long long total, std::string_view base_url, long long per_page) {
  if (per_page <= 0) per_page = PER_PAGE;
  if (total <= per_page) return {};
  // Rounds up, so a partly filled last page counts: 101 entries at 50 per page give (101 + 49) /
  // 50 = 3.
  const long long pages = (total + per_page - 1) / per_page;
  // An address that already has a query, such as "/?q=x", is continued with "&"; a plain one
  // starts its query with "?".
  const Html sep = base_url.find('?') != std::string_view::npos ? "&"_html : "?"_html;
  std::vector<Html> parts;
  if (page > 1) parts.push_back("<a href=\""_html << base_url << sep << "p=" << page - 1 << "\">&laquo; prev</a>"_html);
  parts.push_back(Html() << "page " << page << " of " << pages);
  if (page < pages) parts.push_back("<a href=\""_html << base_url << sep << "p=" << page + 1 << "\">next &raquo;</a>"_html);
  return "<p class=\"pagination\">"_html + join(parts, " | "_html) + "</p>"_html;
}

}  // namespace wrenlet::web
