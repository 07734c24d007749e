// What a page says about the owner's last action, drawn first in the page's content: a report
// (role "status", which screen readers read out when it appears) or a refusal (role "alert",
// read out at once). The stylesheet tells the two apart by their roles and classes.
#pragma once

#include <string_view>
#include <utility>

#include "web/html.h"

namespace wrenlet::web {

struct Notice {
  enum class Kind { kOk, kError };
  Kind kind = Kind::kOk;
  Html text;  // nothing to say when empty

  static Notice ok(Html text) { return {Kind::kOk, std::move(text)}; }
  static Notice ok(std::string_view text) { return ok(Html::text(text)); }
  static Notice error(Html text) { return {Kind::kError, std::move(text)}; }
  static Notice error(std::string_view text) { return error(Html::text(text)); }

  bool empty() const { return text.empty(); }
};

// The notice's paragraph, or nothing when it is empty. id, when given, lets form fields name
// the notice as their description.
inline Html notice_html(const Notice& notice, std::string_view id = {}) {
  if (notice.empty()) return {};
  Html h;
  h << (notice.kind == Notice::Kind::kError ? "<p class=\"message error\" role=\"alert\""_html
                                            : "<p class=\"message ok\" role=\"status\""_html);
  if (!id.empty()) h << " id=\""_html << id << "\""_html;
  h << ">"_html << notice.text << "</p>"_html;
  return h;
}

}  // namespace wrenlet::web
