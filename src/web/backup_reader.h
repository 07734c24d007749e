// The reader of Wrenlet's JSON export file, for its import: one pass over the text (a pasted
// string or an uploaded file read from disk) that hands over one entry at a time, so that memory
// follows the largest entry and not the whole file. The file is hostile input: nesting depth,
// the number of entries and the size of each entry are bounded while it is read, before any value
// is built, and a file that breaks a bound or the JSON grammar is refused with the reason.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenlet::web {

// The largest import form the gateway takes (an export file uploaded or pasted). The gateway
// receives it into a file; the import reads the export from disk one entry at a time.
inline constexpr std::size_t kMaxImportUpload = 256 * 1024 * 1024;

// One element of the export's top-level array. Members other than these are read past.
struct BackupEntry {
  std::size_t place = 0;       // 1-based place of the element in the array
  std::string url;
  std::string title;
  std::string note;
  std::string summary;
  std::string last_modified;   // "%Y-%m-%dT%H:%M:%S" as exported; empty when absent or malformed
  std::vector<std::string> tags;
  std::optional<std::string> text;  // the saved text, when the export carries it
  // Why the element cannot be imported ("not an object", a member of the wrong type, too large);
  // empty for a usable entry.
  std::string refusal;
};

struct BackupLimits {
  std::size_t max_depth = 8;          // arrays and objects open at once, the outer array included
  std::size_t max_entries = 100000;   // elements of the outer array
  std::size_t max_entry_bytes = 16 * 1024 * 1024;  // strings and keys of one element, 16 per value
};

struct BackupReadResult {
  bool ok = false;
  std::string error;        // why the text as a whole was refused, when !ok
  std::size_t entries = 0;  // elements handed over (all of them when ok)
};

// Reads in (JSON text) and calls each with every element of its top-level array in order; each
// may move from the entry. Stops at the first fault of the text as a whole: not JSON, not an
// array, nested deeper or holding more elements than limits allow. Elements already handed over
// stay handed over, so a caller that must not act on a faulty file reads it once first.
BackupReadResult read_backup(std::istream& in, const BackupLimits& limits,
                             const std::function<void(BackupEntry&)>& each);
BackupReadResult read_backup(std::string_view text, const BackupLimits& limits,
                             const std::function<void(BackupEntry&)>& each);

}  // namespace wrenlet::web
