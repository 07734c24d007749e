// The HDLC deframer on arbitrary streams cut at arbitrary points: every frame it yields must
// survive framing and deframing again unchanged.
#include <cstdlib>

#include "rns/hdlc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t chunk = 1 + data[0] % 64;
  rns::BytesView stream(data + 1, size - 1);
  rns::hdlc::Deframer d(512);
  std::vector<rns::Bytes> frames;
  for (std::size_t i = 0; i < stream.size(); i += chunk)
    d.feed(stream.subspan(i, std::min(chunk, stream.size() - i)), [&](rns::Bytes&& f) { frames.push_back(f); });
  for (const auto& f : frames) {
    if (f.empty() || f.size() > 512) std::abort();
    rns::hdlc::Deframer again(512);
    std::vector<rns::Bytes> out;
    again.feed(rns::hdlc::frame(f), [&](rns::Bytes&& g) { out.push_back(g); });
    if (out.size() != 1 || out[0] != f) std::abort();
  }
  return 0;
}
