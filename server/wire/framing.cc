#include "server/wire/framing.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "protocol/frame.h"
#include "server/net/flusher.h"
#include "server/wire/codec.h"
#include "server/wire/websocket.h"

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
      return got == 0 ? Status::error(StatusCode::kEndOfStream, "EOF")
                      : Status::error(StatusCode::kUnexpectedEnd, "unexpected EOF");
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
    return Status::error(StatusCode::kTooLarge,
                         fmt::format("frame length {} exceeds the limit of {} bytes", length, maxLength));
  }
  return length;
}

namespace {

std::atomic<size_t> arrivingFrames{0};
std::atomic<size_t> arrivingBytes{0};

}  // namespace

ArrivingPayload::ArrivingPayload() { arrivingFrames.fetch_add(1, std::memory_order_relaxed); }

ArrivingPayload::~ArrivingPayload() {
  arrivingBytes.fetch_sub(bytes_, std::memory_order_relaxed);
  arrivingFrames.fetch_sub(1, std::memory_order_relaxed);
}

void ArrivingPayload::grewTo(size_t bytes) {
  arrivingBytes.fetch_add(bytes - bytes_, std::memory_order_relaxed);
  bytes_ = bytes;
}

ArrivingPayloads arrivingPayloads() {
  return {arrivingFrames.load(std::memory_order_relaxed), arrivingBytes.load(std::memory_order_relaxed)};
}

Status appendArriving(BufferedReader& reader, std::string& payload, size_t n, ArrivingPayload& arriving) {
  // A length costs the client a few bytes; the memory for it must follow what
  // actually arrives, or a few thousand half-sent frames hold gigabytes.
  const size_t target = payload.size() + n;
  size_t got = payload.size();
  const size_t from = got;
  while (got < target) {
    size_t next = std::min(target, std::max(got + kPayloadFirstStep, 2 * got));
    payload.resize(next);
    arriving.grewTo(payload.capacity());
    if (auto read = reader.readFull(payload.data() + got, next - got); !read.ok()) {
      payload.resize(got);
      if (got > from && read.code() == StatusCode::kEndOfStream) {
        return Status::error(StatusCode::kUnexpectedEnd, "unexpected EOF");
      }
      return read;
    }
    got = next;
  }
  return {};
}

Result<std::string> readPayload(BufferedReader& reader, uint32_t length) {
  std::string payload;
  if (length == 0) return payload;
  ArrivingPayload arriving;
  if (auto read = appendArriving(reader, payload, length, arriving); !read.ok()) return read;
  return payload;
}

Result<std::string> readMessage(BufferedReader& reader, uint32_t maxLength) {
  auto length = readLength(reader, maxLength);
  if (!length.ok()) return length.status();
  return readPayload(reader, *length);
}

void appendFrameHeader(std::string& out, Framing framing, size_t n) {
  if (framing == Framing::kWebSocket) {
    ws::appendHeader(out, ws::kBinary, n);
  } else {
    appendFrameLength(out, n);
  }
}

std::shared_ptr<const std::string> framed(Framing framing, std::string_view payload) {
  auto frame = std::make_shared<std::string>();
  frame->reserve(ws::kMaxHeaderSize + payload.size());
  appendFrameHeader(*frame, framing, payload.size());
  *frame += payload;
  return frame;
}

Status writeMessage(Connection& conn, const google::protobuf::Message& message, Flusher& flusher) {
  auto encoded = encodeMessage(message);
  if (!encoded.ok()) return encoded.status();
  return conn.sendAndWait(framed(conn.framing(), *encoded), flusher);
}

}  // namespace fernwick
