/*
 * Renders the forms through which a site enters the index, and the one that subscribes to another
 * instance. Each page puts the notice first under kMessageId, then a POST form with the
 * _csrf_field. When the notice is an error, refused_by supplies attributes that point a field at
 * that message by the same id. The manual form takes the add form's values along in hidden inputs,
 * so its one POST carries the whole entry.
 */
#include "web/views/add.h"

#include "text/unicode.h"
#include "web/dispatch.h"

namespace wrenlet::web::views {

namespace {

// Passed to notice_html and named in aria-describedby. The two must stay equal, or a marked field
// points at nothing.
constexpr std::string_view kMessageId = "add-message";

// The attributes that tie a field to the refusal shown above the form.
Html refused_by(const Notice& notice) {
  // Anything but an error with content yields no attributes, so a form shown for the first time
  // has no field marked invalid.
  if (notice.kind != Notice::Kind::kError || notice.empty()) return {};
  // The leading space lets the result go straight after another attribute's closing quote.
  return " aria-invalid=\"true\" aria-describedby=\""_html << kMessageId << "\""_html;
}

// A labelled one-line text field: label, line break, input, two line breaks.
Html text_field(const char* id, const char* name, const char* label, const std::string& value,
                const char* placeholder, const Html& extra = {}) {
  // extra lands inside the input tag, after size, so it must hold attributes and begin with a
  // space, as the result of refused_by does.
  Html h;
  h << "<label for=\""_html << id << "\">"_html << label << "</label><br><input type=\"text\" name=\""_html << name
    << "\" id=\""_html << id << "\" value=\""_html << value << "\" placeholder=\""_html << placeholder
    << "\" size=\"50\""_html << extra << "><br><br>"_html;
  return h;
}

}  // namespace

Html add_page(bool subscribe, const Notice& notice, const AddFields& typed) {
  Html h;
  if (subscribe) {
    h << "<h1>subscribe</h1>"_html << notice_html(notice, kMessageId)
      << "<p>Subscribe to a friend's Wrenlet instance to sync their index</p>"
         "<form method=\"post\" action=\"/subscriptions/add\">"_html
      << _csrf_field()
      << text_field("subscribe-hash", "dest_hash", "destination hash", "", "destination hash (32 hex chars)")
      << "<button type=\"submit\">subscribe</button></form>"
         "<p><small>or <a href=\"/add\">add a single site</a></small></p>"_html;
  } else {
    h << "<h1>add url</h1>"_html << notice_html(notice, kMessageId)
      << "<p>Add a site to your index</p><form method=\"post\" action=\"/add\">"_html << _csrf_field()
      << text_field("add-url", "url", "address", typed.url, "https://example.com/article", refused_by(notice))
      << text_field("add-note", "note", "note", typed.note, "why are you saving this? (optional)")
      << text_field("add-tags", "tags", "tags", typed.tags, "tags (comma-separated, e.g. solarpunk, mesh)")
      << "<button type=\"submit\">index</button></form>"_html;
  }
  h << "<a href=\"/\">back</a>"_html;
  return h;
}

// The title and the description are marked separately: on an error, only a field that is blank
// after trimming gets refused_by. With the title "  " and the description "News", the title alone
// is marked. The required attribute does not cover this case, since a browser accepts spaces as a
// value.
Html manual_entry_page(const ManualFields& typed, const Notice& notice) {
  const AddFields& add = typed.add;
  Html h;
  h << "<h1>add url (manual entry)</h1>"_html << notice_html(notice, kMessageId) << "<p><strong>"_html << add.url
    << "</strong> blocks automated access. You can still save it manually:</p>"
       "<form method=\"post\" action=\"/add/manual\">"_html
    << _csrf_field() << "<input type=\"hidden\" name=\"url\" value=\""_html << add.url
    << "\"><input type=\"hidden\" name=\"note\" value=\""_html << add.note
    << "\"><input type=\"hidden\" name=\"tags\" value=\""_html << add.tags
    << "\"><label for=\"manual-title\">Title:</label><br><input type=\"text\" name=\"manual_title\" "
       "id=\"manual-title\" value=\""_html
    << typed.title << "\" size=\"50\" placeholder=\"page title\" required"_html
    << (text::unicode_trim(typed.title).empty() ? refused_by(notice) : Html())
    << "><br><br><label for=\"manual-description\">Description:</label><br><textarea name=\"manual_description\" "
       "id=\"manual-description\" rows=\"4\" cols=\"50\" placeholder=\"what is this site about?\" required"_html
    << (text::unicode_trim(typed.description).empty() ? refused_by(notice) : Html()) << ">"_html << typed.description
    << "</textarea><br><br><button type=\"submit\">save manually</button></form>"
       "<a href=\"/\">back</a>"_html;
  return h;
}

}  // namespace wrenlet::web::views
