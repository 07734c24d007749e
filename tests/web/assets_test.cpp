// The stylesheet's colours: every pair the pages show reads at WCAG AA in the light and the dark
// theme, and every colour the rules use is defined in both.
#include "web/assets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>
#include <string>

namespace wrenlet::web::assets {
namespace {

using Palette = std::map<std::string, std::string>;

constexpr std::string_view kDarkTheme = "@media (prefers-color-scheme: dark)";

// The custom properties set to #rrggbb colours in text.
Palette colours_in(const std::string& text) {
  Palette out;
  static const std::regex kColour("--([a-z-]+):\\s*#([0-9a-f]{6});");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kColour); it != std::sregex_iterator(); ++it) {
    out[(*it)[1]] = (*it)[2];
  }
  return out;
}

// The light theme (the rules before the dark block) and the dark one (the light one with the dark
// block's colours over it).
std::pair<Palette, Palette> themes() {
  const std::string css(stylesheet());
  const auto dark_at = css.find(kDarkTheme);
  EXPECT_NE(dark_at, std::string::npos);
  const auto dark_end = css.find("\n}\n", dark_at);
  Palette light = colours_in(css.substr(0, dark_at));
  Palette dark = light;
  for (const auto& [name, value] : colours_in(css.substr(dark_at, dark_end - dark_at))) dark[name] = value;
  return {light, dark};
}

double luminance(const std::string& hex) {
  double sum = 0;
  const double weights[] = {0.2126, 0.7152, 0.0722};
  for (int i = 0; i < 3; ++i) {
    const double c = std::stoi(hex.substr(2 * i, 2), nullptr, 16) / 255.0;
    sum += weights[i] * (c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
  }
  return sum;
}

double contrast(const std::string& a, const std::string& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(Stylesheet, EveryTextPairReadsAtAAInBothThemes) {
  // Foreground on background, as the rules put them together.
  const std::pair<const char*, const char*> kPairs[] = {
      {"text", "bg"},      {"text", "surface"},    {"muted", "bg"},          {"muted", "surface"},
      {"link", "bg"},      {"link", "surface"},    {"visited", "bg"},        {"visited", "surface"},
      {"mark-text", "mark-bg"}, {"ok-text", "ok-bg"}, {"err-text", "err-bg"},
  };
  auto [light, dark] = themes();
  for (const auto* theme : {&light, &dark}) {
    for (const auto& [fg, bg] : kPairs) {
      ASSERT_TRUE(theme->count(fg) && theme->count(bg)) << fg << " on " << bg;
      EXPECT_GE(contrast(theme->at(fg), theme->at(bg)), 4.5)
          << fg << " #" << theme->at(fg) << " on " << bg << " #" << theme->at(bg)
          << (theme == &light ? " (light)" : " (dark)");
    }
  }
  EXPECT_NEAR(contrast("000000", "ffffff"), 21.0, 1e-9);
  EXPECT_NEAR(contrast("777777", "ffffff"), 4.48, 0.01);
}

TEST(Stylesheet, EveryColourUsedIsSetInBothThemes) {
  const std::string css(stylesheet());
  auto [light, dark] = themes();
  const Palette dark_block = colours_in(css.substr(css.find(kDarkTheme)));
  static const std::regex kUse("var\\(--([a-z-]+)\\)");
  int uses = 0;
  for (auto it = std::sregex_iterator(css.begin(), css.end(), kUse); it != std::sregex_iterator(); ++it, ++uses) {
    EXPECT_TRUE(light.count((*it)[1])) << (*it)[1];
    EXPECT_TRUE(dark_block.count((*it)[1])) << (*it)[1] << " keeps its light colour in the dark theme";
  }
  EXPECT_GT(uses, 10);
  EXPECT_NE(css.find("color-scheme: light dark"), std::string::npos);
}

}  // namespace
}  // namespace wrenlet::web::assets
