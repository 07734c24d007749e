#include "web/views/transfer.h"

#include <algorithm>

#include "text/utf8.h"
#include "web/dispatch.h"
#include "web/request.h"

namespace wrenlet::web::views {

namespace {

// Longest address or reason shown for an element that failed, in characters.
constexpr std::size_t kMaxReasonChars = 200;

// text cut to kMaxReasonChars characters, with an ellipsis when something was cut.
std::string shortened(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  const std::string_view kept = text::first_chars(valid, kMaxReasonChars);
  return kept.size() < valid.size() ? std::string(kept) + "\xE2\x80\xA6" : valid;
}

Html import_failures(const std::vector<std::pair<std::string, std::string>>& failures) {
  if (failures.empty()) return {};
  Html h;
  h << "<ul id=\"import-errors\">"_html;
  for (const auto& [what, why] : failures) {
    h << "<li>"_html << shortened(what) << " \xE2\x80\x94 " << shortened(why) << "</li>"_html;
  }
  h << "</ul>"_html;
  return h;
}

// The upload form and the state of the bookmark import; while it runs the page reloads itself.
Html bookmark_section(const BookmarkImportStatus& s) {
  Html h;
  h << "<h2>bookmarks file</h2><p><label for=\"bookmarks-file\">Or upload the bookmarks file your browser "
       "exports (HTML).</label></p><form method=\"post\" action=\"/import\" enctype=\"multipart/form-data\">"_html
    << _csrf_field()
    << "<input type=\"hidden\" name=\"kind\" value=\"bookmarks\">"
       "<input type=\"file\" name=\"bookmarks\" id=\"bookmarks-file\" accept=\".html,.htm,text/html\"> "
       "<button type=\"submit\">import bookmarks</button></form>"_html;
  if (s.running) {
    h << "<meta http-equiv=\"refresh\" content=\"2; url=/import\"><p id=\"bookmark-progress\">Importing "_html
      << std::min(s.done + 1, s.total) << " of " << s.total << "\xE2\x80\xA6</p><progress value=\""_html << s.done
      << "\" max=\""_html << s.total << "\"></progress>"_html;
  } else if (s.started) {
    h << "<p id=\"bookmark-result\">Bookmarks imported: "_html << s.fetched << " fetched, "
      << s.saved_without_fetching << " saved without fetching, " << s.refused << " refused, " << s.invalid
      << " invalid.</p>"_html;
    if (!s.not_saved.empty()) {
      h << "<p>Not saved:</p><ul id=\"bookmark-not-saved\">"_html;
      for (const auto& [url, reason] : s.not_saved) h << "<li>"_html << url << " \xE2\x80\x94 " << reason << "</li>"_html;
      h << "</ul>"_html;
    }
  }
  return h;
}

}  // namespace

Html import_page(const ImportPage& page) {
  Html h;
  h << "<h1>import</h1>"_html << notice_html(page.message)
    << "<p><label for=\"import-data\">Paste the contents of a wrenlet export file (JSON).</label></p>"
       "<form method=\"post\" action=\"/import\">"_html
    << _csrf_field() << "<textarea name=\"data\" id=\"import-data\" rows=\"12\" cols=\"60\" placeholder=\""_html
    << R"([{"url": "...", "note": "..."}])" << "\">"_html << page.typed_data
    << "</textarea><br><br><button type=\"submit\">import</button></form>"_html << import_failures(page.failures)
    << bookmark_section(page.bookmarks) << "<a href=\"/pages\">back</a>"_html;
  return h;
}

}  // namespace wrenlet::web::views
