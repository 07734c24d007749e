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
  return "<p><b><a href=\"/\">" + esc(site_name) +
         "</a></b> | <a href=\"/\">search</a> | <a href=\"/pages\">browse</a> | <a href=\"/tags\">tags</a>"
         " | <a href=\"/subscriptions\">subscriptions</a> | <a href=\"/style\">customize</a>"
         " | <a href=\"/about\">about</a></p>";
}

}  // namespace

const std::string DEFAULT_TEMPLATE = std::string(kHead) + "\n{{content}}\n</body>\n</html>";

std::string _default_template() {
  return std::string(kHead) + "\n" + navigation_bar(storage::get_setting("site_name", "wrenlet")) +
         "\n<hr>\n{{content}}\n</body>\n</html>";
}

std::string wrap_page(const std::string& body_html, bool use_default) {
  std::string frame;
  if (!use_default) frame = storage::get_setting("custom_template", "");
  if (frame.empty() || frame.find(CONTENT_MARKER) == std::string::npos) frame = _default_template();

  std::string out;
  out.reserve(frame.size() + body_html.size());
  std::size_t pos = 0;
  for (auto hit = frame.find(CONTENT_MARKER); hit != std::string::npos; hit = frame.find(CONTENT_MARKER, pos)) {
    out.append(frame, pos, hit - pos);
    out += body_html;
    pos = hit + CONTENT_MARKER.size();
  }
  out.append(frame, pos);
  return out;
}

}  // namespace wrenlet::web
