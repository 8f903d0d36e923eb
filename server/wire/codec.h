// Encoding and decoding of protocol messages. Stateless and safe from any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "actions/actions.pb.h"
#include "common/status.h"
#include "common/utf8.h"  // isValidUtf8, which every encode checks

namespace fernwick {

// Discards the protobuf library's own log lines (it complains on stderr
// about every string that is not UTF-8): start-up calls it once, and so do
// the tests' mains. Nothing here depends on what the library logs.
void installProtobufLogHandler();

// The error of a message that cannot be encoded or decoded for a string
// that is not valid UTF-8: its text, and the Status that carries it.
inline constexpr std::string_view kInvalidUtf8 = "proto: string field contains invalid UTF-8";
inline Status invalidUtf8Error() {
  return Status::error(StatusCode::kInvalidUtf8, std::string(kInvalidUtf8));
}

// The standard proto3 encoding of message. Fails, producing nothing, when any
// string field anywhere in it is not valid UTF-8 (the library itself would
// only log and still serialize).
Result<std::string> encodeMessage(const google::protobuf::Message& message);

// Decodes bytes into a fresh ActionBatch. Malformed data and invalid UTF-8 in
// any string field fail; unknown fields are skipped. Every action becomes an
// object, so a frame of empty actions takes some 45 times its size: for
// trusted bytes (tests, tools); client frames go through the bounded decode.
Status decodeActionBatch(std::string_view bytes, actions::ActionBatch& batch);

// A client's batch as far as the server keeps it. Reuse one per connection:
// it keeps what it allocated.
struct BoundedBatch {
  // Every field as a full decode gives it, but only the first actions.
  actions::ActionBatch batch;
  // How many actions the frame held, and whether any of them is a DISCONNECT.
  size_t actionCount = 0;
  bool disconnect = false;
  // Where the actions past the kept ones are decoded, one at a time.
  actions::ActionBatch scratch;
};

// Decodes bytes like decodeActionBatch, with the same outcome and error for
// every input, but keeps at most maxActions of the actions as objects; the
// rest are checked and counted. Memory follows what is kept, not what a
// client packs into a frame.
Status decodeActionBatch(std::string_view bytes, size_t maxActions, BoundedBatch& out);

// An ActionType as text: its name, or its number in signed decimal.
std::string actionTypeText(int type);

}  // namespace fernwick
