// Import and export: the JSON export file and its synchronous import (at most MAX_IMPORT pages),
// and the browser bookmark file.
#include <nlohmann/json.hpp>

#include "acquisition/index_pipeline.h"
#include "storage/db.h"
#include "storage/unicode_text.h"
#include "web/dispatch.h"
#include "web/handlers.h"
#include "web/export_files.h"

namespace wrenlet::web {

namespace {

constexpr int MAX_IMPORT = 100;

}  // namespace

ResponseData handle_export() {
  ResponseData r;
  r.content_type = "application/json";
  {
    auto db = storage::get_db();
    r.body = export_json(*db);
  }
  r.headers.set("Content-Disposition", "attachment; filename=wrenlet-export.json");
  return r;
}

ResponseData handle_export_bookmarks() {
  ResponseData r;
  {
    auto db = storage::get_db();
    r.body = export_bookmarks(*db);
  }
  r.headers.set("Content-Disposition", "attachment; filename=wrenlet-bookmarks.html");
  return r;
}

ResponseData handle_import_form(const std::string& msg) {
  return _respond(
      "<h1>import</h1><p>Paste the contents of a wrenlet export file (JSON).</p>"
      "<form method=\"post\" action=\"/import\">" + _csrf_field() +
      "<textarea name=\"data\" rows=\"12\" cols=\"60\" placeholder=\"" + esc(R"([{"url": "...", "note": "..."}])") +
      "\"></textarea><br><br><button type=\"submit\">import</button></form>"
      "<p>" + msg + "</p><a href=\"/pages\">back</a>");
}

ResponseData handle_import_submit(const FormFields& body) {
  const std::string raw = storage::unicode_trim(first_value(body, "data"));
  if (raw.empty()) return handle_import_form("Paste JSON data.");
  // The parser keeps its own stack on the heap, so deep nesting cannot overflow ours; the
  // gateway's request limit bounds the size.
  auto data = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (data.is_discarded()) return handle_import_form("Invalid JSON.");
  if (!data.is_array()) return handle_import_form("Expected a JSON array.");
  if (data.size() > MAX_IMPORT) {
    return handle_import_form("Too many entries. Maximum is " + std::to_string(MAX_IMPORT) + ".");
  }
  int imported = 0;
  int errors = 0;
  for (const auto& element : data) {
    if (!element.is_object()) {
      ++errors;
      continue;
    }
    auto url_member = element.find("url");
    auto note_member = element.find("note");
    if ((url_member != element.end() && !url_member->is_string()) ||
        (note_member != element.end() && !note_member->is_string())) {
      ++errors;
      continue;
    }
    const std::string url =
        url_member == element.end() ? "" : storage::unicode_trim(url_member->get_ref<const std::string&>());
    const std::string note =
        note_member == element.end() ? "" : storage::unicode_trim(note_member->get_ref<const std::string&>());
    if (url.empty()) continue;
    try {
      acquisition::index_url(url, note);
      ++imported;
    } catch (const std::exception&) {
      ++errors;
    }
  }
  return handle_import_form("Imported " + std::to_string(imported) + " page(s). " + std::to_string(errors) +
                            " error(s).");
}

}  // namespace wrenlet::web
