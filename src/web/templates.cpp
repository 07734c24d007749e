#include "web/templates.h"

#include "storage/settings.h"
#include "web/response.h"
#include "web/scripts.h"

namespace wrenlet::web {

namespace {

constexpr std::string_view kHead =
    "<html>\n"
    "<head>\n"
    "<meta name=\"referrer\" content=\"no-referrer\">\n"
    "<meta http-equiv=\"x-dns-prefetch-control\" content=\"off\">\n"
    "<title>{{title}}</title>\n"
    "</head>\n"
    "<body>";

std::string navigation_bar(const std::string& site_name) {
  Html h;
  h << "<p><b><a href=\"/\">"_html << site_name
    << "</a></b> | <a href=\"/\">search</a> | <a href=\"/pages\">browse</a> | <a href=\"/tags\">tags</a>"
       " | <a href=\"/subscriptions\">subscriptions</a> | <a href=\"/style\">customize</a>"
       " | <a href=\"/about\">about</a></p>"_html;
  return std::move(h).str();
}

}  // namespace

const std::string DEFAULT_TEMPLATE = std::string(kHead) + "\n{{content}}\n</body>\n</html>";

std::string _default_template() {
  return std::string(kHead) + "\n" + navigation_bar(storage::get_site_name()) +
         "\n<hr>\n{{content}}\n" + scripts::kFocusSearch.element().str() + "\n</body>\n</html>";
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
