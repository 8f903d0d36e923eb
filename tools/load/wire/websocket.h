// The client side of a WebSocket connection (RFC 6455), as much as the bots
// need: the upgrade request and the check of the server's 101 reply, masked
// frames out, and a streaming reader of the server's frames that hands each
// binary message on as one length-prefixed frame, so that the FrameScanner
// which reads the TCP transport reads this one unchanged.
//
// Written by hand, not with Boost.Beast: the bots read with non-blocking
// recvmsg on their own epoll threads, end each read on a frame boundary so
// that the kernel's receive stamp belongs to that frame, and scan snapshots of
// hundreds of KB while they arrive without building them; Beast's streams own
// the reads and hand out whole messages.
//
// Pure functions and one reader per connection; a reader is not safe for
// concurrent use.
#pragma once

#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/frame.h"
#include "protocol/websocket.h"

namespace fernwick::bench {

// Where the server's HTTP listener serves the game over WebSocket.
inline constexpr std::string_view kWebSocketPath = "/play";

using WsOpcode = ws::Opcode;
using WsMask = ws::Mask;

// A fresh Sec-WebSocket-Key: 16 random bytes in base64.
std::string newWebSocketKey();
// A masking key for one client frame, from the same random source.
WsMask newWebSocketMask();

// The upgrade request for path on host (ADDR:PORT, sent as Host).
std::string upgradeRequest(std::string_view host, std::string_view path, std::string_view key);

// The length of the reply's head (status line and headers, up to and with the
// blank line) at the start of bytes, or 0 while it is not complete.
size_t upgradeHeadLength(std::string_view bytes);
// A head longer than this is not a reply to the upgrade.
inline constexpr size_t kMaxUpgradeHead = 16 * 1024;

// Checks a complete head against the request made with key: empty when it
// is the 101 that opens the WebSocket connection, else why not (the status
// line of a refusal, or what is missing or wrong).
std::string checkUpgradeReply(std::string_view head, std::string_view key);

// Appends one client frame: FIN, the opcode, the length in 7, 16 or 64 bits
// with the mask bit, the masking key, the payload masked with it.
void appendClientFrame(std::string& out, WsOpcode opcode, std::string_view payload, WsMask mask);
// Appends message as one masked binary frame, encoded in place.
void appendClientMessage(std::string& out, const google::protobuf::MessageLite& message, WsMask mask);

// Server frames as they come off the socket, in pieces of any size. Binary
// messages come out of onBytes as a length-prefixed stream (a message of
// one frame as it arrives, one in fragments once it is whole); pings, pongs
// and a close come out of onControl with their payload, for the caller to
// answer. After a close nothing more is read.
class WsReader {
 public:
  // A message longer than this ends the connection, as on TCP.
  static constexpr uint64_t kMaxMessage = 256u << 20;

  // onBytes(const uint8_t*, size_t), onControl(WsOpcode, std::string_view).
  // Returns false when the bytes are not frames a server may send; error()
  // then says why and the reader is unusable.
  template <typename OnBytes, typename OnControl>
  bool feed(const uint8_t* p, size_t n, OnBytes&& onBytes, OnControl&& onControl);

  // How many more bytes complete the current header or payload: a reader that
  // asks the socket for no more than this ends each read on a frame boundary.
  size_t bytesToBoundary() const;

  bool closed() const { return closed_; }
  const std::string& error() const { return error_; }

 private:
  // Takes a complete header; false on a frame no server may send.
  bool startFrame();
  bool broken(std::string why) {
    error_ = std::move(why);
    return false;
  }

  std::array<uint8_t, 14> header_{};
  size_t headerHave_ = 0;
  bool inPayload_ = false;
  uint64_t remaining_ = 0;  // payload bytes of the current frame still to come
  WsOpcode opcode_ = WsOpcode::kBinary;
  bool fin_ = false;
  bool passThrough_ = false;  // the payload goes straight on (a message of one frame)
  bool fragmented_ = false;   // inside a message of several frames
  std::string gathered_;      // its payload so far
  std::string control_;       // a control frame's payload so far
  bool closed_ = false;
  std::string error_;
};

template <typename OnBytes, typename OnControl>
bool WsReader::feed(const uint8_t* p, size_t n, OnBytes&& onBytes, OnControl&& onControl) {
  while (n > 0 && !closed_) {
    if (!inPayload_) {
      size_t step = std::min(n, bytesToBoundary());
      std::copy(p, p + step, header_.begin() + static_cast<std::ptrdiff_t>(headerHave_));
      headerHave_ += step;
      p += step;
      n -= step;
      if (bytesToBoundary() > 0) continue;  // the length or the key still to come
      if (!startFrame()) return false;
      if (passThrough_) {
        char prefix[kFrameHeaderSize];
        putFrameLength(prefix, static_cast<uint32_t>(remaining_));
        onBytes(reinterpret_cast<const uint8_t*>(prefix), sizeof prefix);
      }
    } else {
      size_t step = remaining_ < n ? static_cast<size_t>(remaining_) : n;
      if (passThrough_) {
        onBytes(p, step);
      } else if ((static_cast<uint8_t>(opcode_) & 0x8) != 0) {
        control_.append(reinterpret_cast<const char*>(p), step);
      } else {
        gathered_.append(reinterpret_cast<const char*>(p), step);
      }
      p += step;
      n -= step;
      remaining_ -= step;
    }
    if (!inPayload_ || remaining_ > 0) continue;
    // The frame is complete.
    inPayload_ = false;
    headerHave_ = 0;
    if ((static_cast<uint8_t>(opcode_) & 0x8) != 0) {
      if (opcode_ == WsOpcode::kClose) closed_ = true;
      onControl(opcode_, std::string_view(control_));
      control_.clear();
    } else if (!passThrough_ && fin_) {
      char prefix[kFrameHeaderSize];
      putFrameLength(prefix, static_cast<uint32_t>(gathered_.size()));
      onBytes(reinterpret_cast<const uint8_t*>(prefix), sizeof prefix);
      onBytes(reinterpret_cast<const uint8_t*>(gathered_.data()), gathered_.size());
      gathered_.clear();
      fragmented_ = false;
    }
    passThrough_ = false;
  }
  return true;
}

}  // namespace fernwick::bench
