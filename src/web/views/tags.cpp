/*
 * Draws the list of tags and one screen of a tag's pages, percent-encoding each tag name for its
 * address and writing it as text for display.
 */
#include "web/views/tags.h"

#include "web/links.h"
#include "web/response.h"
#include "web/views/library.h"

namespace wrenlet::web::views {

Html tag_list_page(const std::vector<storage::TagCount>& tags) {
  if (tags.empty()) return "<p>No tags yet. Add tags when saving or editing pages.</p><a href=\"/\">back</a>"_html;
  Html h;
  h << "<h1>tags</h1><ul>"_html;
  for (const auto& tag : tags) {
    h << "<li><a href=\"/tags/"_html << percent_encode(tag.name) << "\">"_html << tag.name << "</a> ("_html
      << tag.pages << ")</li>"_html;
  }
  h << "</ul>"_html;
  return h;
}

Html tag_page(const TagPages& tag) {
  Html h;
  h << "<h1>tag: "_html << tag.tag << "</h1><p>"_html << tag.total << " page(s)</p><ul>"_html;
  for (const auto& page : tag.pages) h << "<li>"_html << page.title << page_details(page) << "</li>"_html;
  // total covers all screens while pages holds just this one, so the navigation is given total and
  // the page size, not the length of the list.
  h << "</ul>"_html << _page_nav(tag.screen, tag.total, "/tags/" + percent_encode(tag.tag), BROWSE_PER_PAGE)
    << "<a href=\"/tags\">all tags</a> | <a href=\"/\">back</a>"_html;
  return h;
}

}  // namespace wrenlet::web::views
