// The library's screens: the list of saved pages with its bulk actions, the edit form (with
// fetch again) and the delete confirmation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/page_checks.h"
#include "storage/page_queries.h"
#include "web/html.h"
#include "web/notice.h"

namespace wrenlet::web::views {

// Bounds of the list's filter: its length in characters and the words it may hold. A longer
// filter is cut to them (the page says so), keeping each query's cost bounded.
inline constexpr std::size_t kFilterMaxChars = 200;
inline constexpr std::size_t kFilterMaxWords = 10;

// One screen of the saved-pages list.
struct PageList {
  std::int64_t all = 0;     // pages saved
  std::int64_t total = 0;   // pages the filter lets through (all of them without a filter)
  long long screen = 1;     // the screen shown, from 1
  std::string filter;       // the filter as typed (words in title or address)
  bool filtered = false;    // the filter holds at least one word
  bool broken_only = false; // only pages whose address was found gone
  std::string sort;         // "newest", "oldest" or "title"
  std::string address;      // the list's address with its filter and order, without the screen
  Notice message;           // shown first when not empty
  std::vector<storage::ListedPage> pages;
};

Html page_list(const PageList& list);
// tags is the page's tag string as the form shows it ("a, b"); message is shown first when not
// empty; check is what the background checks know of the page.
Html edit_page(const storage::StoredPage& page, const std::string& tags, const Notice& message,
               const std::optional<storage::PageCheck>& check);
Html delete_confirm_page(const storage::StoredPage& page);

// The date of a stored last_modified as a <time> element, or nothing when it holds no date.
Html saved_date(const std::string& last_modified);
// What a listed page shows after its title: the note, its tag links and its address (a link when
// it is a web address).
Html page_details(const storage::ListedPage& page);

}  // namespace wrenlet::web::views
