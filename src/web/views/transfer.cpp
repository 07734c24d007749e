/*
 * Draws the import and export page from an ImportPage: the notice, the form for pasted or uploaded
 * JSON, the bookmark form, the state of the background import, and the downloads. Both import
 * forms post to the same address, and the hidden kind field marks a bookmark upload. Progress
 * needs no script: while an import runs, the page carries a refresh tag that loads it again, and
 * once the import has ended the tag is left out and the outcome is shown.
 */
#include "web/views/transfer.h"

#include <algorithm>
#include <chrono>
#include <string>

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
  // Made valid UTF-8 first, so the cut counts whole characters and the result can go into the
  // page.
  const std::string valid = to_valid_utf8(text);
  const std::string_view kept = text::first_chars(valid, kMaxReasonChars);
  // The sizes are in bytes, but kept is the shorter one just when characters were dropped. A text
  // of exactly 200 characters is returned without an ellipsis.
  return kept.size() < valid.size() ? std::string(kept) + "\xE2\x80\xA6" : valid;
}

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

// n followed by one or many, as n asks.
std::string counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The time an import has left, in words.
std::string time_left_text(std::chrono::seconds left) {
  // Rounds up to whole minutes: 60 seconds give 1 and read "under a minute", 61 give 2 and read
  // "about 2 minutes".
  const auto minutes = (left.count() + 59) / 60;
  if (minutes <= 1) return "under a minute";
  if (minutes < 90) return "about " + std::to_string(minutes) + " minutes";
  // Rounds to the nearest hour. The smallest value here is 90 minutes, which gives 2, so the
  // plural is right.
  return "about " + std::to_string((minutes + 30) / 60) + " hours";
}

// The state of the background import (of either file); while it runs the page reloads itself.
Html import_progress(const BookmarkImportStatus& s) {
  Html h;
  if (s.running) {
    // done counts finished items, so the one in work is done + 1: with 4 of 10 done it says 5 of
    // 10. The cap keeps it from reading 11 of 10 when all are done but the import still runs.
    // Refused and invalid are added up here and told apart in the final result.
    h << "<meta http-equiv=\"refresh\" content=\"2; url=/import\"><p id=\"bookmark-progress\">Importing "_html
      << std::min(s.done + 1, s.total) << " of " << s.total << "\xE2\x80\xA6</p><progress value=\""_html << s.done
      << "\" max=\""_html << s.total << "\"></progress><p id=\"bookmark-counts\">"_html << s.fetched << " fetched, "
      << s.saved_without_fetching << " saved without fetching, " << s.refused + s.invalid << " refused"
      << (s.time_left ? "; time left: " + time_left_text(*s.time_left) : std::string()) << ".</p>"_html;
    // Once cancelling has begun the button is replaced by a message, as the import runs on until
    // the pages in work are finished.
    if (s.cancelled) {
      h << "<p id=\"bookmark-cancelling\">Cancelling: the pages being fetched are finished first.</p>"_html;
    } else {
      h << "<form method=\"post\" action=\"/import/cancel\">"_html << _csrf_field()
        << "<button type=\"submit\">cancel import</button></form>"_html;
    }
  } else if (s.started) {
    // Export files and bookmarks share this status, so the wording is chosen from both the kind of
    // file and whether it was cancelled.
    const char* what = s.export_file ? (s.cancelled ? "Export file import cancelled: " : "Export file imported: ")
                                     : (s.cancelled ? "Bookmark import cancelled: " : "Bookmarks imported: ");
    h << "<p id=\"bookmark-result\">"_html << what << s.fetched << " fetched, " << s.saved_without_fetching
      << " saved without fetching, " << s.refused << " refused, " << s.invalid << " invalid"
      << (s.failed ? ", " + std::to_string(s.failed) + " failed" : std::string())
      << (s.cancelled ? ", " + std::to_string(s.not_reached) + " not reached" : std::string()) << ".</p>"_html;
    h << "<p id=\"bookmark-entries\">"_html << counted(s.entries, "entry", "entries") << " in the file; "
      << counted(s.duplicates, "duplicate", "duplicates") << " merged.</p>"_html;
    if (s.repeated > 0) {
      h << "<p id=\"bookmark-duplicates\">"_html << counted(s.repeated, "address", "addresses")
        << (s.only_twice ? " appeared twice" : " appeared more than once") << "; the last title was kept.</p>"_html;
    }
  }
  // Held back while the import runs; the list appears with the outcome.
  if (!s.running && !s.not_saved.empty()) {
    h << "<p>Not saved:</p><ul id=\"bookmark-not-saved\">"_html;
    for (const auto& [label, reason] : s.not_saved) {
      h << "<li>"_html << shortened(label) << " \xE2\x80\x94 " << shortened(reason) << "</li>"_html;
    }
    // The list may hold fewer items than were counted: 50 listed out of 63 adds "and 13 more". The
    // comparison also keeps the subtraction from going below zero.
    if (s.not_saved.size() < s.not_saved_count) {
      h << "<li>and " << s.not_saved_count - s.not_saved.size() << " more</li>"_html;
    }
    h << "</ul>"_html;
  }
  return h;
}

// The form uses GET, so a ticked box becomes text=1 in the address and an unticked one leaves the
// parameter out.
Html export_section() {
  Html h;
  h << "<h2>export</h2><form method=\"get\" action=\"/export\"><label><input type=\"checkbox\" name=\"text\" "
       "value=\"1\"> include the saved text of every page</label> <button type=\"submit\">download JSON export</button>"
       "</form><p><a href=\"/export/bookmarks\">download bookmarks file</a> \xC2\xB7 <a href=\"/export/database\">"
       "download database backup</a></p>"_html;
  return h;
}

}  // namespace

// The multipart encoding is needed for the file's contents to be sent along with the pasted text.
// The shift by 20 turns the upload limit from bytes into MiB. The sample in the placeholder and
// the typed data go in as plain text and are escaped, so the quotes in the sample do not end the
// attribute.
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
