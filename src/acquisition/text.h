// UTF-8 text as the acquisition code needs it: repairing invalid byte sequences, decoding a page's
// bytes from its declared character set, and trimming by Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wrenlet::acquisition {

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

// Page bytes turned into valid UTF-8. The character set comes from the Content-Type header's
// charset parameter, else from a <meta charset> or <meta http-equiv="Content-Type"> in the first
// 1024 bytes, else UTF-8; an unknown label falls back to UTF-8. Invalid input becomes U+FFFD.
std::string decode_page_text(std::string_view bytes, std::string_view content_type);

// The lower-cased charset parameter of a Content-Type value, empty when absent.
std::string charset_of_content_type(std::string_view content_type);

// The charset a document declares in a meta element within its first 1024 bytes, empty if none.
std::string sniff_meta_charset(std::string_view bytes);

}  // namespace wrenlet::acquisition
