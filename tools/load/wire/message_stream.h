// One bot's conversation with the server, whichever transport carries it:
// the bot hands in the bytes it reads and gets each server message as a
// FrameSummary, and has each message it sends framed here. On TCP both ways
// are length-prefixed frames. On WebSocket the upgrade comes first, then one
// message per binary WebSocket message; pings are answered, and a close from
// the server is answered and reported.
//
// One per connection; not safe for concurrent use.
#pragma once

#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/frame.h"
#include "tools/load/wire/websocket.h"
#include "tools/load/wire/wire_scan.h"

namespace fernwick::bench {

enum class Transport : uint8_t { kTcp, kWebSocket };

// "tcp" or "ws", as in figures and flags.
inline std::string_view transportName(Transport t) { return t == Transport::kTcp ? "tcp" : "ws"; }

class MessageStream {
 public:
  explicit MessageStream(Transport transport = Transport::kTcp) : transport_(transport) {}

  Transport transport() const { return transport_; }

  // Appends what opens the conversation: nothing on TCP; on WebSocket the
  // upgrade request, with host (ADDR:PORT) as its Host.
  void open(std::string& out, std::string_view host) {
    if (transport_ == Transport::kTcp) return;
    key_ = newWebSocketKey();
    out += upgradeRequest(host, kWebSocketPath, key_);
  }

  // Whether messages may be sent yet: on TCP at once, on WebSocket once the
  // server's 101 has arrived.
  bool ready() const { return transport_ == Transport::kTcp || upgraded_; }

  // Look for this player's entry in every later message.
  void watch(int32_t playerID) { scanner_.watch(playerID); }

  // How many bytes to ask the socket for next, so that a read ends where a
  // frame ends (any amount during the upgrade, when nothing is timed).
  size_t bytesToBoundary() const {
    if (transport_ == Transport::kTcp) return scanner_.bytesToBoundary();
    if (!upgraded_) return kMaxUpgradeHead + 1 - head_.size();
    return ws_.bytesToBoundary();
  }

  void appendMessage(std::string& out, const google::protobuf::MessageLite& message) {
    if (transport_ == Transport::kTcp) {
      appendFrame(out, message);
    } else {
      appendClientMessage(out, message, newWebSocketMask());
    }
  }

  // Appends the WebSocket close frame that ends the conversation from this
  // side (status 1000, a normal closure). TCP has none: half-close instead.
  void appendClose(std::string& out) {
    if (transport_ == Transport::kTcp || closeSent_) return;
    closeSent_ = true;
    appendClientFrame(out, WsOpcode::kClose, std::string_view("\x03\xe8", 2), newWebSocketMask());
  }

  // Consumes n bytes: onFrame(const FrameSummary&) for every server message
  // that completes, replies (a pong, the answer to a close) appended to out.
  // False when the bytes are not what the server may send; error() says why
  // and the stream is unusable.
  template <typename OnFrame>
  bool feed(const uint8_t* p, size_t n, std::string& out, OnFrame&& onFrame);

  // The server's close frame arrived (WebSocket), with its status code (0
  // when it gave none).
  bool closeReceived() const { return ws_.closed(); }
  int closeCode() const { return closeCode_; }

  const std::string& error() const { return error_; }

 private:
  bool scan(const uint8_t* p, size_t n, auto& onFrame) {
    if (scanner_.feed(p, n, onFrame)) return true;
    error_ = "malformed frame";
    return false;
  }

  Transport transport_;
  FrameScanner scanner_;
  // WebSocket only.
  std::string key_;
  std::string head_;  // the upgrade reply so far
  bool upgraded_ = false;
  WsReader ws_;
  bool closeSent_ = false;
  int closeCode_ = 0;
  std::string error_;
};

template <typename OnFrame>
bool MessageStream::feed(const uint8_t* p, size_t n, std::string& out, OnFrame&& onFrame) {
  if (transport_ == Transport::kTcp) return scan(p, n, onFrame);
  if (!upgraded_) {
    size_t had = head_.size();
    head_.append(reinterpret_cast<const char*>(p), n);
    size_t headLength = upgradeHeadLength(head_);
    if (headLength == 0) {
      if (head_.size() <= kMaxUpgradeHead) return true;
      error_ = "WebSocket upgrade: no end to the reply's head";
      return false;
    }
    if (std::string why = checkUpgradeReply(std::string_view(head_).substr(0, headLength), key_);
        !why.empty()) {
      error_ = std::move(why);
      return false;
    }
    upgraded_ = true;
    // Frames may follow the head in the same read.
    size_t used = headLength - had;
    p += used;
    n -= used;
    head_.clear();
    head_.shrink_to_fit();
  }
  bool scanned = true;
  bool ok = ws_.feed(
      p, n,
      [&](const uint8_t* bytes, size_t size) {
        if (scanned) scanned = scan(bytes, size, onFrame);
      },
      [&](WsOpcode opcode, std::string_view payload) {
        if (opcode == WsOpcode::kPing) {
          appendClientFrame(out, WsOpcode::kPong, payload, newWebSocketMask());
        } else if (opcode == WsOpcode::kClose) {
          if (payload.size() >= 2) {
            closeCode_ = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
          }
          // Echo the status, as the protocol asks of the side that did not
          // begin the close.
          if (!closeSent_) {
            closeSent_ = true;
            appendClientFrame(out, WsOpcode::kClose, payload.substr(0, 2), newWebSocketMask());
          }
        }
      });
  if (!ok) error_ = ws_.error();
  return ok && scanned;
}

}  // namespace fernwick::bench
