#include "rns/hdlc.h"

namespace rns::hdlc {

Bytes frame(BytesView data) {
  Bytes out;
  out.reserve(data.size() + data.size() / 16 + 2);
  out.push_back(kFlag);
  for (auto b : data) {
    if (b == kFlag || b == kEsc) {
      out.push_back(kEsc);
      out.push_back(b ^ kEscMask);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(kFlag);
  return out;
}

void Deframer::feed(BytesView chunk, const std::function<void(Bytes&&)>& on_frame) {
  for (auto b : chunk) {
    if (b == kFlag) {
      // A flag closes the frame in progress (if any) and opens the next one.
      if (in_frame_ && !buffer_.empty() && !overflow_) {
        Bytes done;
        done.swap(buffer_);
        on_frame(std::move(done));
      }
      buffer_.clear();
      in_frame_ = true;
      escape_ = false;
      overflow_ = false;
      continue;
    }
    if (!in_frame_ || overflow_) continue;
    if (escape_) {
      escape_ = false;
      // The reference only undoes the two defined escapes; any other pair is kept as it came.
      if (b == (kFlag ^ kEscMask)) {
        buffer_.push_back(kFlag);
      } else if (b == (kEsc ^ kEscMask)) {
        buffer_.push_back(kEsc);
      } else {
        buffer_.push_back(kEsc);
        if (b == kEsc) escape_ = true;
        else buffer_.push_back(b);
      }
    } else if (b == kEsc) {
      escape_ = true;
    } else {
      buffer_.push_back(b);
    }
    if (buffer_.size() > max_frame_) {
      overflow_ = true;
      buffer_.clear();
    }
  }
}

}  // namespace rns::hdlc
