// HDLC-like framing of packets on stream interfaces: each frame is 0x7E, the escaped packet,
// 0x7E; inside, 0x7D becomes 0x7D 0x5D and 0x7E becomes 0x7D 0x5E. Consecutive frames may share
// one flag byte.
#pragma once

#include <functional>

#include "rns/bytes.h"

namespace rns::hdlc {

inline constexpr std::uint8_t kFlag = 0x7E;
inline constexpr std::uint8_t kEsc = 0x7D;
inline constexpr std::uint8_t kEscMask = 0x20;

// One whole frame for data, flags included.
Bytes frame(BytesView data);

// Turns a byte stream into frames. Frames longer than max_frame are dropped whole.
class Deframer {
 public:
  explicit Deframer(std::size_t max_frame) : max_frame_(max_frame) {}
  // Feeds received bytes; calls on_frame for each complete, non-empty frame.
  void feed(BytesView chunk, const std::function<void(Bytes&&)>& on_frame);

 private:
  std::size_t max_frame_;
  bool in_frame_ = false;
  bool escape_ = false;
  bool overflow_ = false;
  Bytes buffer_;
};

}  // namespace rns::hdlc
