/*
 * Turns outside text into links, leaving HTML escaping to Html's operator<< and adding the scheme
 * check and percent-encoding here.
 */
#include "web/links.h"

#include "acquisition/url.h"

namespace wrenlet::web {

Html link_or_text(std::string_view url, const Html& text) {
  if (url.substr(0, 8) != "https://" && url.substr(0, 7) != "http://") return text;
  Html h;
  // As a string_view, url is escaped here, so a quote in it cannot end the href; text is already
  // Html and goes in unchanged.
  h << "<a href=\""_html << url << "\" rel=\"noreferrer noopener\">"_html << text << "</a>"_html;
  return h;
}

std::string safe_clean_url(std::string_view url) {
  try {
    return acquisition::clean_url(url);
  } catch (const std::exception&) {
    return std::string(url);
  }
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so bytes above 127 index kHex within 0 to 15: byte 0xC3 gives %C3.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Html tag_link(std::string_view name) {
  Html h;
  h << "<a href=\"/tags/"_html << percent_encode(name) << "\">["_html << name << "]</a>"_html;
  return h;
}

}  // namespace wrenlet::web
