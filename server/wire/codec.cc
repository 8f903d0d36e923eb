#include "server/wire/codec.h"

#include <google/protobuf/stubs/logging.h>

#include <cstdint>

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

}  // namespace

void installProtobufLogHandler() { google::protobuf::SetLogHandler(&captureProtobufLog); }

bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    uint32_t min;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      extra = 1, min = 0x80, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2, min = 0x800, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    p += extra + 1;
  }
  return true;
}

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
  if (lastProtobufLog.find("UTF-8") != std::string::npos) {
    return invalidUtf8Error();
  }
  return Status::Error(StatusCode::kMalformed, "proto: cannot parse invalid wire-format data");
}

std::string actionTypeText(int type) {
  if (actions::Action_ActionType_IsValid(type)) {
    return actions::Action_ActionType_Name(static_cast<actions::Action_ActionType>(type));
  }
  return std::to_string(type);
}

}  // namespace fernwick
