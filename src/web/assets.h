// The stylesheet and the icon, compiled into the program and served under /static/. The built-in
// frame links them by names that carry a digest of their text, so a browser may keep them for a
// year and still fetches a changed stylesheet at once; the owner's template links fixed names
// that keep working across versions and are checked again on every use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/response.h"

namespace wrenlet::web::assets {

// The stylesheet's text and the icon's (SVG) text.
std::string_view stylesheet();
std::string_view icon();

// "/static/wrenlet-<first 12 hex digits of the SHA-256 of the text>.css" (and ".svg" for the icon).
const std::string& stylesheet_path();
const std::string& icon_path();
// The fixed names the owner's template uses: "/static/wrenlet.css" and "/static/wrenlet.svg".
inline constexpr std::string_view kFixedStylesheetPath = "/static/wrenlet.css";
inline constexpr std::string_view kFixedIconPath = "/static/wrenlet.svg";

// The answer to a GET of path when path is an asset's address (the hashed and fixed names and
// /favicon.ico), else nothing: an older version's hashed name is no address.
std::optional<ResponseData> static_file(std::string_view path);

}  // namespace wrenlet::web::assets
