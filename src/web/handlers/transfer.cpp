// Import and export: the JSON export file and its synchronous import (at most MAX_IMPORT pages),
// and the browser bookmark file with its import in the background.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "acquisition/index_pipeline.h"
#include "storage/db.h"
#include "text/unicode.h"
#include "web/bookmark_file.h"
#include "web/bookmark_import.h"
#include "web/export_files.h"
#include "web/handlers.h"
#include "web/request.h"
#include "web/views/transfer.h"

namespace wrenlet::web {

namespace {

constexpr int MAX_IMPORT = 100;

ResponseData bookmark_import_submit(const FormFields& body) {
  const std::string text = first_value(body, "bookmarks");
  if (text.empty()) return handle_import_form(Notice::error("Choose a bookmarks file to upload."));
  BookmarkFile file = read_bookmark_file(text);
  switch (file.outcome) {
    case BookmarkFile::Outcome::kNotABookmarkFile:
      return handle_import_form(Notice::error("That file is not a browser bookmarks file."));
    case BookmarkFile::Outcome::kTooManyBookmarks:
      return handle_import_form(Notice::error("That file holds more than " + std::to_string(kMaxBookmarks) + " bookmarks."));
    case BookmarkFile::Outcome::kRead:
      break;
  }
  if (file.bookmarks.empty()) return handle_import_form(Notice::error("No bookmarks found in that file."));
  if (!start_bookmark_import(std::move(file.bookmarks))) {
    return handle_import_form(Notice::error("A bookmark import is already running."));
  }
  return _redirect("/import");
}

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

ResponseData handle_import_form(const Notice& notice,
                                const std::vector<std::pair<std::string, std::string>>& failures) {
  return _respond(views::import_page({notice, "", failures, bookmark_import_status()}), "import and export");
}

ResponseData handle_import_submit(const FormFields& body) {
  if (first_value(body, "kind") == "bookmarks") return bookmark_import_submit(body);
  const std::string raw = text::unicode_trim(first_value(body, "data"));
  // A refusal of the whole text shows it again as pasted, to be mended.
  auto refused = [&](const std::string& msg) {
    return _respond(views::import_page({Notice::error(msg), first_value(body, "data"), {}, bookmark_import_status()}),
                    "import and export");
  };
  if (raw.empty()) return handle_import_form(Notice::error("Paste JSON data."));
  // The parser keeps its own stack on the heap, so deep nesting cannot overflow ours; the
  // gateway's request limit bounds the size.
  auto data = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (data.is_discarded()) return refused("Invalid JSON.");
  if (!data.is_array()) return refused("Expected a JSON array.");
  if (data.size() > MAX_IMPORT) {
    return refused("Too many entries. Maximum is " + std::to_string(MAX_IMPORT) + ".");
  }
  int imported = 0;
  // Each element that failed, with what failed: the address (or the element's place) and why.
  std::vector<std::pair<std::string, std::string>> errors;
  std::size_t place = 0;
  for (const auto& element : data) {
    ++place;
    if (!element.is_object()) {
      errors.emplace_back("entry " + std::to_string(place), "not an object");
      continue;
    }
    auto url_member = element.find("url");
    auto note_member = element.find("note");
    if ((url_member != element.end() && !url_member->is_string()) ||
        (note_member != element.end() && !note_member->is_string())) {
      errors.emplace_back("entry " + std::to_string(place), "\"url\" and \"note\" must be text");
      continue;
    }
    const std::string url =
        url_member == element.end() ? "" : text::unicode_trim(url_member->get_ref<const std::string&>());
    const std::string note =
        note_member == element.end() ? "" : text::unicode_trim(note_member->get_ref<const std::string&>());
    if (url.empty()) continue;
    try {
      acquisition::index_url(url, note);
      ++imported;
    } catch (const std::exception& e) {
      errors.emplace_back(url, e.what());
    }
  }
  return handle_import_form(Notice::ok("Imported " + std::to_string(imported) + " page(s). " +
                                        std::to_string(errors.size()) + " error(s)."),
                            errors);
}

}  // namespace wrenlet::web
