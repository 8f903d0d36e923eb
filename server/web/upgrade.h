// The WebSocket opening handshake's checks and reply value (RFC 6455,
// section 4.2): pure functions on header values, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace fernwick {

// True when a comma-separated header value (Connection, Upgrade) lists
// token, compared without regard to case.
bool headerListHas(std::string_view value, std::string_view token);

// True for a Sec-WebSocket-Key that is the base64 of 16 bytes.
bool isValidWebSocketKey(std::string_view key);

// Sec-WebSocket-Accept for key: base64 of the SHA-1 of the key and the
// protocol's GUID.
std::string webSocketAccept(std::string_view key);

}  // namespace fernwick
