// The import of a browser bookmark file, run as one background task (at most one at a time):
// each bookmark goes through the index pipeline with its description as the note; a bookmark
// whose site blocks automated access, answers with an error or cannot be reached is stored from
// its own data (title, description) so that none is lost; an address the target check refuses,
// or no web address at all, is skipped and reported. The import page reads the progress.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "web/bookmark_file.h"

namespace wrenlet::web {

struct BookmarkImportStatus {
  bool started = false;   // an import has run since the program started
  bool running = false;
  std::size_t total = 0;
  std::size_t done = 0;
  std::size_t fetched = 0;
  std::size_t saved_without_fetching = 0;
  std::size_t refused = 0;
  std::size_t invalid = 0;
  // Addresses that were not saved, each with the reason, in file order.
  std::vector<std::pair<std::string, std::string>> not_saved;
};

// Starts importing bookmarks on a thread of its own; false, changing nothing, when an import is
// still running. Any thread may call it.
bool start_bookmark_import(std::vector<Bookmark> bookmarks);

// A copy of the current (or last) import's progress.
BookmarkImportStatus bookmark_import_status();

}  // namespace wrenlet::web
