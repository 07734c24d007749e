// The search page's markup.
#include "web/views/search.h"

#include "web/links.h"
#include "web/response.h"
#include "web/views/saved_copy.h"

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
  html << "> <button type=\"submit\">search</button></form><p class=\"meta\">"_html << results.pages_indexed
       << " pages indexed \xC2\xB7 <a href=\"/add\">+ add url</a> \xC2\xB7 "
          "<a href=\"/search/help\" class=\"search-help\">search help</a></p>"_html;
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
  html << "<div class=\"result\">"_html << link_or_label(page.url, page.title)
       << (page.broken ? " "_html + broken_badge() : Html()) << "<br><small>"_html << page.url
       << "</small> <a href=\""_html << saved_copy_address(page.id) << "\" class=\"copy-link\">saved copy</a>"_html;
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
  // A fused ranking mixes the pages holding some of the words among the rest: the count says so.
  bool partial_shown = false;
  for (const auto& page : results.own) partial_shown = partial_shown || page.partial;
  if (results.total > 0) {
    html << "<p class=\"result-count\">"_html << results.total << (results.total == 1 ? " result" : " results");
    if (results.fused && partial_shown) html << " \xC2\xB7 including pages with some of your words";
    html << "</p>"_html;
  }
  if (results.own.empty()) html << "<p>No results in your index.</p>"_html;
  // The keyword ranking keeps them after the pages holding every word, under a heading of their
  // own: before the first of them, or atop every later page of results.
  const long long first_rank = (results.page - 1) * results.per_page;
  for (std::size_t i = 0; i < results.own.size(); ++i) {
    const long long rank = first_rank + static_cast<long long>(i);
    if (results.partial_from >= 0 && (rank == results.partial_from || (i == 0 && rank > results.partial_from))) {
      html << "<h2 class=\"partial\">pages with some of your words</h2>"_html;
    }
    html << result_block(results.own[i]);
  }
  html << _page_nav(results.page, results.total, "/?q=" + percent_encode(results.text), results.per_page);
  html << trusted_block(results.trusted);
  for (const auto& group : results.friends) html << friends_block(group);
  return html;
}

Html search_help_page() {
  return "<h1>search help</h1>"
         "<p>Type words to find the pages that hold them. Pages holding every word come first; after them come "
         "pages with some of your words. The last word also finds longer words it begins (<code>gard</code> finds "
         "garden). Common words such as <em>the</em> or <em>with</em> are left out.</p>"
         "<dl>"
         "<dt><code>\"exact phrase\"</code></dt><dd>pages holding these words together, in this order</dd>"
         "<dt><code>-word</code></dt><dd>leave out pages holding the word (<code>-\"a phrase\"</code> too)</dd>"
         "<dt><code>#tag</code> or <code>tag:name</code></dt><dd>only pages carrying the tag</dd>"
         "<dt><code>site:example.org</code></dt><dd>only pages on example.org or its subdomains</dd>"
         "</dl>"
         "<p>Forms can be combined: <code>compost -peat site:example.org #garden</code>. Filters alone, such as "
         "<code>#garden</code>, list the pages they keep, the most recently saved first. Words that only look like "
         "these forms are searched as words: <code>C#</code>, <code>-5</code>, <code>e-mail</code>.</p>"
         "<p><a href=\"/\">back to search</a></p>"_html;
}

}  // namespace wrenlet::web::views
