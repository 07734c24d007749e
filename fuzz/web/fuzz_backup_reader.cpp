// An export file given to the import: the reader either refuses the whole text with a reason or
// hands over entries in order, never more than the bound, each within the entry size bound.
#include <cstdint>
#include <string>

#include "web/backup_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  wrenlet::web::BackupLimits limits;
  limits.max_entries = 1000;
  limits.max_entry_bytes = 64 * 1024;
  std::size_t seen = 0;
  auto result = wrenlet::web::read_backup(input, limits, [&](wrenlet::web::BackupEntry& entry) {
    if (entry.place != ++seen) __builtin_trap();
    std::size_t bytes = entry.url.size() + entry.title.size() + entry.note.size() + entry.summary.size() +
                        entry.last_modified.size() + (entry.text ? entry.text->size() : 0);
    for (const auto& tag : entry.tags) bytes += tag.size();
    if (bytes > limits.max_entry_bytes) __builtin_trap();
  });
  if (seen > limits.max_entries || result.entries != seen) __builtin_trap();
  if (result.ok != result.error.empty()) __builtin_trap();
  return 0;
}
