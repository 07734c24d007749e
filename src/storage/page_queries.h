// Reads of saved pages for the screens and files that show them: counts, the library's listing
// (filtered by words, in one of three orders), a tag's newest-first listing, one page by id, and the rows the export files are
// written from. Every function works on the caller's connection and only reads; the writes, and
// the look-ups by address the saving paths need, are in storage/pages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/connection.h"

namespace wrenlet::storage {

// A page as a list shows it, with its tag names in ascending byte order.
struct ListedPage {
  std::int64_t id = 0;
  std::string url;
  std::string title;
  std::string note;
  std::string saved;  // last_modified as stored: "%Y-%m-%dT%H:%M:%S", or whatever an older file holds
  std::vector<std::string> tags;
  bool broken = false;  // the last link check found the address gone
};

// The orders the library lists pages in. Ties (pages saved in the same second, equal titles) go
// by id, so that screens never overlap.
enum class PageOrder {
  kNewest,  // latest last_modified first
  kOldest,  // earliest last_modified first
  kTitle,   // title without regard to ASCII case
};

// The fields of one page that the edit and delete screens show.
struct StoredPage {
  std::int64_t id = 0;
  std::string url;
  std::string title;
  std::string note;
  std::string summary;
};

// Everything the saved copy of a page shows.
struct PageCopy {
  std::int64_t id = 0;
  std::string url;
  std::string title;
  std::string note;
  std::string saved;  // last_modified as stored
  std::string text;   // the saved text
  std::vector<std::string> tags;
};

// One page as the export files write it; tags (comma-joined in byte order) and last_modified
// are filled only by for_each_page_with_tags.
struct ExportRow {
  std::string url;
  std::string title;
  std::string note;
  std::string last_modified;
  std::string tags;
};

// One page as the JSON backup writes it: tags in byte order; text only when asked for.
struct BackupRow {
  std::string url;
  std::string title;
  std::string note;
  std::string summary;
  std::string last_modified;
  std::vector<std::string> tags;
  std::string text;
};

// Number of saved pages.
std::int64_t count_pages(Connection& db);
// Number of pages that have at least one embedded chunk.
std::int64_t count_pages_with_vectors(Connection& db);
// The page with this id, or nothing.
std::optional<StoredPage> find_page(Connection& db, std::int64_t id);
// The saved copy of the page with this id, or nothing.
std::optional<PageCopy> find_page_copy(Connection& db, std::int64_t id);

// Number of pages whose title or address holds every one of words (ASCII letters match either
// case; every other character, % _ and \ included, only itself), and with broken_only that are
// marked broken. No words: every page (or every broken one).
std::int64_t count_pages(Connection& db, const std::vector<std::string>& words, bool broken_only = false);
// At most limit of the pages count_pages(db, words, broken_only) counts, from offset, in order.
std::vector<ListedPage> list_pages(Connection& db, const std::vector<std::string>& words, PageOrder order,
                                   std::int64_t limit, std::int64_t offset, bool broken_only = false);
// Number of pages that carry the tag named tag.
std::int64_t count_pages_with_tag(Connection& db, std::string_view tag);
// At most limit pages carrying the tag named tag, from offset, newest first.
std::vector<ListedPage> list_pages_with_tag(Connection& db, std::string_view tag, std::int64_t limit,
                                            std::int64_t offset);

// Calls each with url, title and note of every page in ascending id order, one row at a time.
void for_each_page(Connection& db, const std::function<void(const ExportRow&)>& each);
// As for_each_page, with last_modified and the page's tags filled in.
void for_each_page_with_tags(Connection& db, const std::function<void(const ExportRow&)>& each);
// Every page in ascending id order with its summary, time of the last save and tags, and with
// with_text its saved text, one row at a time.
void for_each_page_for_backup(Connection& db, bool with_text, const std::function<void(const BackupRow&)>& each);

}  // namespace wrenlet::storage
