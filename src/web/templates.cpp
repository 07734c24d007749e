#include "web/templates.h"

#include "storage/settings.h"
#include "web/assets.h"
#include "web/response.h"
#include "web/scripts.h"

namespace wrenlet::web {

namespace {

// The head of every frame, up to and including <body>; stylesheet and icon are the addresses it
// links, and search_title (escaped) names the search engine a browser may add from its address bar.
std::string head(std::string_view stylesheet, std::string_view icon, std::string_view search_title) {
  return "<!DOCTYPE html>\n"
         "<html lang=\"en\">\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"x-dns-prefetch-control\" content=\"off\">\n"
         "<title>{{title}}</title>\n"
         "<link rel=\"stylesheet\" href=\"" +
         std::string(stylesheet) +
         "\">\n"
         "<link rel=\"icon\" href=\"" +
         std::string(icon) +
         "\" type=\"image/svg+xml\">\n"
         "<link rel=\"search\" type=\"application/opensearchdescription+xml\" title=\"" +
         esc(search_title) +
         "\" href=\"/opensearch.xml\">\n"
         "</head>\n"
         "<body>";
}

constexpr std::string_view kTail = "\n</main>\n</body>\n</html>";

std::string navigation_bar(const std::string& site_name) {
  Html h;
  h << "<header><nav aria-label=\"main\"><ul><li class=\"site\"><a href=\"/\">"_html << site_name
    << "</a></li><li><a href=\"/\">search</a></li><li><a href=\"/pages\">browse</a></li>"
       "<li><a href=\"/tags\">tags</a></li><li><a href=\"/subscriptions\">subscriptions</a></li>"
       "<li><a href=\"/style\">customize</a></li><li><a href=\"/about\">about</a></li></ul></nav></header>"_html;
  return std::move(h).str();
}

}  // namespace

// The owner keeps this text long after this version: it links the assets by their fixed names.
const std::string DEFAULT_TEMPLATE = head(assets::kFixedStylesheetPath, assets::kFixedIconPath,
                                          storage::kSiteName.absent) +
                                     "\n<main>\n{{content}}" + std::string(kTail);

std::string _default_template() {
  const std::string site = storage::get_site_name();
  return head(assets::stylesheet_path(), assets::icon_path(), site) + "\n" + navigation_bar(site) +
         "\n<main>\n{{content}}\n</main>\n" + scripts::kFocusSearch.element().str() + "\n</body>\n</html>";
}

std::string page_title(std::string_view title) {
  std::string site = storage::get_site_name();
  if (title.empty()) return site;
  return std::string(title) + " \xE2\x80\x93 " + site;
}

FramedPage frame_page(const std::string& body_html, std::string_view title, bool use_default) {
  std::string frame;
  if (!use_default) frame = storage::custom_template();
  const bool owner_frame = frame.size() <= kMaxTemplateBytes && frame.find(CONTENT_MARKER) != std::string::npos;
  if (!owner_frame) frame = _default_template();
  // The frame without its content markers: the page goes in once, at the first one; later ones are
  // dropped, since a template of many would otherwise make every page that many times its size.
  const auto first = frame.find(CONTENT_MARKER);
  std::string before = frame.substr(0, first);
  std::string after;
  std::size_t pos = first + CONTENT_MARKER.size();
  for (auto hit = frame.find(CONTENT_MARKER, pos); hit != std::string::npos; hit = frame.find(CONTENT_MARKER, pos)) {
    after.append(frame, pos, hit - pos);
    pos = hit + CONTENT_MARKER.size();
  }
  after.append(frame, pos);

  // Title markers are looked for in the frame's own text only, never in a title or a page put in
  // before; only the first few are filled, for the same reason as above.
  const std::string title_text = esc(page_title(title));
  int filled = 0;
  auto fill_titles = [&](std::string& part) {
    std::string done;
    std::size_t at = 0;
    for (auto hit = part.find(TITLE_MARKER); hit != std::string::npos && filled < kMaxTitleMarkers;
         hit = part.find(TITLE_MARKER, at)) {
      done.append(part, at, hit - at);
      done += title_text;
      at = hit + TITLE_MARKER.size();
      ++filled;
    }
    done.append(part, at);
    part = std::move(done);
  };
  fill_titles(before);
  fill_titles(after);

  std::string out;
  out.reserve(before.size() + body_html.size() + after.size());
  out += before;
  out += body_html;
  out += after;
  return {std::move(out), owner_frame};
}

std::string wrap_page(const std::string& body_html, bool use_default) { return frame_page(body_html, {}, use_default).html; }

}  // namespace wrenlet::web
