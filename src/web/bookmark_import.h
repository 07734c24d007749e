// The imports that run as one background task (at most one at a time): a browser bookmark file,
// and Wrenlet's own JSON export file read from disk one entry at a time. Each entry goes through
// the index pipeline with its note (a bookmark's description); an entry whose site blocks
// automated access, answers with an error or cannot be reached is stored from its own data
// (title, the export's saved text or summary, a bookmark's description) so that none is lost; an
// address the target check refuses, or no web address at all, is skipped and reported. An export
// entry keeps its tags and the time it was saved. The import page reads the progress.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "web/bookmark_file.h"

namespace wrenlet::web {

struct BookmarkImportStatus {
  bool started = false;   // an import has run since the program started
  bool export_file = false;  // the import is of an export file, not of a bookmark file
  bool running = false;
  std::size_t total = 0;
  std::size_t done = 0;
  std::size_t fetched = 0;
  std::size_t saved_without_fetching = 0;
  std::size_t refused = 0;
  std::size_t invalid = 0;
  // Addresses (or an entry's place) that were not saved, each with the reason, in file order.
  std::vector<std::pair<std::string, std::string>> not_saved;
};

// Starts importing bookmarks on a thread of its own; false, changing nothing, when an import is
// still running. Any thread may call it.
bool start_bookmark_import(std::vector<Bookmark> bookmarks);

// Starts importing the export file at file, read once already without fault and holding total
// entries, on a thread of its own; the file is removed once the import ends. False, changing
// nothing (the file stays), when an import is still running.
bool start_export_import(std::filesystem::path file, std::size_t total);

// A copy of the current (or last) import's progress.
BookmarkImportStatus bookmark_import_status();

}  // namespace wrenlet::web
