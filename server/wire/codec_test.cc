/*
 * Checks the codec against literal bytes: messages encode to exact hex, malformed or non-UTF-8
 * input fails with an exact error text, and a failed decode leaves an empty batch. Case tables
 * feed loops that run each row under SCOPED_TRACE, so a failure names its row. The bounded decode
 * is compared with the full one on the same bytes, so a change to either has to keep both in step.
 * The protobuf log handler is process-wide state: the fixture installs the server's handler before
 * each of its tests, and the tests that swap handlers put it back before they end.
 */
#include "server/wire/codec.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/limits.h"
#include "testing/builders.h"
#include "testing/stderr_capture.h"
#include "testing/wire_bytes.h"

namespace fernwick {
namespace {

using actions::Action;
using actions::ActionBatch;
using actions::ChatMessage;
using actions::PlayerState;
using actions::ServerMessage;
using test::fromHex;
using test::toHex;

// The library's own handler (it writes to stderr), saved before any test
// installs ours, so one test can show the difference.
google::protobuf::LogHandler* const kLibraryLogHandler = [] {
  // SetLogHandler returns the handler it replaces, so a swap with null reads the current one. This
  // runs during static initialization, ahead of main and of any handler installed there.
  google::protobuf::LogHandler* original = google::protobuf::SetLogHandler(nullptr);
  // Puts the handler straight back, so that reading it changes nothing.
  google::protobuf::SetLogHandler(original);
  return original;
}();

// Installs the handler before every test rather than once, so a test does not depend on which
// handler an earlier one left behind.
class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override { installProtobufLogHandler(); }
};

// The batch behind the hex "08 07 12 04 10 03 18 04 20 01": player_id 7, an action record of 4
// bytes (x 3, y 4), protocol_version 1. The action's type is MOVE, which is 0, so proto3 writes no
// byte for it.
ActionBatch exampleBatch() {
  ActionBatch b;
  b.set_player_id(7);
  *b.add_actions() = test::build::move(3, 4);
  b.set_protocol_version(1);
  return b;
}

using test::exampleWelcome;

// ---------------------------------------------------------------------------
// Encoding: the byte examples that client authors check their encoders against.

struct EncodeCase {
  std::string name;
  // A factory rather than a message: Message is abstract and cannot be held by value, and the
  // table's initializer list copies its elements, which a unique_ptr would not allow.
  std::function<std::unique_ptr<google::protobuf::Message>()> make;
  // Spaces are for the reader; the test turns the text into bytes before it compares.
  std::string hex;
  bool decodeBack;  // an ActionBatch: decoding the bytes gives the message again
};

// Wraps a function that returns a concrete message by value into one that returns it behind the
// base class pointer. M has to be named at the call, since it cannot be deduced from a lambda.
template <typename M>
std::function<std::unique_ptr<google::protobuf::Message>()> build(std::function<M()> f) {
  return [f] { return std::unique_ptr<google::protobuf::Message>(new M(f())); };
}

// A tag byte is the field number times 8 plus the wire type, so 2A is field 5 with a length (5 * 8
// + 2). A negative int32 is sign-extended to 64 bits before it becomes a varint, which is why x =
// -1 takes ten bytes after its tag.
std::vector<EncodeCase> encodeCases() {
  return {
      {"batch_player7_move3_4_version1", build<ActionBatch>(exampleBatch), "08 07 12 04 10 03 18 04 20 01",
       true},
      {"chat_action_hi", build<Action>([] { return test::build::chat("hi"); }), "08 01 2A 02 68 69", false},
      {"move_action_all_zero", build<Action>([] { return test::build::move(0, 0); }), "", false},
      {"action_x_minus_1", build<Action>([] { return test::build::move(-1, 0); }),
       "10 FF FF FF FF FF FF FF FF FF 01", false},
      {"welcome_player7_at_3_4_ann", build<ServerMessage>(exampleWelcome),
       "08 07 12 0B 08 07 10 03 18 04 22 03 61 6E 6E 28 01 38 01", false},
      {"player_state_at_origin_has_only_id_and_name", build<PlayerState>([] {
         // Leaves x and y unset; the next case sets them to 0 explicitly. Neither way puts a byte
         // on the wire, so a reader has to take missing coordinates as 0.
         PlayerState p;
         p.set_player_id(7);
         p.set_username("ann");
         return p;
       }),
       "08 07 22 03 61 6E 6E", false},
      {"server_message_listing_player_at_origin", build<ServerMessage>([] {
         ServerMessage m;
         PlayerState* p = m.add_players();
         p->set_player_id(2);
         // Setting a proto3 scalar to its default is the same as not setting it: the record holds
         // 6 bytes, 2 for the id and 4 for the name.
         p->set_x(0);
         p->set_y(0);
         p->set_username("bo");
         m.set_current_tick(5);
         return m;
       }),
       "12 06 08 02 22 02 62 6F 18 05", false},
      {"batch_all_default", build<ActionBatch>([] { return ActionBatch(); }), "", true},
      {"batch_one_zero_action", build<ActionBatch>([] {
         ActionBatch b;
         // An element of a repeated field is written even when all its own fields are default, so
         // the empty action still costs a tag and a zero length.
         b.add_actions();
         return b;
       }),
       "12 00", true},
      {"batch_negative_player_id_and_big_mark", build<ActionBatch>([] {
         ActionBatch b;
         b.set_player_id(-2);
         // 2^40 is bit 5 of the sixth 7-bit group: five groups of zero, each sent as 80, then 20.
         b.set_last_seen_message_timestamp(int64_t{1} << 40);
         return b;
       }),
       "08 FE FF FF FF FF FF FF FF FF 01 28 80 80 80 80 80 20", true},
      {"batch_two_actions_in_order", build<ActionBatch>([] {
         ActionBatch b;
         b.set_player_id(1);
         *b.add_actions() = test::build::chat("a");
         *b.add_actions() = test::build::move(1, 0);
         return b;
       }),
       "08 01 12 05 08 01 2A 01 61 12 02 10 01", true},
      {"system_chat_line_omits_player_id", build<ChatMessage>([] {
         ChatMessage c;
         // An id of 0 leaves field 1 out, so the bytes begin with the username's tag, 12.
         c.set_player_id(0);
         c.set_username("System");
         c.set_content("x");
         c.set_timestamp(1);
         return c;
       }),
       "12 06 53 79 73 74 65 6D 1A 01 78 20 01", false},
  };
}

TEST_F(CodecTest, EncodesTheExamplesOfThePartExactly) {
  for (const auto& c : encodeCases()) {
    SCOPED_TRACE(c.name);
    auto message = c.make();
    auto encoded = encodeMessage(*message);
    ASSERT_TRUE(encoded.ok()) << encoded.message();
    // Sending the expected text through bytes and back gives both sides the same spacing and
    // letter case.
    EXPECT_EQ(toHex(encoded.value()), toHex(fromHex(c.hex)));
    if (c.decodeBack) {
      ActionBatch decoded;
      Status st = decodeActionBatch(fromHex(c.hex), decoded);
      ASSERT_TRUE(st.ok()) << st.message();
      // Compared as bytes and, below, as text, so a difference is caught in either form and the
      // text shows which field it is in.
      EXPECT_EQ(decoded.SerializeAsString(), message->SerializeAsString());
      EXPECT_EQ(decoded.DebugString(), message->DebugString());
    }
  }
}

TEST_F(CodecTest, DecodedExampleBatchHasTheExpectedFields) {
  ActionBatch b;
  ASSERT_TRUE(decodeActionBatch(fromHex("08 07 12 04 10 03 18 04 20 01"), b).ok());
  EXPECT_EQ(b.player_id(), 7);
  ASSERT_EQ(b.actions_size(), 1);
  // The bytes carry no type field; the decoded action reads MOVE because that is the enum's zero
  // value.
  EXPECT_EQ(b.actions(0).type(), Action::MOVE);
  EXPECT_EQ(b.actions(0).x(), 3);
  EXPECT_EQ(b.actions(0).y(), 4);
  EXPECT_EQ(b.protocol_version(), 1);
  EXPECT_EQ(b.tick(), 0);
  EXPECT_EQ(b.last_seen_message_timestamp(), 0);
}

// ---------------------------------------------------------------------------
// Encoding failures: any string that is not valid UTF-8, at any depth.

struct BadEncodeCase {
  std::string name;
  std::function<std::unique_ptr<google::protobuf::Message>()> make;
};

// The bad strings sit at the top level, one level down and in a second element, so a check that
// stops at the first player or skips nested messages fails here.
std::vector<BadEncodeCase> badEncodeCases() {
  return {
      {"player_state_username_in_server_message", build<ServerMessage>([] {
         ServerMessage m = exampleWelcome();
         // FF can appear nowhere in UTF-8, so this fails without regard to the bytes around it.
         m.mutable_players(0)->set_username("\xFF");
         return m;
       })},
      {"second_player_state_username", build<ServerMessage>([] {
         ServerMessage m = exampleWelcome();
         // C3 opens a two-byte sequence and the string ends before its second byte.
         m.add_players()->set_username("ok\xC3");
         return m;
       })},
      {"chat_message_content", build<ServerMessage>([] {
         ServerMessage m;
         ChatMessage* c = m.add_chat_messages();
         c->set_username("ann");
         // ED A0 80 has the shape of a three-byte sequence but stands for U+D800, a surrogate,
         // which UTF-8 excludes.
         c->set_content("bad \xED\xA0\x80 surrogate");
         return m;
       })},
      {"chat_message_username", build<ServerMessage>([] {
         ServerMessage m;
         // C0 80 spells U+0000 in two bytes; UTF-8 allows only the shortest form.
         m.add_chat_messages()->set_username("\xC0\x80");
         return m;
       })},
      {"error_message_top_level", build<ServerMessage>([] {
         ServerMessage m;
         m.set_error_message("nope \xFE");
         return m;
       })},
      {"action_in_batch", build<ActionBatch>([] {
         ActionBatch b = exampleBatch();
         *b.add_actions() = test::build::chat("\xFF");
         return b;
       })},
      {"action_password", build<Action>([] {
         Action a;
         // 80 is a continuation byte with no lead byte before it.
         a.set_password("\x80");
         return a;
       })},
  };
}

TEST_F(CodecTest, EncodeFailsAndGivesNothingForInvalidUtf8AnywhereInTheMessage) {
  for (const auto& c : badEncodeCases()) {
    SCOPED_TRACE(c.name);
    auto message = c.make();
    auto encoded = encodeMessage(*message);
    EXPECT_EQ(encoded.code(), StatusCode::kInvalidUtf8);
    EXPECT_EQ(encoded.message(), kInvalidUtf8);
  }
}

TEST_F(CodecTest, EncodeKeepsValidMultiByteText) {
  ServerMessage m = exampleWelcome();
  // The name mixes sequences of two, three and four bytes.
  m.mutable_players(0)->set_username("Zoë ✓ 😀");
  auto encoded = encodeMessage(m);
  ASSERT_TRUE(encoded.ok()) << encoded.message();
  ServerMessage back;
  // Parsed with the library directly, because the codec's decode functions take an ActionBatch and
  // this is a ServerMessage.
  ASSERT_TRUE(back.ParseFromString(encoded.value()));
  EXPECT_EQ(back.players(0).username(), "Zoë ✓ 😀");
}

// ---------------------------------------------------------------------------
// Decoding.

struct BadDecodeCase {
  std::string name;
  std::string hex;
  std::string error;  // the exact error text
};

// Both texts are spelled out here instead of being taken from the codec, so a changed wording
// fails the tests.
constexpr const char* kWireError = "proto: cannot parse invalid wire-format data";
constexpr const char* kUtf8Error = "proto: string field contains invalid UTF-8";

// Where a frame is both cut short and not UTF-8, the row fixes which error wins. Forty F digits
// are 20 bytes of FF: a string of 24 hex, 36 bytes, runs 16 past the end and is judged by its
// text, while one of 25 hex, 37 bytes, runs 17 past and is a wire error. In the rows with a record
// of 14 hex, the string that ends with the frame is judged by its text, and the one that runs past
// it is not.
std::vector<BadDecodeCase> badDecodeCases() {
  return {
      {"truncated_varint", "08 07 20 FF", kWireError},
      {"truncated_varint_alone", "08 80", kWireError},
      {"varint_longer_than_ten_bytes", "08 FF FF FF FF FF FF FF FF FF FF 01", kWireError},
      {"tag_without_value", "08 07 20", kWireError},
      {"length_runs_past_the_end", "08 07 12 05 10 03", kWireError},
      {"nested_length_runs_past_its_record", "12 02 2A 05 61", kWireError},
      {"truncated_length", "12", kWireError},
      {"field_number_zero", "08 07 00 01", kWireError},
      {"field_number_zero_length_delimited", "02 00", kWireError},
      {"stray_end_group_top_level", "08 07 0C", kWireError},
      {"stray_end_group_in_action", "08 07 12 02 10 03 12 01 0C", kWireError},
      {"wire_type_6", "08 07 0E 01", kWireError},
      {"wire_type_7", "08 07 0F 01", kWireError},
      {"wire_type_6_on_unknown_field", "4E", kWireError},
      {"invalid_utf8_chat_message_in_nested_action", "08 07 12 05 08 01 2A 01 FF 20 01", kUtf8Error},
      {"invalid_utf8_in_second_action", "12 02 10 01 12 05 08 01 2A 01 FF", kUtf8Error},
      {"overlong_utf8_username", "12 04 32 02 C0 80", kUtf8Error},
      {"surrogate_in_password", "12 05 3A 03 ED A0 80", kUtf8Error},
      // Where the library reads a string past its record or past the end:
      // it judges what it read before it sees that it overran.
      {"string_past_its_record_into_invalid_bytes", "12 02 2A 03 41 FF 42", kUtf8Error},
      {"string_past_its_record_into_valid_bytes", "12 02 2A 03 41 42 43", kWireError},
      {"string_past_its_record_in_a_longer_frame",
       "12 02 2A 03 41 FF 42 08 01 08 01 08 01 08 01 08 01 08 01 08 01 08 01 08 01 08 01", kUtf8Error},
      {"string_the_end_cuts_in_a_sequence", "12 05 2A 03 C3", kUtf8Error},
      {"string_the_end_cuts_after_ascii", "12 05 2A 03 41", kWireError},
      {"string_near_the_end_of_a_long_frame_cut_in_a_sequence",
       "4A 0A 00 00 00 00 00 00 00 00 00 00 12 02 2A 03 41 C3", kUtf8Error},
      {"string_near_the_end_of_a_long_frame_cut_after_ascii",
       "4A 0A 00 00 00 00 00 00 00 00 00 00 12 02 2A 03 41 42", kWireError},
      {"record_past_the_end_string_16_past_it", "12 7F 2A 24" + std::string(40, 'F'), kUtf8Error},
      {"record_past_the_end_string_17_past_it", "12 7F 2A 25" + std::string(40, 'F'), kWireError},
      {"record_in_a_long_frame_string_past_the_end", "12 14 2A 20" + std::string(40, 'F'), kWireError},
      {"record_in_a_long_frame_string_to_the_end", "12 14 2A 14" + std::string(40, 'F'), kUtf8Error},
      {"string_tag_written_in_two_bytes", "12 04 AA 00 01 FF", kUtf8Error},
      {"record_past_the_end_tag_zero", "12 05 00", kWireError},
      {"group_cut_by_its_record", "12 01 0B", kWireError},
  };
}

// A record of groups nested `depth` deep in an action, then a chat line of
// one byte that is not UTF-8.
std::string nestedGroupsThenBadChat(int depth) {
  // 7b is field 15 opening a group (15 * 8 + 3) and 7c closes it (15 * 8 + 4), so equal runs of
  // both give balanced nesting. The bad string comes last and is reached only if the parser
  // accepts the depth.
  return test::wire::bytesField(2, std::string(static_cast<size_t>(depth), '\x7b') +
                                       std::string(static_cast<size_t>(depth), '\x7c') + fromHex("2A 01 FF"));
}

TEST_F(CodecTest, MalformedBytesFailAndLeaveTheBatchEmpty) {
  for (const auto& c : badDecodeCases()) {
    SCOPED_TRACE(c.name);
    ActionBatch b = exampleBatch();  // holds data before the call
    b.set_tick(99);
    Status st = decodeActionBatch(fromHex(c.hex), b);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.message(), c.error);
    EXPECT_EQ(b.player_id(), 0);
    EXPECT_EQ(b.actions_size(), 0);
    EXPECT_EQ(b.tick(), 0);
    EXPECT_EQ(b.protocol_version(), 0);
    EXPECT_EQ(b.ByteSizeLong(), 0u);
    // Some rows put a valid unknown field 9 before the broken record, so a decode that clears just
    // the known fields would leave data behind.
    EXPECT_TRUE(b.GetReflection()->GetUnknownFields(b).empty()) << "unknown data of a failed decode was kept";
  }
}

