// Text as the owner types it: trimming, splitting and lower-casing by Unicode's rules rather
// than ASCII's, for tag names, search words and the labels they are matched against.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wrenlet::text {

// s without leading and trailing white space (Unicode: Zs, tabs, line and paragraph breaks).
std::string unicode_trim(std::string_view s);
// The words of s, split at runs of Unicode white space.
std::vector<std::string> unicode_split(std::string_view s);
// s lower-cased by Unicode's full lower-case mapping. Invalid UTF-8 becomes U+FFFD.
std::string unicode_lower(std::string_view s);

}  // namespace wrenlet::text
