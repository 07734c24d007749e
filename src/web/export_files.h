// The files the library can be downloaded as: Wrenlet's own JSON export, which its import reads
// back, and the Netscape bookmark file that browsers and bookmark managers exchange. Both are
// written row by row from the store (storage/page_queries), without building a document tree of
// the whole store.
#pragma once

#include <ostream>
#include <string>

#include "storage/connection.h"

namespace wrenlet::web {

// Every page as a JSON array in ascending id order, written row by row to out exactly as
// to_json_text would write that array (two-space indentation, pure ASCII); "[]" when empty. Each
// object holds "url", "title" and "note" first, as the earliest exports did, then "summary",
// "tags" (an array, names in byte order) and "last_modified" (the time of the page's last save,
// "%Y-%m-%dT%H:%M:%S"), and with with_text its saved text as "text".
void write_export_json(storage::Connection& db, bool with_text, std::ostream& out);
// write_export_json into a string.
std::string export_json(storage::Connection& db, bool with_text = false);

// Every page as a Netscape bookmark file in ascending id order: title, address, the note as the
// description, the tags in TAGS and last_modified as LAST_MODIFIED (Unix seconds) when present.
std::string export_bookmarks(storage::Connection& db);

// A stored timestamp ("%Y-%m-%dT%H:%M:%S", local time) as Unix seconds; -1 when it is not one.
long long timestamp_to_unix(std::string_view timestamp);

}  // namespace wrenlet::web
