#include "server/wire/codec.h"

#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string_view>
#include <utility>

#include "protocol/wire.h"

namespace fernwick {
namespace {

// The bounded decode below and the replay that classifies a failed parse
// follow the generated parser of one protobuf release, line by line.
static_assert(GOOGLE_PROTOBUF_VERSION / 1000 == 3021,
              "the bounded decode and the replay of a failed parse follow the parser of libprotobuf 3.21: "
              "re-check both walks against this version's parser (parse_context.h, generated_message_util.h, "
              "the generated _InternalParse), run the decode fuzz targets, then update this check");

void discardProtobufLog(google::protobuf::LogLevel, const char*, int, const std::string&) {}

bool stringsAreUtf8(const google::protobuf::Message& message) {
  using google::protobuf::FieldDescriptor;
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->type() == FieldDescriptor::TYPE_STRING) {
      std::string scratch;
      if (field->is_repeated()) {
        for (int j = 0; j < reflection->FieldSize(message, field); ++j) {
          if (!isValidUtf8(reflection->GetRepeatedStringReference(message, field, j, &scratch))) return false;
        }
      } else if (!isValidUtf8(reflection->GetStringReference(message, field, &scratch))) {
        return false;
      }
    } else if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int j = 0; j < reflection->FieldSize(message, field); ++j) {
          if (!stringsAreUtf8(reflection->GetRepeatedMessage(message, field, j))) return false;
        }
      } else if (reflection->HasField(message, field) &&
                 !stringsAreUtf8(reflection->GetMessage(message, field))) {
        return false;
      }
    }
  }
  return true;
}

[[gnu::cold]] Status malformedError() {
  return Status::error(StatusCode::kMalformed, "proto: cannot parse invalid wire-format data");
}

}  // namespace

void installProtobufLogHandler() { google::protobuf::SetLogHandler(&discardProtobufLog); }

Result<std::string> encodeMessage(const google::protobuf::Message& message) {
  if (!stringsAreUtf8(message)) {
    return invalidUtf8Error();
  }
  std::string bytes;
  if (!message.SerializeToString(&bytes)) {
    return Status::error(StatusCode::kMalformed, "proto: cannot encode message");
  }
  return bytes;
}

