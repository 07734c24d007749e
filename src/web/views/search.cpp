// The search page's markup.
#include "web/views/search.h"

#include "web/links.h"
#include "web/response.h"

namespace wrenlet::web::views {

namespace {

// An address from outside as a link around label when it is a web address, else label alone.
Html link_or_label(std::string_view url, std::string_view label) {
  return link_or_text(url, Html::text(label));
}

Html search_form(const search::Results& results) {
  Html html;
  html << "<form method=\"get\" action=\"/\"><input type=\"search\" id=\"q\" aria-label=\"search\" name=\"q\" value=\""_html
       << results.text << "\" placeholder=\"search your index\" size=\"40\""_html;
  // The home page is for typing a search: the box takes the keys at once. A page of results
  // leaves the focus where the browser puts it, so the results can be read from the top.
  if (results.text.empty()) html << " autofocus"_html;
  html << "> <button type=\"submit\">search</button></form><p class=\"meta\">"_html
       << results.pages_indexed << " pages indexed \xC2\xB7 <a href=\"/add\">+ add url</a></p>"_html;
  return html;
}

// The excerpt with its matched words in <mark>; every piece is text from the page, escaped.
Html excerpt_paragraph(const search::Excerpt& excerpt) {
  Html html;
  html << "<p class=\"excerpt\">"_html;
  for (const auto& piece : excerpt) {
    if (piece.marked) {
      html << "<mark>"_html << piece.text << "</mark>"_html;
    } else {
      html << piece.text;
    }
  }
  return html << "</p>"_html;
}

Html result_block(const search::PageResult& page) {
  Html html;
  html << "<div class=\"result\">"_html << link_or_label(page.url, page.title) << "<br><small>"_html << page.url
       << "</small>"_html;
  if (!page.summary.empty()) html << "<br>"_html << page.summary;
  if (!page.excerpt.empty()) html << excerpt_paragraph(page.excerpt);
  if (!page.note.empty()) html << "<div class=\"note\"><em>"_html << page.note << "</em></div>"_html;
  if (!page.tags.empty()) {
    html << "<div class=\"tags\">"_html;
    for (std::size_t i = 0; i < page.tags.size(); ++i) {
      if (i) html << " "_html;
      html << "<a href=\"/tags/"_html << percent_encode(page.tags[i]) << "\" class=\"tag\">["_html << page.tags[i]
           << "]</a>"_html;
    }
    html << "</div>"_html;
  }
  return html << "</div>"_html;
}

Html trusted_block(const std::vector<search::TrustedLink>& links) {
  if (links.empty()) return {};
  Html html;
  html << "<details class=\"trusted\"><summary>from your trusted sites ("_html << links.size()
       << ")</summary><ul>"_html;
  for (const auto& l : links) {
    html << "<li>"_html << link_or_label(safe_clean_url(l.url), l.label) << " <small>\xE2\x80\x94 from "_html
         << l.source_title << "</small></li>"_html;
  }
  return html << "</ul></details>"_html;
}

Html friends_block(const search::FriendMatches& group) {
  Html html;
  html << "<details class=\"remote\" open><summary>from "_html << group.peer << " ("_html << group.matches.size()
       << ")</summary><ul>"_html;
  for (const auto& m : group.matches) {
    const std::string clean = safe_clean_url(m.url);
    html << "<li>"_html << link_or_label(clean, m.title);
    if (!m.note.empty()) html << " \xE2\x80\x94 <em>"_html << m.note << "</em>"_html;
    html << " <small>("_html << clean << ")</small></li>"_html;
  }
  return html << "</ul></details>"_html;
}

}  // namespace

Html search_page(const search::Results& results) {
  Html html = search_form(results);
  if (results.text.empty()) return html;
  if (results.total > 0) {
    html << "<p class=\"result-count\">"_html << results.total << (results.total == 1 ? " result" : " results")
         << "</p>"_html;
  }
  if (results.own.empty()) html << "<p>No results in your index.</p>"_html;
  for (const auto& page : results.own) html << result_block(page);
  html << _page_nav(results.page, results.total, "/?q=" + percent_encode(results.text), results.per_page);
  html << trusted_block(results.trusted);
  for (const auto& group : results.friends) html << friends_block(group);
  return html;
}

}  // namespace wrenlet::web::views
