// The library's screens: the list of saved pages with its bulk actions, the edit form and the
// delete confirmation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/page_queries.h"
#include "web/html.h"

namespace wrenlet::web::views {

// One screen of the saved-pages list.
struct PageList {
  std::int64_t total = 0;   // pages in all
  long long screen = 1;     // the screen shown, from 1
  std::string message;      // the note of the last action, shown when not empty
  std::vector<storage::ListedPage> pages;
};

Html page_list(const PageList& list);
// tags is the page's tag string as the form shows it ("a, b").
Html edit_page(const storage::StoredPage& page, const std::string& tags);
Html delete_confirm_page(const storage::StoredPage& page);

// What a listed page shows after its title: the note, its tag links and its address (a link when
// it is a web address).
Html page_details(const storage::ListedPage& page);

}  // namespace wrenlet::web::views
