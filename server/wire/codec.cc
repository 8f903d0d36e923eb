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
