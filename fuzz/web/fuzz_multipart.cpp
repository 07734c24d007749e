// A POST body sent as multipart/form-data. The input's first line is the Content-Type's boundary
// parameter as sent, the rest the body: the reader either refuses it or returns fields whose
// values are valid UTF-8 and not empty, from no more parts than the bound.
#include <cstdint>
#include <string>

#include "web/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t eol = input.find('\n');
  std::string_view first = input.substr(0, eol);
  std::string_view body = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
  std::string boundary = wrenlet::web::multipart_boundary("multipart/form-data; boundary=" + std::string(first));
  if (boundary.size() > 70) __builtin_trap();
  auto fields = wrenlet::web::parse_multipart(body, boundary.empty() ? std::string("XyZ") : boundary);
  if (!fields) return 0;
  std::size_t values = 0;
  for (const auto& [name, list] : *fields) {
    if (name.empty()) __builtin_trap();
    for (const auto& value : list) {
      if (value.empty() || wrenlet::web::to_valid_utf8(value) != value) __builtin_trap();
      ++values;
    }
  }
  if (values > wrenlet::web::kMaxMultipartParts) __builtin_trap();
  return 0;
}
