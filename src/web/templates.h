// The page frame: the built-in frame with its navigation bar, the user's own template, and the
// starting template offered on the settings page.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wrenlet::web {

// The starting template offered on the settings page; it has no navigation bar.
extern const std::string DEFAULT_TEMPLATE;
// Where a frame takes the page's own HTML.
inline constexpr std::string_view CONTENT_MARKER = "{{content}}";
// Where a frame takes the page's whole title, escaped; the first kMaxTitleMarkers are filled in.
inline constexpr std::string_view TITLE_MARKER = "{{title}}";
inline constexpr int kMaxTitleMarkers = 4;
// The largest template the settings page stores and the frame uses: every page is at most this
// much larger than its own HTML. A larger stored one is passed over for the built-in frame.
inline constexpr std::size_t kMaxTemplateBytes = 256 * 1024;

// The built-in frame for the current site name.
std::string _default_template();
// A page set into its frame, and whether that frame is the owner's own template (whose inline
// scripts the page's policy must let run).
struct FramedPage {
  std::string html;
  bool owner_frame = false;
};

// body_html set into the frame: the built-in one when use_default, else the user's template
// (custom_template) when it is set, holds the content marker and is at most kMaxTemplateBytes,
// else the built-in one. The page goes in once, at the first marker; later markers are dropped.
FramedPage frame_page(const std::string& body_html, std::string_view title = {}, bool use_default = false);
// frame_page(body_html, {}, use_default).html
std::string wrap_page(const std::string& body_html, bool use_default = false);
// The whole title of a page whose own part is title: "<title> – <site name>", or the site name
// alone when title is empty.
std::string page_title(std::string_view title);

}  // namespace wrenlet::web
