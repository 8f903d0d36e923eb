#include "server/wire/framing.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "protocol/frame.h"
#include "server/net/flusher.h"
#include "server/wire/codec.h"

namespace fernwick {

Status BufferedReader::readFull(char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (start_ < end_) {
      size_t take = std::min(n - got, end_ - start_);
      std::memcpy(out + got, buf_ + start_, take);
      start_ += take;
      got += take;
      continue;
    }
    // Large remainders go straight to their destination.
    bool direct = n - got >= sizeof buf_;
    auto r = direct ? conn_.read(out + got, n - got) : conn_.read(buf_, sizeof buf_);
    if (!r.ok()) return r.status();
    if (*r == 0) {
      return got == 0 ? Status::Error(StatusCode::kEndOfStream, "EOF")
                      : Status::Error(StatusCode::kUnexpectedEnd, "unexpected EOF");
    }
    if (direct) {
      got += *r;
    } else {
      start_ = 0;
      end_ = *r;
    }
  }
  return {};
}

Result<uint32_t> readLength(BufferedReader& reader, uint32_t maxLength) {
  unsigned char prefix[kFrameHeaderSize];
  if (auto read = reader.readFull(reinterpret_cast<char*>(prefix), sizeof prefix); !read.ok()) return read;
  uint32_t length = readFrameLength(prefix);
  if (length > maxLength) {
    return Status::Error(StatusCode::kTooLarge,
                         fmt::format("frame length {} exceeds the limit of {} bytes", length, maxLength));
  }
  return length;
}

namespace {

std::atomic<size_t> arrivingFrames{0};
std::atomic<size_t> arrivingBytes{0};

// Counts one payload's buffer while its bytes arrive.
class ArrivingPayload {
 public:
  ArrivingPayload() { arrivingFrames.fetch_add(1, std::memory_order_relaxed); }
  ~ArrivingPayload() {
    arrivingBytes.fetch_sub(bytes_, std::memory_order_relaxed);
    arrivingFrames.fetch_sub(1, std::memory_order_relaxed);
  }
  ArrivingPayload(const ArrivingPayload&) = delete;
  ArrivingPayload& operator=(const ArrivingPayload&) = delete;

  void grewTo(size_t bytes) {
    arrivingBytes.fetch_add(bytes - bytes_, std::memory_order_relaxed);
    bytes_ = bytes;
  }

 private:
  size_t bytes_ = 0;
};

}  // namespace

ArrivingPayloads arrivingPayloads() {
  return {arrivingFrames.load(std::memory_order_relaxed), arrivingBytes.load(std::memory_order_relaxed)};
}

Result<std::string> readPayload(BufferedReader& reader, uint32_t length) {
  std::string payload;
  if (length == 0) return payload;
  // A length costs the client four bytes; the memory for it must follow what
  // actually arrives, or a few thousand half-sent frames hold gigabytes.
  ArrivingPayload arriving;
  size_t got = 0;
  while (got < length) {
    size_t next = std::min<size_t>(length, std::max(kPayloadFirstStep, 2 * got));
    payload.resize(next);
    arriving.grewTo(payload.capacity());
    if (auto read = reader.readFull(payload.data() + got, next - got); !read.ok()) {
      if (got > 0 && read.code() == StatusCode::kEndOfStream) {
        return Status::Error(StatusCode::kUnexpectedEnd, "unexpected EOF");
      }
      return read;
    }
    got = next;
  }
  return payload;
}

Result<std::string> readMessage(BufferedReader& reader, uint32_t maxLength) {
  auto length = readLength(reader, maxLength);
  if (!length.ok()) return length.status();
  return readPayload(reader, *length);
}

Status writeMessage(Connection& conn, const google::protobuf::Message& message, Flusher& flusher) {
  auto encoded = encodeMessage(message);
  if (!encoded.ok()) return encoded.status();
  auto frame = std::make_shared<std::string>();
  frame->reserve(kFrameHeaderSize + encoded->size());
  appendFrameLength(*frame, encoded->size());
  *frame += *encoded;
  return conn.sendAndWait(std::move(frame), flusher);
}

}  // namespace fernwick