TEST_F(CodecTest, TheBoundedDecodeFailsWithTheSameErrors) {
  std::vector<BadDecodeCase> cases = badDecodeCases();
  // The library's default nesting limit is 100 and the action itself uses one level. With 99
  // groups the parser gets through to the bad string; with 100 it gives up earlier, so the error
  // is the wire one.
  cases.push_back({"groups_99_deep_in_an_action", toHex(nestedGroupsThenBadChat(99)), kUtf8Error});
  cases.push_back({"groups_100_deep_in_an_action", toHex(nestedGroupsThenBadChat(100)), kWireError});
  // Shared by all the cases, so anything left over from one failure would show up in the next.
  BoundedBatch bounded;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActionBatch full;
    EXPECT_EQ(decodeActionBatch(fromHex(c.hex), full).message(), c.error);
    // Keeping 0 sends every action down the path for those past the limit; 100 is more than any
    // row holds, so they all take the path for kept ones. Both have to give the same error.
    for (size_t keep : {size_t{0}, size_t{100}}) {
      Status st = decodeActionBatch(fromHex(c.hex), keep, bounded);
      EXPECT_EQ(st.message(), c.error);
      EXPECT_EQ(bounded.batch.ByteSizeLong(), 0u);
      EXPECT_EQ(bounded.actionCount, 0u);
    }
  }
}

