// The hand-written wire code against the schema: every field of the messages
// it reads or writes by hand is handled there, so a field added to the schema
// fails here until that code takes it in.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "protocol/wire.h"
#include "server/wire/codec.h"
#include "testing/builders.h"
#include "testing/wire_bytes.h"

namespace fernwick {
namespace {

using actions::Action;
using actions::ActionBatch;
using actions::PlayerState;
using actions::ServerMessage;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

void setEveryField(Message& message);

// Gives field a value other than its default (for a repeated field, one
// element), whatever its type; a message gets every field of its own set.
void setNonDefault(Message& message, const FieldDescriptor* field) {
  const auto* r = message.GetReflection();
  const bool many = field->is_repeated();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      many ? r->AddInt32(&message, field, -7) : r->SetInt32(&message, field, -7);
      return;
    case FieldDescriptor::CPPTYPE_INT64:
      many ? r->AddInt64(&message, field, int64_t{-1} << 40)
           : r->SetInt64(&message, field, int64_t{-1} << 40);
      return;
    case FieldDescriptor::CPPTYPE_UINT32:
      many ? r->AddUInt32(&message, field, 7) : r->SetUInt32(&message, field, 7);
      return;
    case FieldDescriptor::CPPTYPE_UINT64:
      many ? r->AddUInt64(&message, field, uint64_t{1} << 40)
           : r->SetUInt64(&message, field, uint64_t{1} << 40);
      return;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      many ? r->AddDouble(&message, field, 1.5) : r->SetDouble(&message, field, 1.5);
      return;
    case FieldDescriptor::CPPTYPE_FLOAT:
      many ? r->AddFloat(&message, field, 1.5f) : r->SetFloat(&message, field, 1.5f);
      return;
    case FieldDescriptor::CPPTYPE_BOOL:
      many ? r->AddBool(&message, field, true) : r->SetBool(&message, field, true);
      return;
    case FieldDescriptor::CPPTYPE_ENUM: {
      const auto* value = field->enum_type()->value(field->enum_type()->value_count() - 1);
      many ? r->AddEnum(&message, field, value) : r->SetEnum(&message, field, value);
      return;
    }
    case FieldDescriptor::CPPTYPE_STRING:
      many ? r->AddString(&message, field, "z\xc3\xa9") : r->SetString(&message, field, "z\xc3\xa9");
      return;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      setEveryField(many ? *r->AddMessage(&message, field) : *r->MutableMessage(&message, field));
      return;
  }
  FAIL() << "no value for the type of " << field->full_name();
}

void setEveryField(Message& message) {
  const Descriptor* d = message.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) setNonDefault(message, d->field(i));
}

// The bounded decode gives every field of a client's batch as the full
// decode does: each field alone, then all of them at once.
TEST(SchemaFields, TheBoundedDecodeHandlesEveryFieldOfActionBatch) {
  const Descriptor* d = ActionBatch::descriptor();
  ASSERT_GT(d->field_count(), 0);
  std::vector<ActionBatch> batches(static_cast<size_t>(d->field_count()) + 1);
  for (int i = 0; i < d->field_count(); ++i) {
    setNonDefault(batches[static_cast<size_t>(i)], d->field(i));
    setNonDefault(batches.back(), d->field(i));
  }
  for (const ActionBatch& sent : batches) {
    SCOPED_TRACE(sent.ShortDebugString());
    const std::string bytes = sent.SerializeAsString();
    ActionBatch full;
    ASSERT_TRUE(decodeActionBatch(bytes, full).ok());
    ASSERT_TRUE(MessageDifferencer::Equals(full, sent));
    BoundedBatch bounded;
    ASSERT_TRUE(decodeActionBatch(bytes, 100, bounded).ok());
    std::string diff;
    MessageDifferencer differ;
    differ.ReportDifferencesToString(&diff);
    EXPECT_TRUE(differ.Compare(full, bounded.batch))
        << "the bounded decode drops or changes a field of ActionBatch (codec.cc must read it):\n"
        << diff;
  }
}

// A string field of an action that is not UTF-8 fails the decode with the
// UTF-8 error, whichever field it is, alone or after a valid action: the
// replay of a failed record knows every string of Action.
TEST(SchemaFields, EveryStringOfAnActionThatIsNotUtf8FailsAsSuch) {
  const Descriptor* d = Action::descriptor();
  int strings = 0;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* field = d->field(i);
    EXPECT_NE(field->cpp_type(), FieldDescriptor::CPPTYPE_MESSAGE)
        << field->full_name()
        << ": the replay of a failed record (codec.cc) must learn to walk into a message";
    if (field->type() != FieldDescriptor::TYPE_STRING) continue;
    ++strings;
    for (const std::string& text : {std::string("\xff"), std::string("ok \xc3"), std::string(40, '\x80')}) {
      const std::string action = test::wire::bytesField(field->number(), text);
      for (const std::string& before : {std::string(), test::wire::bytesField(2, test::fromHex("08 01"))}) {
        const std::string bytes = before + test::wire::bytesField(ActionBatch::kActionsFieldNumber, action);
        SCOPED_TRACE(field->name() + " after " + test::toHex(before) + ": " + test::toHex(text));
        ActionBatch full;
        EXPECT_EQ(decodeActionBatch(bytes, full).message(), kInvalidUtf8);
        BoundedBatch bounded;
        EXPECT_EQ(decodeActionBatch(bytes, 100, bounded).message(), kInvalidUtf8);
      }
    }
  }
  EXPECT_GT(strings, 0);
}

bool contains(const auto& numbers, int number) {
  return std::find(std::begin(numbers), std::end(numbers), number) != std::end(numbers);
}

// Each field of ServerMessage either travels in a snapshot, which the tick
// encodes by hand, or is listed as never in one, with the reason.
TEST(SchemaFields, EveryFieldOfServerMessageIsInASnapshotOrListedAsLeftOut) {
  const Descriptor* d = ServerMessage::descriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const int number = d->field(i)->number();
    const bool left =
        std::any_of(std::begin(kNotInASnapshot), std::end(kNotInASnapshot),
                    [&](const FieldLeftOut& f) { return f.number == number && !f.why.empty(); });
    EXPECT_NE(contains(kSnapshotFields, number), left)
        << d->field(i)->full_name()
        << " must be either encoded by the tick (kSnapshotFields) or listed in kNotInASnapshot with why";
  }
  for (const FieldLeftOut& f : kNotInASnapshot) EXPECT_NE(d->FindFieldByNumber(f.number), nullptr) << f.why;
  for (int number : kSnapshotFields) EXPECT_NE(d->FindFieldByNumber(number), nullptr) << number;
}

// The tick writes every field of a player into its list by hand.
TEST(SchemaFields, TheTickWritesEveryFieldOfPlayerState) {
  const Descriptor* d = PlayerState::descriptor();
  EXPECT_EQ(static_cast<size_t>(d->field_count()), std::size(kSnapshotPlayerFields));
  for (int i = 0; i < d->field_count(); ++i) {
    EXPECT_TRUE(contains(kSnapshotPlayerFields, d->field(i)->number()))
        << d->field(i)->full_name() << " is not written into a snapshot's player list (tick.cc)";
  }
}

}  // namespace
}  // namespace fernwick
