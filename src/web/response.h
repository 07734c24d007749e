// The response record every page handler returns, and the builders that make it: framed HTML
// pages, redirects, JSON, plain text and error pages. Also HTML escaping and page numbers.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/html.h"
#include "web/request.h"

namespace wrenlet::web {

// Header name -> value in insertion order; setting an existing name replaces its value in place.
class Headers {
 public:
  void set(std::string_view name, std::string_view value);
  // The value of name, or nullptr.
  const std::string* find(std::string_view name) const;
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct ResponseData {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  Headers headers;
  // The page is framed by the owner's own template, which may carry inline scripts of its own.
  bool owner_frame = false;
  // When set, the body is instead this file's content, sent from disk in pieces; the gateway
  // removes the file once it is sent (or cannot be). For downloads too large to hold in memory.
  std::filesystem::path body_file{};
};

inline constexpr int PER_PAGE = 10;          // results per search page
inline constexpr int BROWSE_PER_PAGE = 50;   // entries per saved-pages or tag page

// esc(std::string_view) is in web/html.h.
std::string esc(long long n);

// A framed HTML page. title is the page's own part of its title ("library", the query); the frame
// adds the site name.
ResponseData _respond(const Html& body, std::string_view title, int status = 200, bool use_default = false);
// A 302 to a path on this server; any other location becomes "/".
ResponseData _redirect(std::string_view location);
// JSON written with two-space indentation, pure ASCII, members in insertion order.
ResponseData _json_response(const nlohmann::ordered_json& data, int status = 200, Headers headers = {});
ResponseData _text_response(std::string text, int status = 200, Headers headers = {});
// The framed error page: "<status> Not found" (or Bad request, Forbidden) as its heading, a sentence
// and the ways back to search and the library.
ResponseData _error(int status);

// The JSON text that _json_response sends.
std::string to_json_text(const nlohmann::ordered_json& data);

// The 1-based page number in query field key; anything that is not a whole number >= 1 gives 1.
long long _paginate(const FormFields& query, std::string_view key = "p");
// The pagination line under a list, or nothing when everything fits on one page. base_url is the
// list's address as text (escaped here); per_page 0 means PER_PAGE.
Html _page_nav(long long page, long long total, std::string_view base_url, long long per_page = 0);

}  // namespace wrenlet::web