// The reason of a failed decode comes from the bytes alone, whatever the
// process does with the library's log lines.
TEST_F(CodecTest, DecodeErrorsDoNotDependOnTheLibrarysLog) {
  // Holds the handler the fixture installed, so that it can be put back below.
  google::protobuf::LogHandler* ours =
      google::protobuf::SetLogHandler(nullptr);  // the library's lines dropped
  BoundedBatch bounded;
  for (const auto& c : badDecodeCases()) {
    SCOPED_TRACE(c.name);
    ActionBatch full;
    EXPECT_EQ(decodeActionBatch(fromHex(c.hex), full).message(), c.error);
    EXPECT_EQ(decodeActionBatch(fromHex(c.hex), 100, bounded).message(), c.error);
  }
  // The loop uses EXPECT, which does not leave the function, so this line runs even after a failed
  // check.
  google::protobuf::SetLogHandler(ours);
}

TEST_F(CodecTest, ValidMultiByteUtf8TextPassesUnchanged) {
  // Ends with F4 8F BF BF, which is U+10FFFF, the highest code point there is.
  const std::string text = "héllo wörld — ✓ 日本語 😀 \xF4\x8F\xBF\xBF";
  ActionBatch b;
  b.set_player_id(3);
  *b.add_actions() = test::build::chat(text);
  Action* login = b.add_actions();
  login->set_username("Zoë");
  login->set_password("pässwörd🔑");
  auto encoded = encodeMessage(b);
  ASSERT_TRUE(encoded.ok()) << encoded.message();
  ActionBatch back;
  Status st = decodeActionBatch(encoded.value(), back);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_EQ(back.actions_size(), 2);
  EXPECT_EQ(back.actions(0).chat_message(), text);
  EXPECT_EQ(back.actions(1).username(), "Zoë");
  EXPECT_EQ(back.actions(1).password(), "pässwörd🔑");
}

