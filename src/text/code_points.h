// UTF-8 text as code points and back, for the units that cut text by characters (the tokenizer
// and the chunker). Malformed input never fails: each bad byte becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace wrenlet::text {

// The code points of s; a malformed, overlong or surrogate sequence gives one U+FFFD per byte.
std::u32string decode_utf8(std::string_view s);
// Appends the UTF-8 form of the code point c (REQUIRES: at most U+10FFFF) to out.
void append_code_point(std::string& out, char32_t c);
// Appends the UTF-8 form of s[from, to) to out.
void append_utf8(std::string& out, const std::u32string& s, std::size_t from = 0,
                 std::size_t to = std::u32string::npos);
// The UTF-8 form of s[from, to).
std::string encode_utf8(const std::u32string& s, std::size_t from = 0, std::size_t to = std::u32string::npos);

}  // namespace wrenlet::text