Status decodeActionBatch(std::string_view bytes, actions::ActionBatch& batch) {
  batch.Clear();
  if (batch.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return {};
  batch.Clear();
  // Only failures pay for a second walk, which finds the reason: the bounded
  // decode fails exactly where the library does, with the library's error.
  BoundedBatch replay;
  Status why = decodeActionBatch(bytes, 0, replay);
  return why.ok() ? malformedError() : why;
}

namespace {

using actions::Action;
using actions::ActionBatch;

// The bounded decode walks the batch itself and hands each action record,
// with its tag, to the library's own parser of ActionBatch, so the actions
// are the library's. The walk follows the rules of the generated parser of
// libprotobuf 3.21 (parse_context.h, generated_message_util.h), which the
// full decode runs:
//
//   tag          varint of at most 5 bytes (bits past 32 dropped); 0 fails
//   scalar       varint of at most 10 bytes (bits past 64 dropped); int32
//                fields take the low 32 bits; the last occurrence wins
//   length       varint of at most 5 bytes, the fifth below 8, at most
//                INT_MAX - 16; a length past the end fails
//   known field  only with its own wire type; with another it is unknown
//   unknown      skipped by wire type: 0 varint, 1 eight bytes, 2 length and
//                bytes, 3 group, 5 four bytes; 4 (an end-group tag out of
//                place), 6 and 7 fail, and so does field number 0
//   group        fields up to the end-group tag of its own field number;
//                at most 100 nested
//
// An action record that fails (its length is bad, runs past the end, or the
// library refuses it) is replayed by ActionReplay below, which tells a string
// that is not UTF-8 from malformed bytes as the full decode does.
constexpr int kRecursionLimit = 100;

constexpr uint32_t kPlayerIdTag = tagOf(ActionBatch::kPlayerIdFieldNumber, WireType::kVarint);
constexpr uint32_t kActionTag = tagOf(ActionBatch::kActionsFieldNumber, WireType::kLengthDelimited);
constexpr uint32_t kTickTag = tagOf(ActionBatch::kTickFieldNumber, WireType::kVarint);
constexpr uint32_t kProtocolVersionTag = tagOf(ActionBatch::kProtocolVersionFieldNumber, WireType::kVarint);
constexpr uint32_t kReadMarkTag = tagOf(ActionBatch::kLastSeenMessageTimestampFieldNumber, WireType::kVarint);

// The bytes the walks read. The bounded walk never reads past the end; the
// library reads up to 16 bytes past the end of what it was given (as zeros)
// before it sees that it ran out, and so does the replay of a failed parse.
struct InBytes {
  uint8_t operator()(const char* p) const { return static_cast<uint8_t>(*p); }
};
struct ThenZeros {
  std::string_view bytes;
  uint8_t operator()(size_t i) const {
    return i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : uint8_t{0};
  }
};

// A varint of at most `most` bytes at pos, read through get(pos), not past
// limit; false when every one of them has its continuation bit set.
template <typename Get, typename Pos>
bool readVarintAt(Get&& get, Pos& pos, Pos limit, int most, uint64_t& value) {
  value = 0;
  for (int i = 0; i < most; ++i) {
    if (pos == limit) return false;
    const uint8_t byte = get(pos++);
    value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if (byte < 0x80) return true;
  }
  return false;
}

// A length varint: at most 5 bytes, the fifth below 8, at most INT_MAX - 16.
template <typename Get, typename Pos>
bool readSizeAt(Get&& get, Pos& pos, Pos limit, uint64_t& size) {
  const Pos begin = pos;
  if (!readVarintAt(get, pos, limit, 5, size)) return false;
  if (pos - begin == 5 && get(pos - 1) >= 8) return false;
  return size <= static_cast<uint64_t>(INT32_MAX - 16);
}

class BatchWalker {
 public:
  explicit BatchWalker(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool atEnd() const { return p_ == end_; }
  const char* position() const { return p_; }

  bool readTag(uint32_t& tag) {
    uint64_t value;
    if (!readVarint(5, value)) return false;
    tag = static_cast<uint32_t>(value);
    return true;
  }

  bool readVarint(uint64_t& value) { return readVarint(10, value); }

  // A length that fits in the rest of the bytes.
  bool readLength(size_t& length) {
    uint64_t value;
    if (!readSizeAt(InBytes{}, p_, end_, value)) return false;
    if (value > static_cast<uint64_t>(end_ - p_)) return false;
    length = static_cast<size_t>(value);
    return true;
  }

  bool skip(size_t n) {
    if (n > static_cast<size_t>(end_ - p_)) return false;
    p_ += n;
    return true;
  }

  // An unknown field whose tag was just read; depth is what is left of the
  // recursion limit.
  bool skipField(uint32_t tag, int depth) {
    if ((tag >> 3) == 0) return false;
    uint64_t ignored;
    size_t length;
    switch (static_cast<WireType>(tag & 7)) {
      case WireType::kVarint: return readVarint(ignored);
      case WireType::kFixed64: return skip(8);
      case WireType::kLengthDelimited: return readLength(length) && skip(length);
      case WireType::kStartGroup: return --depth >= 0 && skipGroup(tag, depth);
      case WireType::kFixed32: return skip(4);
      default: return false;
    }
  }

 private:
  bool readVarint(int most, uint64_t& value) { return readVarintAt(InBytes{}, p_, end_, most, value); }

  bool skipGroup(uint32_t startTag, int depth) {
    for (;;) {
      uint32_t tag;
      if (atEnd() || !readTag(tag)) return false;
      if (tag == 0 || (tag & 7) == 4) return tag == startTag + 1;
      if (!skipField(tag, depth)) return false;
    }
  }

  const char* p_;
  const char* end_;
};

// Replays the library's parse of an action record that fails, to tell why:
// the full decode fails with the invalid-UTF-8 error exactly when it reads a
// whole string field of the action that is not UTF-8 before it meets
// anything malformed. The bytes run from the record's tag to the end of the
// frame, as the library sees them there. Besides the rules of the bounded
// walk, the replay follows where the library's reader may run past a limit
// (parse_context.h, EpsCopyInputStream):
//
//   the last 16 bytes  once a field starts within the last 16 bytes of the
//                      frame (or a string runs out of the rest), the reader
//                      works on a copy of them followed by 16 zeros
//   a read             a tag or a varint is read whole before any check,
//                      past the record's end (and into those zeros)
//   a string           is read whole when it fits in the rest of the bytes,
//                      or in the rest and the zeros after it once the reader
//                      works on the copy, or when the record's length runs
//                      past the end of the frame; otherwise it fails
//   between fields     past the record's end fails; at the end of the frame
//                      inside the record fails
class ActionReplay {
 public:
  explicit ActionReplay(std::string_view bytes) : bytes_(bytes), n_(bytes.size()) {}

  // The error of the full decode, which fails in this record.
  Status why() {
    if (!enter(n_)) return malformedError();
    uint32_t tag;
    if (!readTag(tag) || tag != kActionTag) return malformedError();
    uint64_t size;
    if (!readSizeAt(byte(), pos_, kNoLimit, size)) return malformedError();
    const size_t limit = pos_ + static_cast<size_t>(size);
    const int depth = kRecursionLimit - 1;
    for (;;) {
      if (!enter(limit)) return malformedError();
      if (!readTag(tag)) return malformedError();
      uint64_t value;
      switch (tag) {
        case tagOf(Action::kTypeFieldNumber, WireType::kVarint):
        case tagOf(Action::kXFieldNumber, WireType::kVarint):
        case tagOf(Action::kYFieldNumber, WireType::kVarint):
        case tagOf(Action::kPlayerIdFieldNumber, WireType::kVarint):
          if (!readVarintAt(byte(), pos_, kNoLimit, 10, value)) return malformedError();
          continue;
        case tagOf(Action::kChatMessageFieldNumber, WireType::kLengthDelimited):
        case tagOf(Action::kUsernameFieldNumber, WireType::kLengthDelimited):
        case tagOf(Action::kPasswordFieldNumber, WireType::kLengthDelimited): {
          const size_t begin = pos_;
          if (!readString(limit)) return malformedError();
          if (!stringIsUtf8(begin)) return invalidUtf8Error();
          continue;
        }
        default:
          if (tag == 0 || (tag & 7) == 4) return malformedError();
          if (!skipField(tag, depth, limit)) return malformedError();
      }
    }
  }

 private:
  static constexpr size_t kNoLimit = SIZE_MAX;
  static constexpr size_t kSlop = 16;

  ThenZeros byte() const { return {bytes_}; }

  // The check before each field of a message that ends at limit: true when
  // a field follows. At the limit the message ends, which fails here too:
  // a group needs its end-group tag, and an action that ends well was not a
  // record that failed.
  bool enter(size_t limit) {
    if (pos_ >= limit || pos_ >= n_) return false;
    if (pos_ + kSlop >= n_) onCopy_ = true;
    return true;
  }

  bool readTag(uint32_t& tag) {
    uint64_t value;
    if (!readVarintAt(byte(), pos_, kNoLimit, 5, value)) return false;
    tag = static_cast<uint32_t>(value);
    return tag != 0;
  }

  // A length and the bytes it announces, of a message that ends at limit.
  bool readString(size_t limit) {
    uint64_t size;
    if (!readSizeAt(byte(), pos_, kNoLimit, size)) return false;
    const bool intoZeros = onCopy_ || limit > n_;
    const size_t rest = pos_ < n_ ? n_ - pos_ : 0;
    const size_t zeros = intoZeros ? kSlop - std::min(kSlop, pos_ > n_ ? pos_ - n_ : 0) : 0;
    if (size > rest + zeros) return false;
    pos_ += static_cast<size_t>(size);
    if (pos_ > n_) onCopy_ = true;
    stringEnd_ = pos_;
    return true;
  }

  // Whether the string just read, from begin, is UTF-8 (the zeros past the
  // end of the frame are part of it).
  bool stringIsUtf8(size_t begin) const {
    uint64_t ignored;
    size_t at = begin;
    (void)readSizeAt(byte(), at, kNoLimit, ignored);
    if (stringEnd_ <= n_) return isValidUtf8(bytes_.substr(at, stringEnd_ - at));
    if (at >= n_) return true;
    // Zeros are ASCII: only a sequence the end of the frame cuts short fails.
    std::string text(bytes_.substr(at));
    text.append(stringEnd_ - n_, '\0');
    return isValidUtf8(text);
  }

  bool skipField(uint32_t tag, int depth, size_t limit) {
    if ((tag >> 3) == 0) return false;
    uint64_t ignored;
    switch (static_cast<WireType>(tag & 7)) {
      case WireType::kVarint: return readVarintAt(byte(), pos_, kNoLimit, 10, ignored);
      case WireType::kFixed64: pos_ += 8; return true;
      case WireType::kLengthDelimited: return readString(limit);
      case WireType::kStartGroup:
        if (--depth < 0) return false;
        for (;;) {
          if (!enter(limit)) return false;
          uint32_t inner;
          if (!readTag(inner)) return false;
          if ((inner & 7) == 4) return inner == tag + 1;
          if (!skipField(inner, depth, limit)) return false;
        }
      case WireType::kFixed32: pos_ += 4; return true;
      default: return false;
    }
  }

  std::string_view bytes_;
  size_t n_;
  size_t pos_ = 0;
  size_t stringEnd_ = 0;
  // Whether the library's reader works on its copy of the last bytes.
  bool onCopy_ = false;
};

// The full decode's error for the action record that fails at the start of
// bytes; kept out of the decode's loop.
[[gnu::cold, gnu::noinline]] Status whyRecordFails(std::string_view bytes) {
  return ActionReplay(bytes).why();
}

}  // namespace

Status decodeActionBatch(std::string_view bytes, size_t maxActions, BoundedBatch& out) {
  out.batch.Clear();
  out.actionCount = 0;
  out.disconnect = false;
  auto fail = [&](Status why) {
    out.batch.Clear();
    out.actionCount = 0;
    out.disconnect = false;
    return why;
  };
  auto failedRecord = [&](const char* at) {
    return fail(whyRecordFails(std::string_view(at, static_cast<size_t>(bytes.data() + bytes.size() - at))));
  };

  BatchWalker walk(bytes);
  while (!walk.atEnd()) {
    const char* tagAt = walk.position();
    uint32_t tag;
    if (!walk.readTag(tag)) return fail(malformedError());
    uint64_t value;
    switch (tag) {
      case kPlayerIdTag:
        if (!walk.readVarint(value)) return fail(malformedError());
        out.batch.set_player_id(static_cast<int32_t>(static_cast<uint32_t>(value)));
        continue;
      case kActionTag: {
        size_t length;
        if (!walk.readLength(length)) return failedRecord(tagAt);
        const char* recordEnd = walk.position() + length;
        (void)walk.skip(length);
        const bool kept = out.actionCount < maxActions;
        ++out.actionCount;
        if (length == 0) {  // a MOVE to (0, 0): nothing to parse
          if (kept) out.batch.add_actions();
          continue;
        }
        // The record, tag included, parses as a batch of this one action.
        if (!out.scratch.ParseFromArray(tagAt, static_cast<int>(recordEnd - tagAt))) {
          return failedRecord(tagAt);
        }
        Action& action = *out.scratch.mutable_actions(0);
        if (action.type() == Action::DISCONNECT) out.disconnect = true;
        if (kept) *out.batch.add_actions() = std::move(action);
        continue;
      }
      case kTickTag:
        if (!walk.readVarint(value)) return fail(malformedError());
        out.batch.set_tick(static_cast<int64_t>(value));
        continue;
      case kProtocolVersionTag:
        if (!walk.readVarint(value)) return fail(malformedError());
        out.batch.set_protocol_version(static_cast<int32_t>(static_cast<uint32_t>(value)));
        continue;
      case kReadMarkTag:
        if (!walk.readVarint(value)) return fail(malformedError());
        out.batch.set_last_seen_message_timestamp(static_cast<int64_t>(value));
        continue;
      default:
        if (tag == 0 || (tag & 7) == 4) return fail(malformedError());
        if (!walk.skipField(tag, kRecursionLimit)) return fail(malformedError());
    }
  }
  return {};
}

std::string actionTypeText(int type) {
  if (actions::Action_ActionType_IsValid(type)) {
    return actions::Action_ActionType_Name(static_cast<actions::Action_ActionType>(type));
  }
  return std::to_string(type);
}

}  // namespace fernwick
