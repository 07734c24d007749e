#include "web/views/transfer.h"

#include <algorithm>

#include "text/utf8.h"
#include "web/backup_reader.h"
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

// Most entries listed as not saved; the rest are counted.
constexpr std::size_t kMaxListedNotSaved = 1000;

Html bookmark_form() {
  Html h;
  h << "<h2>bookmarks file</h2><p><label for=\"bookmarks-file\">Or upload the bookmarks file your browser "
       "exports (HTML).</label></p><form method=\"post\" action=\"/import\" enctype=\"multipart/form-data\">"_html
    << _csrf_field()
    << "<input type=\"hidden\" name=\"kind\" value=\"bookmarks\">"
       "<input type=\"file\" name=\"bookmarks\" id=\"bookmarks-file\" accept=\".html,.htm,text/html\"> "
       "<button type=\"submit\">import bookmarks</button></form>"_html;
  return h;
}

// The state of the background import (of either file); while it runs the page reloads itself.
Html import_progress(const BookmarkImportStatus& s) {
  Html h;
  if (s.running) {
    h << "<meta http-equiv=\"refresh\" content=\"2; url=/import\"><p id=\"bookmark-progress\">Importing "_html
      << std::min(s.done + 1, s.total) << " of " << s.total << "\xE2\x80\xA6</p><progress value=\""_html << s.done
      << "\" max=\""_html << s.total << "\"></progress>"_html;
  } else if (s.started) {
    h << "<p id=\"bookmark-result\">"_html << (s.export_file ? "Export file imported: " : "Bookmarks imported: ")
      << s.fetched << " fetched, " << s.saved_without_fetching << " saved without fetching, " << s.refused
      << " refused, " << s.invalid << " invalid.</p>"_html;
  }
  if (!s.running && !s.not_saved.empty()) {
    h << "<p>Not saved:</p><ul id=\"bookmark-not-saved\">"_html;
    const std::size_t listed = std::min(s.not_saved.size(), kMaxListedNotSaved);
    for (std::size_t i = 0; i < listed; ++i) {
      h << "<li>"_html << shortened(s.not_saved[i].first) << " \xE2\x80\x94 " << shortened(s.not_saved[i].second)
        << "</li>"_html;
    }
    if (listed < s.not_saved.size()) h << "<li>and " << s.not_saved.size() - listed << " more</li>"_html;
    h << "</ul>"_html;
  }
  return h;
}

Html export_section() {
  Html h;
  h << "<h2>export</h2><form method=\"get\" action=\"/export\"><label><input type=\"checkbox\" name=\"text\" "
       "value=\"1\"> include the saved text of every page</label> <button type=\"submit\">download JSON export</button>"
       "</form><p><a href=\"/export/bookmarks\">download bookmarks file</a> \xC2\xB7 <a href=\"/export/database\">"
       "download database backup</a></p>"_html;
  return h;
}

}  // namespace

Html import_page(const ImportPage& page) {
  Html h;
  h << "<h1>import</h1>"_html << notice_html(page.message)
    << "<p><label for=\"import-data\">Paste the contents of a wrenlet export file (JSON).</label></p>"
       "<form method=\"post\" action=\"/import\" enctype=\"multipart/form-data\">"_html
    << _csrf_field() << "<textarea name=\"data\" id=\"import-data\" rows=\"12\" cols=\"60\" placeholder=\""_html
    << R"([{"url": "...", "note": "..."}])" << "\">"_html << page.typed_data
    << "</textarea><br><label for=\"import-file\">Or choose an export file (at most "_html
    << (kMaxImportUpload >> 20) << " MiB):</label> <input type=\"file\" name=\"file\" id=\"import-file\" "
       "accept=\".json,application/json\"><br><br><button type=\"submit\">import</button></form>"_html
    << bookmark_form() << import_progress(page.bookmarks) << export_section()
    << "<a href=\"/pages\">back</a>"_html;
  return h;
}

}  // namespace wrenlet::web::views
