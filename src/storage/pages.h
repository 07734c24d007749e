// Saved pages: every write to a page row and to what hangs off it (its links and tags) — saving
// under an address, editing, retagging and deleting — and the two look-ups by address that the
// saving paths need. Each function works on the caller's connection inside the caller's
// transaction and never commits; the full-text row follows by trigger, vectors by cascade.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/connection.h"

namespace wrenlet::storage {

// A page as a saving path hands it over. The views must outlive the save_page call.
struct PageRecord {
  std::string_view url;  // the normalised address: the page's key
  std::string_view title;
  std::string_view body;
  std::string_view note;
  std::string_view last_modified;  // "%Y-%m-%dT%H:%M:%S"
  std::string_view summary;
  // The mesh destination the page was saved from. Absent: a new page gets none and a page
  // already saved keeps its own.
  std::optional<std::string_view> reticulum_dest;
  // The id a new page takes when no page has it yet (an import numbers its pages in the file's
  // order, whatever order their fetches end in). Absent or taken: the next id.
  std::optional<std::int64_t> new_id;
};

// What saving an address that already has a page changes of that page.
enum class OnSaved {
  kReplace,   // title, body, note, time, summary (and the destination when one is given)
  kNoteOnly,  // the note alone: what a fetch stored is kept. A page saved new so was not fetched:
              // its text is fetched in the background (storage/page_checks.h)
};

// Saves the record under its address and returns the page's id: a new page, or the page already
// there (keeping its id, tags and links) changed as on_saved says.
std::int64_t save_page(Connection& db, const PageRecord& page, OnSaved on_saved = OnSaved::kReplace);

// One link read from a page.
struct LinkRow {
  std::string_view url;
  std::string_view label;
};

// Makes the page's stored links exactly links, in order.
void replace_page_links(Connection& db, std::int64_t page_id, const std::vector<LinkRow>& links);

// The id of the page saved under url, if there is one.
std::optional<std::int64_t> find_page_id(Connection& db, std::string_view url);
// The note of the page saved under url, if there is one.
std::optional<std::string> find_page_note(Connection& db, std::string_view url);

// Sets the time of the page's last save ("%Y-%m-%dT%H:%M:%S"): a restored page keeps the time it
// had in the backup.
void set_page_saved_time(Connection& db, std::int64_t page_id, std::string_view last_modified);

// What the owner's edit form sets on a page; tags is a tag string (tags.h).
struct PageEdit {
  std::string_view title;
  std::string_view summary;
  std::string_view note;
  std::string_view tags;
};

// Sets the page's title, summary, note and tags, then drops tags no page carries any more.
// False, writing nothing, when no page has that id (removed meanwhile).
bool edit_page(Connection& db, std::int64_t page_id, const PageEdit& edit);

// Adds names to the page's own tags; with none, the page is left as it is.
void add_page_tags(Connection& db, std::int64_t page_id, const std::vector<std::string>& names);

// How a retag treats the tags a page already has.
enum class RetagMode { kAdd, kReplace };

// Gives every page of page_ids the tags of tag_string, added to or replacing its own, then drops
// tags no page carries any more. False, writing nothing, when an id names no page.
bool retag_pages(Connection& db, const std::vector<std::int64_t>& page_ids, std::string_view tag_string,
                 RetagMode mode);

// Deletes the pages with their tags and links (ids that name no page are passed over), then drops
// tags no page carries any more. Their full-text rows and stored vectors go by trigger and cascade.
// REQUIRES: db enforces foreign keys (every pooled connection does).
void delete_pages(Connection& db, const std::vector<std::int64_t>& page_ids);

}  // namespace wrenlet::storage