// Unknown data (new field numbers, or a known number with another wire type)
// is skipped; the batch reads the same as without it.
TEST_F(CodecTest, UnknownFieldsAreSkipped) {
  const std::string plainHex = "08 07 12 04 10 03 18 04 20 01";
  struct Case {
    std::string name;
    std::string hex;
  };
  // Field 9 is tried with each wire type an unknown field can have: 48 varint, 49 fixed64, 4A
  // length, 4B and 4C group, 4D fixed32. The tag F8 FF FF FF 0F is field 536870911, the highest
  // number allowed, and 0A is player_id's number with a length in place of a varint.
  const std::vector<Case> cases = {
      {"field_9_varint_at_end", plainHex + " 48 05"},
      {"field_9_varint_at_start", "48 05 " + plainHex},
      {"field_9_length_delimited_with_non_utf8_bytes", "4A 03 FF FE 00 " + plainHex},
      {"field_9_fixed64", plainHex + " 49 01 02 03 04 05 06 07 08"},
      {"field_9_fixed32", plainHex + " 4D 01 02 03 04"},
      {"field_9_group", plainHex + " 4B 08 01 4C"},
      {"field_9_inside_the_action", "08 07 12 06 10 03 18 04 48 01 20 01"},
      {"big_field_number", "F8 FF FF FF 0F 01 " + plainHex},
      {"known_field_with_wrong_wire_type", plainHex + " 0A 01 05"},
  };
  ActionBatch plain;
  ASSERT_TRUE(decodeActionBatch(fromHex(plainHex), plain).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActionBatch b;
    Status st = decodeActionBatch(fromHex(c.hex), b);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(b.player_id(), 7);
    ASSERT_EQ(b.actions_size(), 1);
    EXPECT_EQ(b.actions(0).type(), Action::MOVE);
    EXPECT_EQ(b.actions(0).x(), 3);
    EXPECT_EQ(b.actions(0).y(), 4);
    EXPECT_EQ(b.protocol_version(), 1);
    // The library keeps unknown fields and writes them out again, so they have to go before the
    // bytes can match. The call also reaches into nested messages, which the case inside the
    // action needs.
    b.DiscardUnknownFields();
    EXPECT_EQ(b.SerializeAsString(), plain.SerializeAsString());
  }
}

