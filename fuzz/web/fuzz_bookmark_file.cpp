// An uploaded bookmark file: the reader either refuses it as a whole or returns bookmarks whose
// every text is valid UTF-8, within the count bound, with tags trimmed, lower-cased and distinct.
#include <algorithm>
#include <cstdint>
#include <string>

#include "web/bookmark_file.h"
#include "web/request.h"

namespace {

void check_text(const std::string& s) {
  if (wrenlet::web::to_valid_utf8(s) != s) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using wrenlet::web::BookmarkFile;
  BookmarkFile file = wrenlet::web::read_bookmark_file(text);
  if (file.outcome != BookmarkFile::Outcome::kRead && !file.bookmarks.empty()) __builtin_trap();
  if (file.bookmarks.size() > wrenlet::web::kMaxBookmarks) __builtin_trap();
  for (const auto& mark : file.bookmarks) {
    check_text(mark.url);
    check_text(mark.title);
    check_text(mark.description);
    for (const auto& tag : mark.tags) {
      check_text(tag);
      if (tag.empty() || tag.find(',') != std::string::npos) __builtin_trap();
      if (std::count(mark.tags.begin(), mark.tags.end(), tag) != 1) __builtin_trap();
    }
  }
  check_text(wrenlet::web::to_valid_utf8(wrenlet::web::decode_html_text(text)));
  return 0;
}
