// The saved copy page and the marks that lead to it.
#include "web/views/saved_copy.h"

#include <ctime>

#include "web/links.h"
#include "web/views/library.h"

namespace wrenlet::web::views {

namespace {

constexpr std::string_view kSpace = " \t\r\n\f\v";

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  // Without this return, text of nothing but white space would call substr with npos, which
  // throws.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Where the sentence that runs past from ends: after its ". ", "! " or "? ", or npos.
std::size_t sentence_end_after(std::string_view s, std::size_t from) {
  // Stops one byte short of the end, since a mark needs a space after it. A mark that closes the
  // text is not reported, as nothing would be left to split off.
  for (std::size_t i = from; i + 1 < s.size(); ++i) {
    // The result is the index of the space, so the piece before it keeps its mark. Cutting beside
    // an ASCII byte never splits a UTF-8 character.
    if ((s[i] == '.' || s[i] == '!' || s[i] == '?') && s[i + 1] == ' ') return i + 1;
  }
  return std::string_view::npos;
}

// A time in seconds since the epoch as local "YYYY-MM-DD HH:MM".
std::string local_minute(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // localtime_r fills the local tm, so calls on different threads share no buffer.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// What the background checks know of the page, in a sentence or two.
Html check_status(const storage::PageCheck& check) {
  Html h;
  // A broken address takes precedence over the plain "Last checked" line, and a last_check of 0
  // prints neither. The fetch note below is independent and can follow either one.
  if (check.broken) {
    h << "<p id=\"check-status\">"_html << broken_badge() << " The address was found gone ("_html << check.last_result
      << ", " << local_minute(check.last_check) << "). This copy is what Wrenlet saved of it.</p>"_html;
  } else if (check.last_check > 0) {
    h << "<p id=\"check-status\">Last checked "_html << local_minute(check.last_check) << ": " << check.last_result
      << ".</p>"_html;
  }
  if (check.needs_fetch) {
    h << "<p id=\"fetch-status\">The page's text could not be fetched yet; Wrenlet tries again in the background ("_html
      << check.fetch_tries << (check.fetch_tries == 1 ? " try" : " tries") << " so far).</p>"_html;
  }
  return h;
}

}  // namespace

// The pieces are views into text, not copies, so text must outlive the result.
std::vector<std::string_view> split_paragraphs(std::string_view text) {
  std::vector<std::string_view> paragraphs;
  auto add = [&](std::string_view piece) {
    piece = trimmed(piece);
    // For example, take 1000 bytes with sentence marks at 590 and 700. The search starts at 600,
    // so the first mark is passed over and the cut falls at 701; the 298 bytes left after trimming
    // fit in one paragraph. Each round removes more than kParagraphBytes, so the loop ends.
    while (piece.size() > kParagraphBytes) {
      const std::size_t end = sentence_end_after(piece, kParagraphBytes);
      // A long run with no sentence end ahead stays whole, however long it is.
      if (end == std::string_view::npos) break;
      paragraphs.push_back(trimmed(piece.substr(0, end)));
      piece = trimmed(piece.substr(end));
    }
    if (!piece.empty()) paragraphs.push_back(piece);
  };
  std::size_t start = 0;
  // start may equal the size after a closing line break. The last piece is then empty, and add
  // drops it.
  while (start <= text.size()) {
    const std::size_t line_end = text.find('\n', start);
    add(text.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start));
    if (line_end == std::string_view::npos) break;
    start = line_end + 1;
  }
  return paragraphs;
}

// The list and the edit page both build their links here, so a change of the path must be matched
// by the route that serves it.
std::string saved_copy_address(std::int64_t page_id) { return "/copy/" + std::to_string(page_id); }

Html broken_badge() { return "<span class=\"badge\">broken link</span>"_html; }

Html saved_copy_page(const storage::PageCopy& page, const std::optional<storage::PageCheck>& check) {
  Html h;
  // saved_date may return nothing, which leaves the word "saved" alone.
  h << "<h1>saved copy</h1><article class=\"saved-copy\"><h2>"_html << page.title << "</h2><p><small>"_html
    << link_or_text(page.url, Html::text(page.url)) << "</small></p><p>saved"_html << saved_date(page.saved)
    << "</p>"_html;
  if (!page.tags.empty()) {
    h << "<p>tags:"_html;
    for (const auto& name : page.tags) h << " "_html << tag_link(name);
    h << "</p>"_html;
  }
  if (!page.note.empty()) h << "<p class=\"note\">note: <em>"_html << page.note << "</em></p>"_html;
  if (check) h << check_status(*check);
  // These views point into page.text, which the caller's page keeps alive while the body is built.
  const auto paragraphs = split_paragraphs(page.text);
  if (paragraphs.empty()) h << "<p><em>No text was saved for this page.</em></p>"_html;
  h << "<div id=\"saved-text\">"_html;
  for (const auto paragraph : paragraphs) h << "<p>"_html << paragraph << "</p>"_html;
  h << "</div></article><p><a href=\"/edit/"_html << page.id << "\">edit</a> | <a href=\"/pages\">library</a>"
    << " | <a href=\"/\">search</a></p>"_html;
  return h;
}

}  // namespace wrenlet::web::views
