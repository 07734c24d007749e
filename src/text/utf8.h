// UTF-8 as bytes: repairing invalid sequences, counting and cutting by code points, and trimming
// by Unicode white space without a character database.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wrenlet::text {

// bytes with every invalid UTF-8 sequence replaced by U+FFFD, one per maximal invalid subpart
// (the practice of the Unicode standard, WHATWG and Python's "replace" handler).
std::string repair_utf8(std::string_view bytes);

// True when c is white space in the sense of Python's str.isspace (Unicode White_Space plus the
// separators U+001C..U+001F), so U+00A0 counts.
bool is_unicode_space(char32_t c);

// text without leading and trailing Unicode white space. REQUIRES: text is valid UTF-8.
std::string_view strip_space(std::string_view text);

// The number of code points in text. REQUIRES: text is valid UTF-8.
std::size_t char_count(std::string_view text);

// The first max_chars code points of text. REQUIRES: text is valid UTF-8.
std::string_view first_chars(std::string_view text, std::size_t max_chars);

}  // namespace wrenlet::text
