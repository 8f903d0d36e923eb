/*
 * Sends each call down the path framing_ names; for length-prefixed frames begin keeps the length
 * in length_, so it must succeed before payload.
 */
#include "server/wire/message_reader.h"

namespace fernwick {

Status MessageReader::begin(uint32_t maxLength) {
  if (framing_ == Framing::kWebSocket) return ws_.begin(maxLength);
  auto length = readLength(buffered_, maxLength);
  if (!length.ok()) return length.status();
  length_ = *length;
  return {};
}

Result<std::string> MessageReader::payload() {
  if (framing_ == Framing::kWebSocket) return ws_.payload();
  return readPayload(buffered_, length_);
}

}  // namespace fernwick
