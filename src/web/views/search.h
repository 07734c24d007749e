// The search page drawn from a search's results: the search form with the index's size, then
// the number of results and the shown page of them, each with an excerpt of its saved text, page
// links, trusted sites and friends' matches.
#pragma once

#include "search/search.h"
#include "web/html.h"

namespace wrenlet::web::views {

// The search page's body.
Html search_page(const search::Results& results);
// The search help page's body: the query syntax with an example of each form.
Html search_help_page();

}  // namespace wrenlet::web::views
