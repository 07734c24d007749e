#include "rns/hdlc.h"

#include <algorithm>

namespace rns::hdlc {

namespace {

bool special(std::uint8_t b) { return b == kFlag || b == kEsc; }

}  // namespace

Bytes frame(BytesView data) {
  Bytes out;
  out.reserve(data.size() + data.size() / 16 + 2);
  out.push_back(kFlag);
  // Whole runs of ordinary bytes are copied at once; a frame of ciphertext has one special
  // byte in about 128.
  auto it = data.begin();
  while (it != data.end()) {
    auto run_end = std::find_if(it, data.end(), special);
    out.insert(out.end(), it, run_end);
    if (run_end == data.end()) break;
    out.push_back(kEsc);
    out.push_back(*run_end ^ kEscMask);
    it = run_end + 1;
  }
  out.push_back(kFlag);
  return out;
}

void Deframer::feed(BytesView chunk, const std::function<void(Bytes&&)>& on_frame) {
  std::size_t i = 0;
  while (i < chunk.size()) {
    std::uint8_t b = chunk[i];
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
      ++i;
      continue;
    }
    if (!in_frame_ || overflow_) {
      ++i;
      continue;
    }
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
      ++i;
    } else if (b == kEsc) {
      escape_ = true;
      ++i;
    } else {
      // This byte and the ordinary ones after it in one copy, never past one byte over the bound.
      auto from = chunk.begin() + static_cast<std::ptrdiff_t>(i);
      std::size_t run = static_cast<std::size_t>(std::find_if(from, chunk.end(), special) - from);
      std::size_t room = buffer_.size() <= max_frame_ ? max_frame_ + 1 - buffer_.size() : 1;
      run = std::min(run, room);
      buffer_.insert(buffer_.end(), from, from + static_cast<std::ptrdiff_t>(run));
      i += run;
    }
    if (buffer_.size() > max_frame_) {
      overflow_ = true;
      buffer_.clear();
    }
  }
}

}  // namespace rns::hdlc
