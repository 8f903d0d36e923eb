#include "tools/load/wire/websocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace fernwick::bench {
namespace {

// Sizes the output at four characters for every three bytes begun, so a 16-byte nonce gives 24.
// EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own terminator.
std::string base64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(std::max(written, 0)));
  return out;
}

void randomBytes(unsigned char* p, size_t n) {
  // OpenSSL's generator fails only when it cannot be seeded at all; then
  // no key can be trusted and a bot has nothing sensible to fall back on.
  if (RAND_bytes(p, static_cast<int>(n)) != 1) std::abort();
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string newWebSocketKey() {
  unsigned char nonce[16];
  randomBytes(nonce, sizeof nonce);
  return base64(nonce, sizeof nonce);
}

WsMask newWebSocketMask() {
  WsMask mask{};
  randomBytes(mask.data(), mask.size());
  return mask;
}

std::string upgradeRequest(std::string_view host, std::string_view path, std::string_view key) {
  std::string r;
  r += "GET ";
  r += path;
  r += " HTTP/1.1\r\nHost: ";
  r += host;
  r += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  r += key;
  r += "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  return r;
}

// The length includes the blank line, so a complete head is at least 4 and 0 can mean "not yet".
// Callers pass everything received so far, since the blank line may be split between reads.
size_t upgradeHeadLength(std::string_view bytes) {
  size_t end = bytes.find("\r\n\r\n");
  return end == std::string_view::npos ? 0 : end + 4;
}

std::string checkUpgradeReply(std::string_view head, std::string_view key) {
  size_t lineEnd = head.find("\r\n");
  std::string_view status = head.substr(0, lineEnd);
  // "HTTP/1.1 101 Switching Protocols": the code is the second word.
  size_t space = status.find(' ');
  if (!status.starts_with("HTTP/1.1 ") || space == std::string_view::npos ||
      status.substr(space + 1, 3) != "101") {
    return "WebSocket upgrade refused: " + std::string(status);
  }
  bool upgrade = false, connection = false;
  std::string_view accept;
  std::string_view rest = head.substr(lineEnd + 2);
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "Upgrade")) upgrade = equalsIgnoringCase(value, "websocket");
    if (equalsIgnoringCase(name, "Connection")) connection = ws::headerListHas(value, "upgrade");
    if (equalsIgnoringCase(name, "Sec-WebSocket-Accept")) accept = value;
    // The request asked for no extension and no subprotocol; a reply that
    // names one would change the frames.
    if (equalsIgnoringCase(name, "Sec-WebSocket-Extensions") ||
        equalsIgnoringCase(name, "Sec-WebSocket-Protocol")) {
      return "WebSocket upgrade: unrequested " + std::string(name) + ": " + std::string(value);
    }
  }
  if (!upgrade) return "WebSocket upgrade: no \"Upgrade: websocket\" in the 101";
  if (!connection) return "WebSocket upgrade: no \"Connection: Upgrade\" in the 101";
  if (accept != ws::acceptValue(key)) return "WebSocket upgrade: wrong Sec-WebSocket-Accept";
  return "";
}

// The payload must not point into `out`, whose buffer may move as it grows. For the same reason
// the start of the payload is kept as an offset.
void appendClientFrame(std::string& out, WsOpcode opcode, std::string_view payload, WsMask mask) {
  ws::appendHeader(out, opcode, payload.size(), &mask);
  size_t at = out.size();
  out.append(payload);
  ws::applyMask(out.data() + at, payload.size(), mask);
}

void appendClientMessage(std::string& out, const google::protobuf::MessageLite& message, WsMask mask) {
  // ByteSizeLong must come before the serialization below, which relies on the sizes it caches;
  // the message must not change in between.
  size_t size = message.ByteSizeLong();
  ws::appendHeader(out, ws::kBinary, size, &mask);
  size_t at = out.size();
  out.resize(at + size);
  message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data() + at));
  ws::applyMask(out.data() + at, size, mask);
}

// A header's length is known only from its second byte, so the first two are asked for alone. If
// they announce a 16-bit length, need becomes 4 and the next answer is 2.
size_t WsReader::bytesToBoundary() const {
  if (inPayload_) return remaining_ > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(remaining_);
  if (headerHave_ < 2) return 2 - headerHave_;
  size_t need = 2 + ((header_[1] & 0x80) != 0 ? 4 : 0);
  uint8_t len7 = header_[1] & 0x7f;
  if (len7 == 126) need += 2;
  if (len7 == 127) need += 8;
  return need - headerHave_;
}

bool WsReader::startFrame() {
  const uint8_t b0 = header_[0], b1 = header_[1];
  if ((b0 & 0x70) != 0) return broken("WebSocket frame with reserved bits set");
  if ((b1 & 0x80) != 0) return broken("masked WebSocket frame from the server");
  fin_ = (b0 & 0x80) != 0;
  opcode_ = static_cast<WsOpcode>(b0 & 0x0f);
  uint64_t length = b1 & 0x7f;
  if (length == 126) {
    length = (uint64_t{header_[2]} << 8) | header_[3];
  } else if (length == 127) {
    length = 0;
    for (size_t i = 2; i < 10; ++i) length = (length << 8) | header_[i];
    if ((length >> 63) != 0) return broken("WebSocket frame length with its top bit set");
  }
  switch (opcode_) {
    case WsOpcode::kClose:
    case WsOpcode::kPing:
    case WsOpcode::kPong:
      if (!fin_ || length > 125) return broken("fragmented or long WebSocket control frame");
      break;
    case WsOpcode::kBinary:
      if (fragmented_) return broken("WebSocket message begun inside another");
      if (length > kMaxMessage) return broken("WebSocket message over the limit");
      passThrough_ = fin_;
      fragmented_ = !fin_;
      break;
    case WsOpcode::kContinuation:
      if (!fragmented_) return broken("WebSocket continuation outside a message");
      if (length > kMaxMessage - gathered_.size()) return broken("WebSocket message over the limit");
      break;
    case WsOpcode::kText: return broken("WebSocket text message (the game's messages are binary)");
    default: return broken("WebSocket frame with unknown opcode " + std::to_string(b0 & 0x0f));
  }
  remaining_ = length;
  inPayload_ = true;
  return true;
}

}  // namespace fernwick::bench
