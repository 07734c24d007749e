// The page frame: the built-in frame with its navigation bar, the user's own template, and the
// starting template offered on the settings page.
#pragma once

#include <string>
#include <string_view>

namespace wrenlet::web {

// The starting template offered on the settings page; it has no navigation bar.
extern const std::string DEFAULT_TEMPLATE;
// Where a frame takes the page's own HTML.
inline constexpr std::string_view CONTENT_MARKER = "{{content}}";

// The built-in frame for the current site name.
std::string _default_template();
// body_html set into the frame: the built-in one when use_default, else the user's template
// (custom_template) when it is set and holds the content marker, else the built-in one.
std::string wrap_page(const std::string& body_html, bool use_default = false);

}  // namespace wrenlet::web
