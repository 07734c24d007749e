// The search page: the search form's fields turned into a search, and its results drawn.
#include "search/search.h"
#include "web/handlers.h"
#include "web/views/search.h"

namespace wrenlet::web {

ResponseData handle_search(const FormFields& query) {
  const search::Results results =
      search::run({.text = first_value(query, "q"), .page = _paginate(query), .per_page = PER_PAGE});
  return _respond(views::search_page(results), results.text);
}

ResponseData handle_search_help() { return _respond(views::search_help_page(), "search help"); }

}  // namespace wrenlet::web
