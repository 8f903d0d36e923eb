#include "server/wire/websocket.h"

#include <fmt/format.h>

#include "common/utf8.h"
#include "server/limits.h"
#include "server/net/flusher.h"

namespace fernwick {
namespace ws {

std::string controlFrame(Opcode opcode, std::string_view payload) {
  std::string frame;
  appendHeader(frame, opcode, payload.size());
  frame += payload;
  return frame;
}

std::string closeFrame(uint16_t code) {
  // The code goes out high byte first: 1001 is 0x03E9, so the body is 03 E9.
  const char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code)};
  return controlFrame(kClose, std::string_view(body, 2));
}

}  // namespace ws

namespace {

// Bit 3 marks the control opcodes: ping, 0x9, has it; binary, 0x2, does not.
bool isControl(uint8_t opcode) { return (opcode & 0x8) != 0; }

// A close code a peer may send (RFC 6455, 7.4): the defined ones, and those
// for libraries and applications.
bool isValidCloseCode(uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  // 1005 and 1006 stand for a missing code and a lost connection, so they must not appear in a
  // frame.
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

// A close is the last frame: no snapshot may follow it.
Status sendFrame(Connection& conn, Flusher& flusher, std::string frame, bool last = false) {
  return conn.sendAndWait(std::make_shared<const std::string>(std::move(frame)), flusher, last);
}

}  // namespace

void WebSocketReader::unmask(char* data, size_t n) {
  ws::applyMask(data, n, current_.mask, maskAt_);
  maskAt_ = (maskAt_ + n) & 3;
}

Status WebSocketReader::refuse(uint16_t code, StatusCode status, std::string reason) {
  // The reason reaches the log; the close code is all the peer needs. Once
  // the stream breaks the protocol nothing more of it is used.
  // The peer may still be sending (the rest of a message too large, say):
  // it gets a moment to stop, so that its close code reaches it.
  if (sendFrame(conn_, flusher_, ws::closeFrame(code), true).ok()) {
    conn_.lingerAfterLastWrite(kWebLingerTime, kWebLingerBytes);
  }
  return Status::error(status, std::move(reason));
}

Status WebSocketReader::tooLarge(uint64_t length) {
  return refuse(ws::kMessageTooBig, StatusCode::kTooLarge,
                fmt::format("frame length {} exceeds the limit of {} bytes", length, maxLength_));
}

Result<WebSocketReader::Header> WebSocketReader::readHeader(bool atStart) {
  unsigned char head[2];
  if (auto read = reader_.readFull(reinterpret_cast<char*>(head), 2); !read.ok()) {
    if (!atStart && read.code() == StatusCode::kEndOfStream) {
      return Status::error(StatusCode::kUnexpectedEnd, "unexpected EOF");
    }
    return read;
  }
  auto more = [&](unsigned char* out, size_t n) -> Status {
    auto read = reader_.readFull(reinterpret_cast<char*>(out), n);
    if (read.code() == StatusCode::kEndOfStream)
      return Status::error(StatusCode::kUnexpectedEnd, "unexpected EOF");
    return read;
  };
  Header header;
  header.fin = (head[0] & 0x80) != 0;
  header.opcode = head[0] & 0x0F;
  const bool masked = (head[1] & 0x80) != 0;
  header.length = head[1] & 0x7F;
  if (header.length >= 126) {
    unsigned char ext[8];
    const size_t n = header.length == 126 ? 2 : 8;
    if (auto read = more(ext, n); !read.ok()) return read;
    header.length = 0;
    for (size_t i = 0; i < n; ++i) header.length = (header.length << 8) | ext[i];
  }
  if ((head[0] & 0x70) != 0) {
    return refuse(ws::kProtocolError, StatusCode::kMalformed,
                  "websocket: reserved bits set without an extension");
  }
  if (!masked)
    return refuse(ws::kProtocolError, StatusCode::kMalformed, "websocket: client frame is not masked");
  if (auto read = more(header.mask.data(), header.mask.size()); !read.ok()) return read;
  if (isControl(header.opcode)) {
    if (header.opcode != ws::kClose && header.opcode != ws::kPing && header.opcode != ws::kPong) {
      return refuse(ws::kProtocolError, StatusCode::kMalformed,
                    fmt::format("websocket: unknown opcode {}", header.opcode));
    }
    if (!header.fin || header.length > ws::kMaxControlPayload) {
      return refuse(ws::kProtocolError, StatusCode::kMalformed,
                    "websocket: fragmented or oversized control frame");
    }
  } else if (header.opcode > ws::kBinary) {
    return refuse(ws::kProtocolError, StatusCode::kMalformed,
                  fmt::format("websocket: unknown opcode {}", header.opcode));
  }
  return header;
}

Status WebSocketReader::handleControl(const Header& header) {
  char body[ws::kMaxControlPayload];
  const size_t n = static_cast<size_t>(header.length);
  if (auto read = reader_.readFull(body, n); !read.ok()) {
    if (read.code() == StatusCode::kEndOfStream)
      return Status::error(StatusCode::kUnexpectedEnd, "unexpected EOF");
    return read;
  }
  ws::applyMask(body, n, header.mask);
  switch (header.opcode) {
    case ws::kPing: return sendFrame(conn_, flusher_, ws::controlFrame(ws::kPong, std::string_view(body, n)));
    case ws::kPong: return {};
    default: break;
  }
  // A close: answered with the peer's code (1000 when it gave none), then
  // the stream has ended as cleanly as a TCP stream at a frame boundary.
  uint16_t code = ws::kNormalClosure;
  if (n == 1) return refuse(ws::kProtocolError, StatusCode::kMalformed, "websocket: close frame of one byte");
  if (n >= 2) {
    code = static_cast<uint16_t>((static_cast<uint8_t>(body[0]) << 8) | static_cast<uint8_t>(body[1]));
    if (!isValidCloseCode(code)) {
      return refuse(ws::kProtocolError, StatusCode::kMalformed,
                    fmt::format("websocket: close code {}", code));
    }
    // The reason is text (RFC 6455, 5.5.1): a peer that sends other bytes
    // there is told so rather than answered as if it had closed cleanly.
    if (!isValidUtf8(std::string_view(body + 2, n - 2))) {
      return refuse(ws::kInvalidPayload, StatusCode::kMalformed,
                    "websocket: close reason is not valid UTF-8");
    }
  }
  (void)sendFrame(conn_, flusher_, ws::closeFrame(code), true);
  return Status::error(StatusCode::kEndOfStream, "EOF");
}

Status WebSocketReader::begin(uint32_t maxLength) {
  maxLength_ = maxLength;
  for (;;) {
    if (frameDeadline_.count() > 0) {
      if (auto started = reader_.startFrame(frameDeadline_); !started.ok()) return started;
    }
    auto header = readHeader(true);
    if (!header.ok()) return header.status();
    if (isControl(header->opcode)) {
      if (auto handled = handleControl(*header); !handled.ok()) return handled;
      continue;
    }
    if (header->opcode == ws::kText) {
      return refuse(ws::kUnsupportedData, StatusCode::kMalformed,
                    "websocket: text messages are not accepted");
    }
    if (header->opcode == ws::kContinuation) {
      return refuse(ws::kProtocolError, StatusCode::kMalformed,
                    "websocket: continuation frame without a message");
    }
    if (header->length > maxLength_) return tooLarge(header->length);
    current_ = *header;
    maskAt_ = 0;
    firstLength_ = header->length;
    return {};
  }
}

Result<std::string> WebSocketReader::payload() {
  std::string payload;
  if (auto read = readMessageBody(&payload, nullptr); !read.ok()) return read;
  return payload;
}

Status WebSocketReader::skipPayload(SkipPacer& pacer) { return readMessageBody(nullptr, &pacer); }

Status WebSocketReader::readMessageBody(std::string* out, SkipPacer* pacer) {
  std::string scratch;
  std::string& payload = out ? *out : scratch;
  ArrivingPayload arriving(reader_.connection());
  uint64_t total = 0;  // the message's bytes so far, kept or let go
  for (;;) {
    const size_t before = payload.size();
    const size_t n = static_cast<size_t>(current_.length);
    Status read = out ? appendArriving(reader_, payload, n, arriving) : skipArriving(reader_, n, *pacer);
    if (!read.ok()) {
      if (total > 0 && read.code() == StatusCode::kEndOfStream) {
        return Status::error(StatusCode::kUnexpectedEnd, "unexpected EOF");
      }
      return read;
    }
    total += n;
    if (out) unmask(payload.data() + before, payload.size() - before);
    if (current_.fin) return {};
    // The next fragment, with control frames allowed in between.
    for (;;) {
      auto header = readHeader(false);
      if (!header.ok()) return header.status();
      if (isControl(header->opcode)) {
        if (auto handled = handleControl(*header); !handled.ok()) {
          // A close inside a message: the message never came whole.
          if (handled.code() == StatusCode::kEndOfStream) {
            return Status::error(StatusCode::kUnexpectedEnd, "unexpected EOF");
          }
          return handled;
        }
        continue;
      }
      if (header->opcode != ws::kContinuation) {
        return refuse(ws::kProtocolError, StatusCode::kMalformed,
                      "websocket: a new message began before the last one ended");
      }
      // Subtracted, not added: a 64-bit length must not wrap past the limit.
      if (header->length > maxLength_ - total) {
        const uint64_t sum = header->length > UINT64_MAX - total ? UINT64_MAX : total + header->length;
        return tooLarge(sum);
      }
      current_ = *header;
      maskAt_ = 0;
      break;
    }
  }
}

}  // namespace fernwick
