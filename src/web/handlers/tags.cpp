// Tag pages: every tag in use with its page count, and the pages that carry one tag.
#include "storage/db.h"
#include "storage/page_queries.h"
#include "storage/tags.h"
#include "web/handlers.h"
#include "web/views/tags.h"

namespace wrenlet::web {

ResponseData handle_tags() {
  std::vector<storage::TagCount> tags;
  {
    auto db = storage::get_db();
    tags = storage::tags_in_use(*db);
  }
  return _respond(views::tag_list_page(tags), "tags");
}

ResponseData handle_tag_browse(const std::string& tag, const FormFields& query) {
  views::TagPages shown;
  shown.tag = tag;
  shown.screen = _paginate(query);
  {
    auto db = storage::get_db();
    shown.total = storage::count_pages_with_tag(*db, tag);
    shown.pages = storage::list_pages_with_tag(*db, tag, BROWSE_PER_PAGE, (shown.screen - 1) * BROWSE_PER_PAGE);
  }
  return _respond(views::tag_page(shown), "tag " + tag);
}

}  // namespace wrenlet::web
