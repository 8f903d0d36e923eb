// Pieces of the proto3 wire format, for code that builds or reads bytes by
// hand: frames assembled from parts encoded once and shared (see tick.h), the
// bounded decode, the load tool's scanner. Concatenated fields in increasing
// number order are exactly the encoding of the whole message. Field numbers
// come from the generated code, so the schema stays their one source. Pure
// functions and constants, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "actions/actions.pb.h"

namespace fernwick {

// How a field's value travels, the low three bits of its tag.
enum class WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// The tag of a field: its number, then its wire type.
constexpr uint32_t tagOf(int field, WireType type) {
  return (static_cast<uint32_t>(field) << 3) | static_cast<uint32_t>(type);
}

// The fields of ServerMessage that a snapshot carries, which the tick
// encodes by hand.
inline constexpr uint32_t kServerMessagePlayersField = actions::ServerMessage::kPlayersFieldNumber;
inline constexpr uint32_t kServerMessageTickField = actions::ServerMessage::kCurrentTickFieldNumber;
inline constexpr uint32_t kServerMessageChatField = actions::ServerMessage::kChatMessagesFieldNumber;
inline constexpr int kSnapshotFields[] = {kServerMessagePlayersField, kServerMessageTickField,
                                          kServerMessageChatField};
static_assert(kServerMessagePlayersField < kServerMessageTickField &&
                  kServerMessageTickField < kServerMessageChatField,
              "a snapshot is its players, its tick, then its chat lines, in increasing field order");

// The fields of ServerMessage that a snapshot never carries, and why: a
// field added to the schema belongs in one list or the other (a test holds
// both to the schema).
struct FieldLeftOut {
  int number;
  std::string_view why;
};
inline constexpr FieldLeftOut kNotInASnapshot[] = {
    {actions::ServerMessage::kPlayerIdFieldNumber, "the welcome tells a client its id, once"},
    {actions::ServerMessage::kAuthSuccessFieldNumber, "only the welcome answers the login"},
    {actions::ServerMessage::kErrorMessageFieldNumber, "only a refusal carries a reason"},
    {actions::ServerMessage::kProtocolVersionFieldNumber, "only the welcome and refusals state the version"},
};

// The fields of PlayerState, every one of which the tick writes by hand
// into each snapshot's player list.
inline constexpr int kSnapshotPlayerFields[] = {
    actions::PlayerState::kPlayerIdFieldNumber,
    actions::PlayerState::kXFieldNumber,
    actions::PlayerState::kYFieldNumber,
    actions::PlayerState::kUsernameFieldNumber,
};

inline void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A length-delimited field: tag, length, bytes.
inline void appendLengthDelimited(std::string& out, uint32_t field, std::string_view bytes) {
  appendVarint(out, tagOf(static_cast<int>(field), WireType::kLengthDelimited));
  appendVarint(out, bytes.size());
  out.append(bytes);
}

// A varint field, left out when zero as proto3 does.
inline void appendVarintField(std::string& out, uint32_t field, uint64_t v) {
  if (v == 0) return;
  appendVarint(out, tagOf(static_cast<int>(field), WireType::kVarint));
  appendVarint(out, v);
}

}  // namespace fernwick
