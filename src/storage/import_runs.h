// The work list of the background import: one run (the file being imported) and its entries,
// each with the outcome it met. The list is written whole when the import starts, so an import
// stopped part-way (the program ended or killed) resumes at the next start from the entries not
// yet done, and the summary accounts for every entry of the file. Entries naming the same address
// are merged as they are written. Every call works on the caller's connection inside the caller's
// transaction and never commits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/connection.h"

namespace wrenlet::storage {

// What became of an entry; the numbers are stored.
enum class ImportOutcome : int {
  kPending = 0,
  kFetched = 1,
  kSavedWithoutFetching = 2,
  kRefused = 3,     // the target check refused the address
  kInvalid = 4,     // no usable web address, or an unusable entry of the file
  kFailed = 5,      // the database could not save it
  kNotReached = 6,  // the import was cancelled first
};
inline constexpr std::size_t kImportOutcomes = 7;

// One entry of either file, as the import saves it.
struct ImportEntry {
  std::int64_t place = 0;  // 1-based place in the file (of its first appearance)
  std::string key;         // the cleaned web address entries are merged on; empty: never merged
  std::string label;       // names the entry in the list of those not saved
  std::string url;         // as the file gives it
  std::string title;
  std::string note;
  bool keep_note = false;  // an empty note leaves the note of a page already saved as it is
  std::string body;        // the text stored when the page cannot be fetched
  std::string summary;
  std::string last_modified;  // kept on the saved page; empty: now
  std::vector<std::string> tags;
  std::string refusal;  // the file's entry is unusable, and why
};

enum class ImportKind : int { kBookmarks = 0, kExport = 1 };
enum class ImportState : int { kRunning = 0, kDone = 1, kCancelled = 2 };

struct ImportRun {
  std::int64_t id = 0;
  ImportKind kind = ImportKind::kBookmarks;
  ImportState state = ImportState::kRunning;
  std::int64_t entries = 0;     // entries of the file, duplicates included
  std::int64_t first_id = 1;    // the page id the run gives the entry at place 1, when free
  std::int64_t listed = 0;      // entries of the work list (after merging)
  std::int64_t duplicates = 0;  // entries merged into an earlier one of the same address
  std::int64_t repeated = 0;    // addresses that appeared more than once
  bool only_twice = true;       // no address appeared three times or more
  std::string file_error;       // the file could not be read again to the end
};

// Writes a new run's work list, entry by entry, replacing every earlier run. The run is
// kRunning from the start: the caller commits once, after finish.
class ImportListWriter {
 public:
  ImportListWriter(Connection& db, ImportKind kind);
  // Adds the next entry of the file; one whose key an earlier entry has is merged into it: the
  // later title, note, text, summary and time win where given, tags are joined.
  void add(ImportEntry entry);
  // Records the file's entry count; returns the run's id.
  std::int64_t finish(const std::string& file_error = "");

 private:
  Connection& db_;
  std::int64_t run_ = 0;
  std::int64_t entries_ = 0;
};

// The latest run, finished or not; nullopt before any.
std::optional<ImportRun> latest_import_run(Connection& db);

// The places and keys of the run's entries still pending, in file order.
std::vector<std::pair<std::int64_t, std::string>> pending_import_entries(Connection& db, std::int64_t run);

// The entry at place; nullopt when there is none.
std::optional<ImportEntry> import_entry(Connection& db, std::int64_t run, std::int64_t place);

// Records the entry's outcome and, for one not saved, why.
void mark_import_entry(Connection& db, std::int64_t run, std::int64_t place, ImportOutcome outcome,
                       const std::string& reason);

// How many of the run's entries met each outcome, indexed by ImportOutcome.
std::array<std::int64_t, kImportOutcomes> import_outcome_counts(Connection& db, std::int64_t run);

// The entries not saved (label, reason), in file order, at most limit of them.
std::vector<std::pair<std::string, std::string>> import_not_saved(Connection& db, std::int64_t run,
                                                                  std::size_t limit);
// How many entries were not saved.
std::int64_t count_import_not_saved(Connection& db, std::int64_t run);

// Ends the run: kCancelled marks every pending entry not reached. The saved data of the entries
// is dropped; their outcomes stay for the summary.
void end_import_run(Connection& db, std::int64_t run, ImportState state);

}  // namespace wrenlet::storage
