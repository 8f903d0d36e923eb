#include "client/frame_reader.h"

#include <fmt/format.h>

#include "protocol/frame.h"

namespace fernwick::client {

void FrameReader::append(const char* data, size_t n) {
  // Drop what earlier frames used before growing, so the buffer stays about
  // one frame long however many frames pass through it.
  if (start_ > 0 && (start_ == buf_.size() || start_ >= buf_.size() / 2)) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(data, n);
}

Result<bool> FrameReader::next(std::string& payload) {
  size_t available = buf_.size() - start_;
  if (available < kFrameHeaderSize) return false;
  uint32_t length = readFrameLength(reinterpret_cast<const unsigned char*>(buf_.data() + start_));
  if (length > maxFrame_) {
    return Status::error(StatusCode::kTooLarge,
                         fmt::format("the server sent a frame of {} bytes, over this client's limit of {}",
                                     length, maxFrame_));
  }
  if (available - kFrameHeaderSize < length) return false;
  payload.assign(buf_, start_ + kFrameHeaderSize, length);
  start_ += kFrameHeaderSize + length;
  return true;
}

}  // namespace fernwick::client
