#include "server/wire/codec.h"

#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <string_view>
#include <utility>

namespace fernwick {
namespace {

// The last line the protobuf library logged on this thread; a failed parse
// reads its reason from here.
thread_local std::string lastProtobufLog;

void captureProtobufLog(google::protobuf::LogLevel, const char*, int, const std::string& message) {
  lastProtobufLog = message;
}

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
          if (!isValidUtf8(reflection->GetRepeatedStringReference(message, field, j, &scratch)))
            return false;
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

// Why the library's last parse on this thread failed, from what it logged.
Status parseFailure() {
  if (lastProtobufLog.find("UTF-8") != std::string::npos) {
    return invalidUtf8Error();
  }
  return Status::Error(StatusCode::kMalformed, "proto: cannot parse invalid wire-format data");
}

}  // namespace

void installProtobufLogHandler() { google::protobuf::SetLogHandler(&captureProtobufLog); }

Result<std::string> encodeMessage(const google::protobuf::Message& message) {
  if (!stringsAreUtf8(message)) {
    return invalidUtf8Error();
  }
  std::string bytes;
  if (!message.SerializeToString(&bytes)) {
    return Status::Error(StatusCode::kMalformed, "proto: cannot encode message");
  }
  return bytes;
}

Status decodeActionBatch(std::string_view bytes, actions::ActionBatch& batch) {
  batch.Clear();
  lastProtobufLog.clear();
  if (batch.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return {};
  batch.Clear();
  return parseFailure();
}

namespace {

// The bounded decode walks the batch itself and hands each action record,
// with its tag, to the library's own parser of ActionBatch, so the actions,
// their strings' UTF-8 test and the error are the library's. The walk follows
// the rules of the generated parser of libprotobuf 3.21 (parse_context.h,
// generated_message_util.h), which the full decode runs:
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
// An action record whose length is bad or runs past the end goes to the
// library with all the bytes from its tag on: it parses what there is before
// it fails, so a bad string in it is reported as such, as in a full decode.
// A record that fails to parse on its own is parsed that way too, for its
// error (see below).
constexpr int kRecursionLimit = 100;

class BatchWalker {
 public:
  explicit BatchWalker(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool atEnd() const { return p_ == end_; }
  const char* position() const { return p_; }
  const char* end() const { return end_; }

  bool readTag(uint32_t& tag) {
    uint64_t value;
    if (!readVarint(5, value)) return false;
    tag = static_cast<uint32_t>(value);
    return true;
  }

  bool readVarint(uint64_t& value) { return readVarint(10, value); }

  // A length that fits in the rest of the bytes.
  bool readLength(size_t& length) {
    const char* begin = p_;
    uint64_t value;
    if (!readVarint(5, value)) return false;
    if (p_ - begin == 5 && static_cast<uint8_t>(p_[-1]) >= 8) return false;
    if (value > static_cast<uint64_t>(INT32_MAX - 16)) return false;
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
    switch (tag & 7) {
      case 0:
        return readVarint(ignored);
      case 1:
        return skip(8);
      case 2:
        return readLength(length) && skip(length);
      case 3:
        return --depth >= 0 && skipGroup(tag, depth);
      case 5:
        return skip(4);
      default:
        return false;
    }
  }

 private:
  bool readVarint(int most, uint64_t& value) {
    value = 0;
    for (int i = 0; i < most; ++i) {
      if (p_ == end_) return false;
      const auto byte = static_cast<uint8_t>(*p_++);
      value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
      if (byte < 0x80) return true;
    }
    return false;
  }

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

}  // namespace

Status decodeActionBatch(std::string_view bytes, size_t maxActions, BoundedBatch& out) {
  using actions::Action;
  out.batch.Clear();
  out.actionCount = 0;
  out.disconnect = false;
  lastProtobufLog.clear();
  auto fail = [&] {
    out.batch.Clear();
    out.actionCount = 0;
    out.disconnect = false;
    return parseFailure();
  };
  // Hands the library the record from begin to end (its tag included) to
  // parse into the scratch batch as its one action.
  auto parseRecord = [&out](const char* begin, const char* end) {
    return out.scratch.ParseFromArray(begin, static_cast<int>(end - begin));
  };

  BatchWalker walk(bytes);
  while (!walk.atEnd()) {
    const char* tagAt = walk.position();
    uint32_t tag;
    if (!walk.readTag(tag)) return fail();
    uint64_t value;
    switch (tag) {
      case 0x08:  // player_id
        if (!walk.readVarint(value)) return fail();
        out.batch.set_player_id(static_cast<int32_t>(static_cast<uint32_t>(value)));
        continue;
      case 0x12: {  // an action
        size_t length;
        if (!walk.readLength(length)) {
          (void)parseRecord(tagAt, walk.end());
          return fail();
        }
        const char* recordEnd = walk.position() + length;
        (void)walk.skip(length);
        const bool kept = out.actionCount < maxActions;
        ++out.actionCount;
        if (length == 0) {  // a MOVE to (0, 0): nothing to parse
          if (kept) out.batch.add_actions();
          continue;
        }
        if (!parseRecord(tagAt, recordEnd)) {
          // The library may read a string past the end of its record (as
          // far as the bytes go) and report it as bad UTF-8 rather than
          // malformed: parse again with all the bytes from here, which it
          // sees exactly as in a full decode, for the error it gives there.
          lastProtobufLog.clear();
          (void)parseRecord(tagAt, walk.end());
          return fail();
        }
        Action& action = *out.scratch.mutable_actions(0);
        if (action.type() == Action::DISCONNECT) out.disconnect = true;
        if (kept) *out.batch.add_actions() = std::move(action);
        continue;
      }
      case 0x18:  // tick
        if (!walk.readVarint(value)) return fail();
        out.batch.set_tick(static_cast<int64_t>(value));
        continue;
      case 0x20:  // protocol_version
        if (!walk.readVarint(value)) return fail();
        out.batch.set_protocol_version(static_cast<int32_t>(static_cast<uint32_t>(value)));
        continue;
      case 0x28:  // last_seen_message_timestamp
        if (!walk.readVarint(value)) return fail();
        out.batch.set_last_seen_message_timestamp(static_cast<int64_t>(value));
        continue;
      default:
        if (tag == 0 || (tag & 7) == 4) return fail();
        if (!walk.skipField(tag, kRecursionLimit)) return fail();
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