TEST_F(CodecTest, FieldsInAnyOrderAndLastSingularWins) {
  ActionBatch b;
  // protocol_version first, an action, player_id twice (last wins), another action.
  ASSERT_TRUE(decodeActionBatch(fromHex("20 01 12 02 10 01 08 05 08 07 12 02 10 02"), b).ok());
  EXPECT_EQ(b.player_id(), 7);
  EXPECT_EQ(b.protocol_version(), 1);
  // A repeated field grows with each record, wherever it stands, while a singular one is
  // overwritten: player_id is 5 and then 7.
  ASSERT_EQ(b.actions_size(), 2);
  EXPECT_EQ(b.actions(0).x(), 1);
  EXPECT_EQ(b.actions(1).x(), 2);
}

TEST_F(CodecTest, UnnamedActionTypesKeepTheirNumber) {
  ActionBatch b;
  ASSERT_TRUE(decodeActionBatch(fromHex("12 02 08 09"), b).ok());
  ASSERT_EQ(b.actions_size(), 1);
  // Proto3 enums are open, so a number without a name is stored as it came and does not fail the
  // decode.
  EXPECT_EQ(b.actions(0).type(), 9);
  EXPECT_EQ(actionTypeText(b.actions(0).type()), "9");

  // The record is 0B, 11 bytes: the tag and a ten-byte varint with all 64 bits set, which becomes
  // -1 as an int.
  ASSERT_TRUE(decodeActionBatch(fromHex("12 0B 08 FF FF FF FF FF FF FF FF FF 01"), b).ok());
  ASSERT_EQ(b.actions_size(), 1);
  EXPECT_EQ(b.actions(0).type(), -1);
  EXPECT_EQ(actionTypeText(b.actions(0).type()), "-1");
}

