// The import page: the form for a Wrenlet export file with the outcome of the last import of one,
// and the form for a browser bookmark file with the progress or outcome of its background import.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "web/bookmark_import.h"
#include "web/html.h"
#include "web/notice.h"

namespace wrenlet::web::views {

struct ImportPage {
  Notice message;  // what the last import said, first on the page; may be empty
  std::string typed_data;  // the export-file text as pasted, shown again after a refusal
  // Elements of the export file that failed: the address (or the element's place) and why.
  std::vector<std::pair<std::string, std::string>> failures;
  BookmarkImportStatus bookmarks;
};

Html import_page(const ImportPage& page);

}  // namespace wrenlet::web::views
