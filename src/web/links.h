// Links to addresses that came from outside (saved pages, other sites' links, peers): only http
// and https addresses become links; anything else (a script address, no scheme) is shown as text.
#pragma once

#include <string>
#include <string_view>

#include "web/html.h"

namespace wrenlet::web {

// An <a> to url (rel noreferrer noopener) around text when url starts with http:// or https://;
// otherwise text alone.
Html link_or_text(std::string_view url, const Html& text);
// clean_url of url, or url unchanged when it cannot be normalised.
std::string safe_clean_url(std::string_view url);
// Every byte but A-Z a-z 0-9 - . _ ~ as %XX, so the text survives as one path segment or query value.
std::string percent_encode(std::string_view text);
// The link "[name]" to a tag's page; the name is percent-encoded in the address so that names
// holding "?", "#", "%" or "&" reach their own page.
Html tag_link(std::string_view name);

}  // namespace wrenlet::web
