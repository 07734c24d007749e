// The OpenSearch description's XML.
#include "web/views/opensearch.h"

#include "text/utf8.h"
#include "web/html.h"

namespace wrenlet::web::views {

namespace {

// text escaped for XML, without the control characters XML 1.0 cannot carry at all.
std::string xml_text(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    // The cast matters where char is signed: the bytes of a UTF-8 letter such as 0xC3 would be
    // negative there, fail the test and be dropped.
    if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n') kept += c;
  }
  // Escaping comes after the filter, on the text that is kept.
  return esc(kept);
}

}  // namespace

// The short name is cut before it is escaped, so the limit counts the name's own characters and no
// entity is cut in half: an "&" counts as one, not as the five of "&amp;".
std::string opensearch_description(std::string_view site_name, std::string_view host) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<OpenSearchDescription xmlns=\"http://a9.com/-/spec/opensearch/1.1/\">\n"
         "<ShortName>" +
         xml_text(text::first_chars(site_name, kMaxShortNameChars)) +
         "</ShortName>\n"
         "<Description>Search the pages saved in " +
         xml_text(site_name) +
         "</Description>\n"
         "<InputEncoding>UTF-8</InputEncoding>\n"
         "<Url type=\"text/html\" method=\"get\" template=\"http://" +
         xml_text(host) +
         "/?q={searchTerms}\"/>\n"
         "</OpenSearchDescription>\n";
}

}  // namespace wrenlet::web::views
