// multipart/form-data request bodies, as a browser sends a form with a file upload. The body is
// hostile input: the number of parts and the size of each part's header block are bounded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "web/request.h"

namespace wrenlet::web {

inline constexpr std::size_t kMaxMultipartParts = 256;
inline constexpr std::size_t kMaxPartHeaderBytes = 8 * 1024;

// The boundary of a "multipart/form-data" Content-Type value (its parameter, unquoted); empty
// when the value names another type or has no usable boundary.
std::string multipart_boundary(std::string_view content_type);

// The fields of body by their form names, in order of appearance, a file's content as its value;
// values are made valid UTF-8 and empty ones are dropped, as for a urlencoded form. Nothing when
// the body does not follow the format or exceeds the bounds.
std::optional<FormFields> parse_multipart(std::string_view body, std::string_view boundary);

}  // namespace wrenlet::web
