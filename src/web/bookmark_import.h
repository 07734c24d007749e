// The imports that run as one background task (at most one at a time): a browser bookmark file,
// and Wrenlet's own JSON export file read from disk one entry at a time. The file's entries are
// first written to the work list in the database (entries of the same address merged, the last
// title kept); then several entries are fetched at once (kImportFetches, at most kFetchesPerHost
// to one host), each marked done with its outcome. An import stopped part-way resumes at the
// next start (resume_import). Each entry goes through the index pipeline with its note (a
// bookmark's description); an entry whose site blocks automated access, answers with an error or
// cannot be reached is stored from its own data (title, the export's saved text or summary, a
// bookmark's description) so that none is lost; an address the target check refuses, or no web
// address at all, is skipped and reported. An export entry keeps its tags and the time it was
// saved. The import page reads the progress.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/bookmark_file.h"

namespace wrenlet::web {

// Entries fetched at once, and at most to one host.
inline constexpr std::size_t kImportFetches = 8;
inline constexpr std::size_t kFetchesPerHost = 2;
// Longest wait for one name lookup during an import, and the time after which a lookup that
// found nothing counts as unanswered (acquisition::LookupMemory).
inline constexpr std::chrono::seconds kImportLookupTimeout{8};
inline constexpr std::chrono::seconds kImportSlowLookupFailure{2};

struct BookmarkImportStatus {
  bool started = false;      // there is an import to report: running, or the last one
  bool export_file = false;  // the import is of an export file, not of a bookmark file
  bool running = false;
  bool cancelled = false;    // the import was cancelled (or is being, while running)
  std::size_t entries = 0;   // entries of the file, duplicates included
  std::size_t total = 0;     // entries to import, duplicates merged
  std::size_t done = 0;
  std::size_t fetched = 0;
  std::size_t saved_without_fetching = 0;
  std::size_t refused = 0;
  std::size_t invalid = 0;
  std::size_t failed = 0;       // not saved for a fault of the database
  std::size_t not_reached = 0;  // left when the import was cancelled
  std::size_t duplicates = 0;   // entries merged into an earlier one of the same address
  std::size_t repeated = 0;     // addresses that appeared more than once
  bool only_twice = true;       // none appeared more than twice
  std::optional<std::chrono::seconds> time_left;  // while running, once it can be told
  // Addresses (or an entry's place) that were not saved, each with the reason, in file order;
  // at most kMaxListedNotSaved, of not_saved_count.
  std::vector<std::pair<std::string, std::string>> not_saved;
  std::size_t not_saved_count = 0;
};

// Most entries not saved that the status lists.
inline constexpr std::size_t kMaxListedNotSaved = 1000;

// Writes the bookmarks to the work list and starts importing them on a thread of its own; false,
// changing nothing, when an import is still running. Throws when the work list cannot be
// written. Any thread may call it.
bool start_bookmark_import(const std::vector<Bookmark>& bookmarks);

// As start_bookmark_import, for the export file at file, read once already without fault; the
// caller removes the file once this returns.
bool start_export_import(const std::filesystem::path& file);

// Resumes the import a stop left unfinished, if any. Called once at start-up.
void resume_import();

// Asks the running import to stop: the entries being fetched are finished, the rest are reported
// as not reached. False when no import runs.
bool cancel_import();

// The current (or last) import's progress.
BookmarkImportStatus bookmark_import_status();

}  // namespace wrenlet::web