TEST_F(CodecTest, Int32FieldsTakeTheLow32Bits) {
  ActionBatch b;
  // player_id = 2^32 + 5 as a varint: only the low 32 bits count.
  ASSERT_TRUE(decodeActionBatch(fromHex("08 85 80 80 80 10"), b).ok());
  // The first byte gives 5 and the last gives 10 hex shifted left by 28, which is 2^32 and falls
  // away.
  EXPECT_EQ(b.player_id(), 5);
}

TEST_F(CodecTest, EmptyBytesDecodeToAnAllDefaultBatch) {
  ActionBatch b;
  Status st = decodeActionBatch("", b);
  ASSERT_TRUE(st.ok()) << st.message();
  // No bytes at all are a valid proto3 message, so this is a success and not a truncated frame.
  EXPECT_EQ(b.player_id(), 0);
  EXPECT_EQ(b.actions_size(), 0);
  EXPECT_EQ(b.protocol_version(), 0);
  EXPECT_EQ(b.tick(), 0);
  EXPECT_EQ(b.last_seen_message_timestamp(), 0);
}

TEST_F(CodecTest, ZeroLengthActionRecordIsAMoveToTheOrigin) {
  ActionBatch b;
  ASSERT_TRUE(decodeActionBatch(fromHex("12 00"), b).ok());
  // The record counts as an action even though it has no content.
  ASSERT_EQ(b.actions_size(), 1);
  EXPECT_EQ(b.actions(0).type(), Action::MOVE);
  EXPECT_EQ(b.actions(0).x(), 0);
  EXPECT_EQ(b.actions(0).y(), 0);
}

TEST_F(CodecTest, DecodingIntoABatchThatHeldDataStartsFresh) {
  ActionBatch b = exampleBatch();
  *b.add_actions() = test::build::chat("old");
  b.set_tick(12);
  b.set_last_seen_message_timestamp(34);
  // Only one action with x 9; nothing of the earlier content may survive.
  Status st = decodeActionBatch(fromHex("12 02 10 09"), b);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(b.player_id(), 0);
  EXPECT_EQ(b.protocol_version(), 0);
  EXPECT_EQ(b.tick(), 0);
  EXPECT_EQ(b.last_seen_message_timestamp(), 0);
  ASSERT_EQ(b.actions_size(), 1);
  EXPECT_EQ(b.actions(0).x(), 9);
  // Clearing a repeated field keeps its element objects for reuse, so a string left in a recycled
  // action would show here.
  EXPECT_EQ(b.actions(0).chat_message(), "");

  // Empty bytes, too, give an empty batch rather than the old one.
  b = exampleBatch();
  ASSERT_TRUE(decodeActionBatch("", b).ok());
  EXPECT_EQ(b.ByteSizeLong(), 0u);
}

TEST_F(CodecTest, ASuccessAfterAFailureIsUnaffected) {
  ActionBatch b;
  // The record is 3 bytes: the chat tag, length 1 and an FF.
  EXPECT_FALSE(decodeActionBatch(fromHex("12 03 2A 01 FF"), b).ok());
  ASSERT_TRUE(decodeActionBatch(fromHex("08 07 12 04 10 03 18 04 20 01"), b).ok());
  EXPECT_EQ(b.player_id(), 7);
  // And a wire-format failure after a UTF-8 one reports its own reason.
  Status st = decodeActionBatch(fromHex("08"), b);
  EXPECT_EQ(st.message(), kWireError);
}

