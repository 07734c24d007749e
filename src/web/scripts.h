// The scripts the pages carry inline, each named once here, and the hashes by which the pages'
// Content-Security-Policy lets exactly these scripts run (and no script an escaping fault might
// let into a page). A change to a script's text changes its hash with it.
#pragma once

#include <string>
#include <string_view>

#include "web/html.h"

namespace wrenlet::web::scripts {

// One inline script: the text between <script> and </script>.
class InlineScript {
 public:
  explicit constexpr InlineScript(std::string_view source) : source_(source) {}
  std::string_view source() const { return source_; }
  // The <script> element that carries it.
  Html element() const;

 private:
  std::string_view source_;
};

// The saved-pages list: "select all" ticks the boxes on screen; a bulk delete is confirmed by the
// number of boxes ticked, and with none ticked it sends nothing.
extern const InlineScript kBulkDelete;
// A page that shows long work reloads itself every two seconds.
extern const InlineScript kReload;
// The settings form: the semantic search box enables or disables the reranker box and dims the
// options that need semantic search. Placed after the form.
extern const InlineScript kSemanticToggle;

// Every page in the built-in frame: "/" typed outside a form field (and without Ctrl, Alt or
// Meta) goes to the search box, its text selected; a page without one opens the search page,
// whose box has the focus.
extern const InlineScript kFocusSearch;

// The CSP source expression that allows a script of this text: 'sha256-' and the base64 of the
// SHA-256 of source.
std::string csp_hash(std::string_view source);
// The hash expressions of every script above, separated by blanks; computed once.
const std::string& script_hashes();

}  // namespace wrenlet::web::scripts
