// Arbitrary bytes as a fetched page: decoding, the block-page test and the extraction must never
// crash, and everything they return must be valid UTF-8 with labels of at most 200 characters; a
// page the extraction refuses is refused with the nesting message. Inputs reach the 5 MiB
// response cap (fuzz_extract.options); hostile seeds are written by write_hostile_seeds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "acquisition/charset.h"
#include "acquisition/extraction.h"
#include "acquisition/fetcher.h"
#include "text/utf8.h"

using namespace wrenlet::acquisition;

namespace {

void require_utf8(const std::string& text) {
  if (wrenlet::text::repair_utf8(text) != text) std::abort();
}

std::size_t code_points(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // The first byte picks a declared charset, so the decoders behind them are exercised too.
  static const char* kTypes[] = {"", "text/html; charset=utf-8", "text/html; charset=windows-1252",
                                 "text/html; charset=shift_jis", "text/html; charset=utf-16le",
                                 "text/html; charset=gb18030"};
  const char* type = kTypes[size ? data[0] % 6 : 0];
  std::string text = decode_page_text(bytes, type);
  require_utf8(text);
  _is_blocked_response(text, 503);
  FetchedPage page;
  try {
    page = extract_page(text, "https://site.test/dir/page");
  } catch (const ExtractionError& e) {
    if (std::string_view(e.what()).rfind(NESTING_REFUSAL, 0) != 0) std::abort();
    return 0;
  }
  require_utf8(page.title);
  require_utf8(page.body);
  require_utf8(page.meta_desc);
  for (const PageLink& link : page.links) {
    require_utf8(link.href);
    require_utf8(link.label);
    if (code_points(link.label) > MAX_LABEL_CHARS) std::abort();
  }
  return 0;
}