// ---------------------------------------------------------------------------
// actionTypeText.

TEST(ActionTypeText, NamesAndNumbers) {
  // The last row is written as a subtraction because 2147483648 does not fit in an int before the
  // minus sign is applied.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "MOVE"},
      {1, "CHAT"},
      {2, "DISCONNECT"},
      {3, "LOGIN"},
      {4, "REGISTER"},
      {5, "5"},
      {9, "9"},
      {-1, "-1"},
      {2147483647, "2147483647"},
      {-2147483647 - 1, "-2147483648"},
  };
  for (const auto& [type, text] : cases) {
    EXPECT_EQ(actionTypeText(type), text) << type;
  }
}

// ---------------------------------------------------------------------------
// The bounded decode: the full decode's outcome, with the first actions only.

std::string moves(int from, int count) {
  std::string out;
  for (int i = from; i < from + count; ++i) {
    // Repeated records simply follow one another, so pieces made by separate calls can be joined
    // with other bytes in between. Each action carries its own index as x and y, which shows
    // whether the right ones were kept; move(0, 0) serializes to nothing and gives the record 12
    // 00.
    out += test::wire::bytesField(2, test::build::move(i, i).SerializeAsString());
  }
  return out;
}

TEST_F(CodecTest, BoundedDecodeKeepsTheFirstActionsAndCountsThemAll) {
  using test::wire::bytesField;
  using test::wire::varintField;
  // 08 02 sets the type to 2, DISCONNECT.
  const std::string disconnect = bytesField(2, fromHex("08 02"));
  const std::string badChat = bytesField(2, fromHex("08 01 2A 01 FF"));
  struct Case {
    const char* what;
    std::string bytes;
    size_t keep;
    // Expected total, kept or not: 150 moves, a DISCONNECT and one more move make 152. Rows with
    // an error do not reach this check.
    size_t count;
    bool disconnect;
    // Empty when the decode is to succeed.
    std::optional<StatusCode> error;
  };
  const Case cases[] = {
      {"more than kept", varintField(1, 7) + moves(0, 150), 100, 150, false, {}},
      {"fewer than kept", moves(0, 3), 100, 3, false, {}},
      {"the handshake keeps one", moves(0, 3), 1, 3, false, {}},
      {"a DISCONNECT among the kept", moves(0, 2) + disconnect + moves(2, 2), 100, 5, true, {}},
      {"a DISCONNECT past the kept", moves(0, 150) + disconnect + moves(150, 1), 100, 152, true, {}},
      {"invalid UTF-8 in the 500th", moves(0, 499) + badChat + moves(499, 1), 100, 0, false,
       StatusCode::kInvalidUtf8},
      {"an action cut short past the kept", moves(0, 120) + fromHex("12 05 10 01"), 100, 0, false,
       StatusCode::kMalformed},
      {"invalid UTF-8 in an action that runs past the end", moves(0, 120) + fromHex("12 09 2A 01 FF"), 100, 0,
       false, StatusCode::kInvalidUtf8},
      {"the mark after the actions, twice",
       moves(0, 120) + varintField(5, 9) + varintField(5, 8),
       100,
       120,
       false,
       {}},
      {"an unknown group between actions",
       moves(0, 1) + fromHex("4B 53 08 01 54 4C") + moves(1, 1),
       100,
       2,
       false,
       {}},
      {"field 2 as a varint is unknown", varintField(1, 7) + fromHex("10 05"), 100, 0, false, {}},
      {"an end-group tag out of place", moves(0, 120) + fromHex("0C"), 100, 0, false, StatusCode::kMalformed},
      {"field number 0", moves(0, 120) + fromHex("02 00"), 100, 0, false, StatusCode::kMalformed},
  };
  BoundedBatch bounded;  // reused, as the session does
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ActionBatch full;
    // The full decode supplies the expected message and batch, so the rows need not spell them
    // out.
    const Status expected = decodeActionBatch(c.bytes, full);
    const Status got = decodeActionBatch(c.bytes, c.keep, bounded);
    if (c.error) {
      EXPECT_TRUE(got.is(*c.error)) << got.message();
      EXPECT_EQ(got.message(), expected.message());
      // After a failure nothing stays in the batch, not even the actions that were decoded before
      // the bad one.
      EXPECT_EQ(bounded.batch.ByteSizeLong(), 0u);
      continue;
    }
    ASSERT_TRUE(expected.ok()) << "the case itself is wrong: " << expected.message();
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(bounded.actionCount, c.count);
    EXPECT_EQ(bounded.disconnect, c.disconnect);
    ASSERT_EQ(static_cast<size_t>(bounded.batch.actions_size()), std::min(c.keep, c.count));
    // What is kept is the full decode, but for the actions past the kept.
    full.mutable_actions()->DeleteSubrange(bounded.batch.actions_size(),
                                           full.actions_size() - bounded.batch.actions_size());
    // Only the full batch is stripped. The text form prints unknown fields, so the comparison also
    // requires that the bounded batch kept none.
    full.DiscardUnknownFields();
    EXPECT_EQ(bounded.batch.ShortDebugString(), full.ShortDebugString());
  }
}

