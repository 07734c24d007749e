#include "web/templates.h"

#include "storage/settings.h"
#include "web/response.h"

namespace wrenlet::web {

namespace {

constexpr std::string_view kHead =
    "<html>\n"
    "<head>\n"
    "<meta name=\"referrer\" content=\"no-referrer\">\n"
    "<meta http-equiv=\"x-dns-prefetch-control\" content=\"off\">\n"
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
         "\n<hr>\n{{content}}\n</body>\n</html>";
}

FramedPage frame_page(const std::string& body_html, bool use_default) {
  std::string frame;
  if (!use_default) frame = storage::custom_template();
  const bool owner_frame = frame.size() <= kMaxTemplateBytes && frame.find(CONTENT_MARKER) != std::string::npos;
  if (!owner_frame) frame = _default_template();
  const auto first = frame.find(CONTENT_MARKER);

  // Once only: a template of many markers would otherwise make every page that many times its size.
  std::string out;
  out.reserve(frame.size() + body_html.size());
  out.append(frame, 0, first);
  out += body_html;
  std::size_t pos = first + CONTENT_MARKER.size();
  for (auto hit = frame.find(CONTENT_MARKER, pos); hit != std::string::npos; hit = frame.find(CONTENT_MARKER, pos)) {
    out.append(frame, pos, hit - pos);
    pos = hit + CONTENT_MARKER.size();
  }
  out.append(frame, pos);
  return {std::move(out), owner_frame};
}

std::string wrap_page(const std::string& body_html, bool use_default) { return frame_page(body_html, use_default).html; }

}  // namespace wrenlet::web
