// The add pages: the form that adds one site, its subscribe variant, and the manual entry offered
// for a site that refuses automated access.
#pragma once

#include <string>

#include "web/html.h"

namespace wrenlet::web::views {

// The add form, or the subscribe form when subscribe; msg is shown under the form.
Html add_page(bool subscribe, const Html& msg);
// The manual-entry form for url, carrying the note and tags the owner already typed.
Html manual_entry_page(const std::string& url, const std::string& note, const std::string& tags);

}  // namespace wrenlet::web::views
