// A page's bytes as UTF-8 text: the character set it declares (in its Content-Type header or a
// meta element) and the decoding from it.
#pragma once

#include <string>
#include <string_view>

namespace wrenlet::acquisition {

// Page bytes turned into valid UTF-8. The character set comes from the Content-Type header's
// charset parameter, else from a <meta charset> or <meta http-equiv="Content-Type"> in the first
// 1024 bytes, else UTF-8; an unknown label falls back to UTF-8. Invalid input becomes U+FFFD.
std::string decode_page_text(std::string_view bytes, std::string_view content_type);

// The lower-cased charset parameter of a Content-Type value, empty when absent.
std::string charset_of_content_type(std::string_view content_type);

// The charset a document declares in a meta element within its first 1024 bytes, empty if none.
std::string sniff_meta_charset(std::string_view bytes);

}  // namespace wrenlet::acquisition
