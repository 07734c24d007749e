// Pages shaped to hurt an HTML parser: deep nesting of block, inline and formatting elements,
// unclosed tables, selects, huge attribute lists, formatting elements reopened over and over,
// and plain many siblings. Shared by the extraction tests, its benchmark and the fuzz seeds.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace wrenlet::testing {

// One shape: `prefix` once, then `head` `head_count` times, then `unit` repeated until the page
// reaches the asked size. "{n}" in head or unit becomes the repetition's number, "{attrs}" 399
// attributes.
struct HostileShape {
  const char* name;
  const char* prefix;
  const char* head;
  int head_count;
  const char* unit;
};

// Open elements that the deep heads stay under, so that the units after them decide the outcome.
inline constexpr int kShallowHead = 390;

inline const std::vector<HostileShape>& hostile_shapes() {
  static const std::vector<HostileShape> shapes = {
      {"nested_div", "", "", 0, "<div>"},
      {"nested_span", "", "", 0, "<span>"},
      {"nested_q", "", "", 0, "<q>"},
      {"unclosed_b", "", "", 0, "<b>"},
      {"unclosed_a", "", "", 0, "<a href=/x{n}>x"},
      {"unclosed_font", "", "", 0, "<font>"},
      {"font_distinct", "", "", 0, "<font size={n}>"},
      {"formatting_mix", "", "", 0, "<b><i><u><s><em><strong><tt><big><small><code>"},
      {"font_reopened", "<p>", "<font class={n}>", kShallowHead, "</p><p>x"},
      {"text_under_fonts", "", "<font class={n}>", kShallowHead, "text "},
      {"divs_under_divs", "", "<div>", kShallowHead, "<div></div>"},
      {"b_div", "", "", 0, "<b><div>"},
      {"a_div", "", "", 0, "<a><div>"},
      {"misnested_b_p", "", "", 0, "<b><p></b>"},
      {"adoption_under_divs", "<b>", "<div>", kShallowHead, "</b>"},
      {"adoption_reopened", "<b>", "<div>", kShallowHead, "x</b><b>"},
      {"adoption_mixed", "<b><i><u><s><a>", "<div>", kShallowHead, "</a></s></u></i></b>"},
      {"noahs_ark", "", "<b {attrs} z={n}>", kShallowHead, "<b {attrs} z=x></b>"},
      {"unclosed_table", "", "", 0, "<table><tr><td>"},
      {"unclosed_td", "<table><tr>", "", 0, "<td>"},
      {"table_caption", "", "", 0, "<table><caption>"},
      {"foster_b", "<table>", "", 0, "<b>x"},
      {"select_option", "<select>", "", 0, "<option>x"},
      {"select_nested", "", "", 0, "<select><option>"},
      {"nested_svg", "<svg>", "", 0, "<g>"},
      {"svg_anchors_text", "<svg>", "<a href=/a{n}>", kShallowHead, "text "},
      {"svg_anchors_elements", "<svg>", "<a href=/a{n}>", kShallowHead, "<g/>"},
      {"nested_math", "<math>", "", 0, "<mi>"},
      {"nested_template", "", "", 0, "<template>"},
      {"nested_ul_li", "", "", 0, "<ul><li>"},
      {"attributes", "<div ", "", 0, "a{n}=1 "},
      {"duplicate_attributes", "<div ", "", 0, "a=1 "},
      {"html_attributes", "", "", 0, "<html a{n}=1>"},
      {"siblings_p", "", "", 0, "<p>x</p>"},
      {"siblings_br", "", "", 0, "<br>"},
      {"siblings_open_p", "", "", 0, "<p>x"},
      {"siblings_li", "<ul>", "", 0, "<li>x"},
  };
  return shapes;
}

// The page of the given shape, at most `bytes` long (a unit shorter at most).
inline std::string hostile_page(const HostileShape& shape, std::size_t bytes) {
  auto numbered = [](std::string text, std::size_t n) {
    if (std::size_t mark = text.find("{n}"); mark != std::string::npos) text.replace(mark, 3, std::to_string(n));
    if (std::size_t mark = text.find("{attrs}"); mark != std::string::npos) {
      std::string attrs;
      for (int i = 0; i < 399; ++i) attrs += (i ? " a" : "a") + std::to_string(i) + "=1";
      text.replace(mark, 7, attrs);
    }
    return text;
  };
  std::string page = shape.prefix;
  for (int n = 0; n < shape.head_count; ++n) page += numbered(shape.head, n);
  for (std::size_t n = 0;; ++n) {
    std::string piece = numbered(shape.unit, n);
    if (page.size() + piece.size() > bytes) break;
    page += piece;
  }
  return page;
}

}  // namespace wrenlet::testing
