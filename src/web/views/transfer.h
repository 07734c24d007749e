// The import and export page: the forms for a Wrenlet export file (pasted or uploaded) and for a
// browser bookmark file, the progress or outcome of the background import of either, and the
// downloads (the JSON export with or without the saved text, the bookmark file, the database).
#pragma once

#include <string>

#include "web/bookmark_import.h"
#include "web/html.h"
#include "web/notice.h"

namespace wrenlet::web::views {

struct ImportPage {
  Notice message;  // what the last import said, first on the page; may be empty
  std::string typed_data;  // the export-file text as pasted, shown again after a refusal
  BookmarkImportStatus bookmarks;
};

Html import_page(const ImportPage& page);

}  // namespace wrenlet::web::views
