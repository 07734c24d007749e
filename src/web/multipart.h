// multipart/form-data request bodies, as a browser sends a form with a file upload. The body is
// hostile input: the number of parts and the size of each part's header block are bounded.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A multipart body kept in a file, as the gateway receives a large upload: parts become fields as
// parse_multipart makes them while the body read so far stays within inline_limit bytes; every
// later part that would pass it stays in the file and is listed as an upload (its raw bytes, not
// repaired to UTF-8). The file is read in pieces, never whole. Nothing when the body does not follow the format or exceeds the bounds.
std::optional<std::pair<FormFields, std::vector<Upload>>> parse_multipart_file(const std::filesystem::path& file,
                                                                               std::string_view boundary,
                                                                               std::size_t inline_limit);

}  // namespace wrenlet::web