// The fault this decode mends: a frame of empty MOVEs is half a million
// Action objects, some 45 times the frame, when the tick takes a hundred.
TEST_F(CodecTest, BoundedDecodeOfAFullFrameSetsAsideWhatItKeepsNotWhatCame) {
  const std::string move = test::wire::bytesField(2, "");
  std::string frame = test::wire::varintField(1, 7);
  while (frame.size() + move.size() <= kMaxClientFrame) frame += move;
  // Takes off the 2 bytes of the player id, divides by the 2 bytes of each empty move (12 00), and
  // adds 1 for the DISCONNECT appended next.
  const size_t n = (frame.size() - 2) / 2 + 1;
  frame += test::wire::bytesField(2, fromHex("08 02"));  // and a DISCONNECT at the very end

  BoundedBatch bounded;
  ASSERT_TRUE(decodeActionBatch(frame, kMaxQueuedActionsPerTick, bounded).ok());
  EXPECT_EQ(bounded.actionCount, n);
  // The flag has to come from an action far past the kept ones, which no longer exists as an
  // object in the batch.
  EXPECT_TRUE(bounded.disconnect);
  EXPECT_EQ(static_cast<size_t>(bounded.batch.actions_size()), kMaxQueuedActionsPerTick);
  // SpaceUsedLong also counts cleared objects held for reuse, so decoding everything and then
  // dropping the surplus would not pass. The scratch batch is added so that memory cannot simply
  // move there.
  const size_t setAside = bounded.batch.SpaceUsedLong() + bounded.scratch.SpaceUsedLong();
  EXPECT_LT(setAside, 64u << 10) << "a decode holds what it keeps, not what the frame packs";

  ActionBatch full;
  ASSERT_TRUE(decodeActionBatch(frame, full).ok());
  // Shows that the frame really is costly when decoded in full; without that, the limit above
  // could pass on a harmless one.
  EXPECT_GT(full.SpaceUsedLong(), 16u << 20) << "the full decode this one replaces for client frames";
}

// ---------------------------------------------------------------------------
// The protobuf library's log lines.

TEST(ProtobufLogHandler, KeepsTheLibraryOffStderrOnAUtf8ParseFailure) {
  const std::string bad = fromHex("12 03 2A 01 FF");
  // A null handler would drop the lines just as ours does, and the first half below would have
  // nothing to capture.
  ASSERT_NE(kLibraryLogHandler, nullptr);

  // Without our handler the library writes its complaint to stderr: the
  // capture below really sees such writes.
  google::protobuf::SetLogHandler(kLibraryLogHandler);
  {
    test::StderrCapture capture;
    ActionBatch b;
    EXPECT_FALSE(decodeActionBatch(bad, b).ok());
    capture.restore();
    EXPECT_NE(capture.text().find("UTF-8"), std::string::npos)
        << "the library's default handler wrote nothing; the check below would prove nothing";
  }

  // Comes after the first half, which needs the library's handler, and leaves ours in place for
  // whatever runs next.
  installProtobufLogHandler();
  {
    test::StderrCapture capture;
    ActionBatch b;
    Status st = decodeActionBatch(bad, b);
    EXPECT_EQ(st.message(), kUtf8Error);
    // Encoding invalid UTF-8 must not reach the library's logging either.
    ServerMessage m;
    // The error message is a top-level string, so the encode fails on it directly.
    m.set_error_message("\xFF");
    EXPECT_FALSE(encodeMessage(m).ok());
    // Nor does a plain wire-format failure.
    EXPECT_FALSE(decodeActionBatch(fromHex("08"), b).ok());
    capture.restore();
    // Covers all three failures above at once: a bad string decoded, a bad string encoded and a
    // truncated varint.
    EXPECT_EQ(capture.text(), "");
  }
}

}  // namespace
}  // namespace fernwick
