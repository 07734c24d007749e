// The add pages: the form that adds one site, its subscribe variant, and the manual entry offered
// for a site that refuses automated access. After a refusal each form shows what was typed.
#pragma once

#include <string>

#include "web/html.h"
#include "web/notice.h"

namespace wrenlet::web::views {

// What the owner typed into the add form.
struct AddFields {
  std::string url;
  std::string note;
  std::string tags;
};

// What the manual-entry form carries: the add form's fields and the title and description typed.
struct ManualFields {
  AddFields add;
  std::string title;
  std::string description;
};

// The add form holding typed, or the subscribe form when subscribe; notice comes first.
Html add_page(bool subscribe, const Notice& notice, const AddFields& typed = {});
// The manual-entry form for typed.add.url, carrying the note and tags the owner already typed.
Html manual_entry_page(const ManualFields& typed, const Notice& notice = {});

}  // namespace wrenlet::web::views
