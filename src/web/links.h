// Links to addresses that came from outside (saved pages, other sites' links, peers): only http
// and https addresses become links; anything else (a script address, no scheme) is shown as text.
#pragma once

#include <string>
#include <string_view>

namespace wrenlet::web {

// An <a> to url (rel noreferrer noopener) around text_html when url starts with http:// or
// https://; otherwise text_html alone. text_html is already escaped; url is escaped here.
std::string link_or_text(std::string_view url, const std::string& text_html);
// clean_url of url, or url unchanged when it cannot be normalised.
std::string safe_clean_url(std::string_view url);
// Every byte but A-Z a-z 0-9 - . _ ~ as %XX, so the text survives as one path segment or query value.
std::string percent_encode(std::string_view text);
// The link "[name]" to a tag's page; the name is percent-encoded in the address so that names
// holding "?", "#", "%" or "&" reach their own page.
std::string tag_link(std::string_view name);

}  // namespace wrenlet::web
