#include "server/game/chat_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "server/limits.h"
#include "server/wire/codec.h"
#include "testing/builders.h"

namespace fernwick {
namespace {

using actions::ChatMessage;
using actions::ServerMessage;

// A wall clock that gives the listed readings in turn, then keeps giving the
// last one; counts its reads.
class ScriptedClock {
 public:
  // The list must hold at least one reading: with none, size() - 1 wraps round to a huge number
  // and the index is no longer held inside the vector.
  explicit ScriptedClock(std::vector<int64_t> readings) : readings_(std::move(readings)) {}
  WallClock clock() {
    // The function keeps a pointer to this object, so the tests declare the ScriptedClock before
    // the log that calls it, and it is destroyed after the log.
    return [this] {
      ++reads_;
      // For readings {0, -5} the first read takes index 0, and the second and later ones take
      // index 1.
      int64_t v = readings_[std::min(next_, readings_.size() - 1)];
      ++next_;
      return v;
    };
  }
  size_t reads() const { return reads_; }

 private:
  std::vector<int64_t> readings_;
  size_t next_ = 0;
  size_t reads_ = 0;
};

class ChatLogTest : public ::testing::Test {
 protected:
  void SetUp() override { installProtobufLogHandler(); }

  // Copies the pointers while read still has the history at hand, so the result stays usable after
  // later additions. Each copy also counts as a holder of its line, which matters to the use_count
  // check at the end.
  std::vector<std::shared_ptr<const ChatLine>> lines(const ChatLog& chat) {
    return chat.read([](const ChatHistory& h) {
      return std::vector<std::shared_ptr<const ChatLine>>(h.begin(), h.end());
    });
  }

  std::vector<int64_t> stamps(const ChatLog& chat) {
    std::vector<int64_t> out;
    for (const auto& line : lines(chat)) out.push_back(line->message.timestamp());
    return out;
  }

  int64_t now_ = 1'700'000'000'000'000'000;
  // Moves on by 1000 at each read, so two lines never share a reading and tests that don't care
  // about stamps get no ties.
  WallClock steadyClock_ = [this] { return now_ += 1000; };
};

// The snapshot form of a line: a ServerMessage holding just that ChatMessage.
std::string plainEncoding(const ChatMessage& message) {
  ServerMessage m;
  *m.add_chat_messages() = message;
  auto encoded = encodeMessage(m);
  EXPECT_TRUE(encoded.ok()) << encoded.message();
  return encoded.value();
}

TEST_F(ChatLogTest, StartsEmpty) {
  ChatLog chat(steadyClock_);
  EXPECT_TRUE(lines(chat).empty());
}

// Appending drops nothing: a tick may still owe a line to clients that were
// up to date. Trimming drops the oldest lines sent up to a stamp, never
// below the newest hundred.
TEST_F(ChatLogTest, TrimKeepsTheNewestHundredAndEveryLineAfterTheStamp) {
  struct Case {
    int lines;
    int sentUpTo;  // the line whose stamp is passed; 0: a stamp below every line
    int oldestKept;
  };
  const Case cases[] = {
      {101, 101, 2},                     // the 101st line drops the first
      {250, 250, 151}, {250, 120, 121},  // lines after the stamp stay, beyond the hundred
      {250, 0, 1},     {80, 80, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lines << " lines, trimmed up to " << c.sentUpTo);
    ChatLog chat(steadyClock_);
    for (int i = 1; i <= c.lines; ++i) chat.addSystemMessage("line " + std::to_string(i));
    ASSERT_EQ(lines(chat).size(), static_cast<size_t>(c.lines));
    int64_t upTo = c.sentUpTo ? stamps(chat)[static_cast<size_t>(c.sentUpTo - 1)] : 0;
    chat.trim(upTo);
    auto history = lines(chat);
    ASSERT_EQ(history.size(), static_cast<size_t>(c.lines - c.oldestKept + 1));
    for (size_t i = 0; i < history.size(); ++i) {
      EXPECT_EQ(history[i]->message.content(), "line " + std::to_string(c.oldestKept + static_cast<int>(i)));
    }
  }
}

// Presence lines no reader has seen form at most a pair per player, ending
// on the player's state; a read (a tick) makes what it saw sent, and a sent
// line stays. A script: "a+" ann connects, "b-" bob leaves, "say" a player's
// line, "|" a read.
TEST_F(ChatLogTest, PresenceLinesNoReaderSawFormAtMostAPairPerPlayer) {
  struct Case {
    const char* script;
    std::vector<std::string> log;
  };
  const std::string a = "ann connected", ad = "ann disconnected", b = "bob connected",
                    bd = "bob disconnected";
  const std::vector<Case> cases = {
      {"a+", {a}},
      {"a+ a-", {a, ad}},
      {"a+ a- a+", {a}},
      {"a+ a- a+ a- a+ a-", {a, ad}},
      {"a+ a+", {a}},
      {"a+ | a- a+", {a, ad, a}},
      {"a+ | a- a+ a-", {a, ad}},
      {"a+ a- | a+ a- a+", {a, ad, a}},
      {"a+ a- | | a+ a- a+ |", {a, ad, a}},
      {"a+ b+ a- say a+ b-", {a, b, "hi", bd}},
      {"a+ b+ b- a- b+ a+", {a, b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ChatLog chat(steadyClock_);
    std::istringstream script(c.script);
    for (std::string step; script >> step;) {
      if (step == "|") {
        (void)lines(chat);
      } else if (step == "say") {
        chat.addChatMessage(3, "cy", "hi");
      } else {
        chat.addPresenceLine(step[0] == 'a' ? 1 : 2, step[0] == 'a' ? "ann" : "bob", step[1] == '+');
      }
    }
    std::vector<std::string> log;
    for (const auto& line : lines(chat)) log.push_back(line->message.content());
    EXPECT_EQ(log, c.log);
    // Stamps still strictly increase, and the lines are system lines.
    const auto stamped = stamps(chat);
    EXPECT_TRUE(std::adjacent_find(stamped.begin(), stamped.end(), std::greater_equal<>()) == stamped.end());
  }
}

TEST_F(ChatLogTest, SystemLineHasPlayerIdZeroAndUsernameSystem) {
  ChatLog chat(steadyClock_);
  chat.addSystemMessage("ann connected");
  auto history = lines(chat);
  ASSERT_EQ(history.size(), 1u);
  const ChatMessage& m = history[0]->message;
  EXPECT_EQ(m.player_id(), 0);
  EXPECT_EQ(m.username(), "System");
  EXPECT_EQ(m.content(), "ann connected");
  EXPECT_TRUE(history[0]->encodable);
  // player_id 0 is left off the wire.
  std::string inner = m.SerializeAsString();
  // A protobuf tag is the field number times 8 plus the wire type: 2 * 8 + 2 (length-delimited) =
  // 0x12.
  EXPECT_EQ(inner[0], '\x12') << "the first field on the wire must be username (2)";
}

TEST_F(ChatLogTest, PlayerLineCarriesTheSpeakersIdAndName) {
  ChatLog chat(steadyClock_);
  chat.addChatMessage(3, "ann", "hello all");
  auto history = lines(chat);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]->message.player_id(), 3);
  EXPECT_EQ(history[0]->message.username(), "ann");
  EXPECT_EQ(history[0]->message.content(), "hello all");
}

TEST_F(ChatLogTest, APlayerNamedSystemKeepsItsOwnId) {
  ChatLog chat(steadyClock_);
  // Nothing stops a player line from carrying the server's username, so only the id, 5 against 0,
  // tells the two apart.
  chat.addChatMessage(5, "System", "I am not the server");
  chat.addSystemMessage("the server");
  auto history = lines(chat);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]->message.username(), "System");
  EXPECT_EQ(history[0]->message.player_id(), 5);
  EXPECT_EQ(history[1]->message.username(), "System");
  EXPECT_EQ(history[1]->message.player_id(), 0);
}

TEST_F(ChatLogTest, EmptyTextMakesAnEmptyLine) {
  ChatLog chat(steadyClock_);
  chat.addChatMessage(6, "cy", "");
  chat.addSystemMessage("");
  auto history = lines(chat);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]->message.content(), "");
  EXPECT_EQ(history[0]->message.player_id(), 6);
  EXPECT_EQ(history[1]->message.content(), "");
  // Empty text must not take a different path in the encoder: the stored bytes still match those
  // of the same message encoded afresh.
  EXPECT_EQ(history[0]->encoded, plainEncoding(history[0]->message));
  EXPECT_EQ(history[1]->encoded, plainEncoding(history[1]->message));
}

TEST_F(ChatLogTest, TextIsKeptUnchanged) {
  ChatLog chat(steadyClock_);
  // Outer spaces, control characters, multi-byte characters and a long tail would each show up a
  // log that trims, cleans or shortens text.
  const std::string text = "  spaced\tout\nand ✓ 😀 " + std::string(5000, 'x');
  chat.addChatMessage(7, "Zoë", text);
  auto history = lines(chat);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]->message.content(), text);
  EXPECT_EQ(history[0]->message.username(), "Zoë");
}

TEST_F(ChatLogTest, TimestampsComeFromTheInjectedClock) {
  ScriptedClock clock({1'000'000, 2'000'000, 2'500'000});
  ChatLog chat(clock.clock());
  chat.addSystemMessage("a");
  chat.addChatMessage(3, "ann", "b");
  chat.addSystemMessage("c");
  EXPECT_EQ(stamps(chat), (std::vector<int64_t>{1'000'000, 2'000'000, 2'500'000}));
  // Exactly one read per line: a second read for the same line would use up a reading meant for
  // the next one.
  EXPECT_EQ(clock.reads(), 3u);
}

// Delivery counts every line at or below a client's mark as seen, so stamps
// must strictly increase even when the wall clock does not.
TEST_F(ChatLogTest, StampsStrictlyIncreaseWhenTheClockStepsBack) {
  ScriptedClock clock({10'000, 5'000, 4'000, 10'001, 20'000, 19'999, 30'000});
  ChatLog chat(clock.clock());
  for (int i = 0; i < 7; ++i) chat.addSystemMessage("line " + std::to_string(i));
  // A reading is used when it is above the last stamp, otherwise the stamp is the last one plus 1.
  // So 5'000 gives 10'001 and 4'000 gives 10'002; the reading 10'001 is then already behind and
  // gives 10'003, while 20'000 is used as it is.
  EXPECT_EQ(stamps(chat), (std::vector<int64_t>{10'000, 10'001, 10'002, 10'003, 20'000, 20'001, 30'000}));
}

TEST_F(ChatLogTest, StampsStrictlyIncreaseWhenTheClockRepeats) {
  ScriptedClock clock({7'000, 7'000, 7'000, 8'000, 8'000});
  ChatLog chat(clock.clock());
  for (int i = 0; i < 5; ++i) chat.addSystemMessage("line " + std::to_string(i));
  // The run of 7'000s has reached only 7'002 when the clock shows 8'000, so the log returns to the
  // clock's own reading.
  EXPECT_EQ(stamps(chat), (std::vector<int64_t>{7'000, 7'001, 7'002, 8'000, 8'001}));
}

TEST_F(ChatLogTest, StampsStayAheadOfAStoppedClockAcrossTheWholeLog) {
  ScriptedClock clock({123'456});
  ChatLog chat(clock.clock());
  for (int i = 0; i < 150; ++i) chat.addSystemMessage("x");
  chat.trim(INT64_MAX);
  auto s = stamps(chat);
  ASSERT_EQ(s.size(), 100u);
  // The dropped lines kept their stamps: the log continues from 123'456 + 50.
  for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i], 123'456 + 50 + static_cast<int64_t>(i));
}

TEST_F(ChatLogTest, MixedSpeakersShareOneSequenceOfStamps) {
  ScriptedClock clock({900, 900, 800, 900});
  ChatLog chat(clock.clock());
  chat.addChatMessage(1, "ann", "a");
  chat.addSystemMessage("b");
  chat.addChatMessage(2, "bo", "c");
  chat.addChatMessage(1, "ann", "d");
  // Both ways of adding a line draw on the same last stamp; separate ones would let ann's and the
  // system's lines both be 900.
  EXPECT_EQ(stamps(chat), (std::vector<int64_t>{900, 901, 902, 903}));
}

// A clock at the very end of its range gives that stamp to every later line
// rather than overflow into negative ones, which every client would count as
// seen.
TEST_F(ChatLogTest, StampsSaturateAtTheEndOfTheClock) {
  ScriptedClock clock({INT64_MAX - 1, INT64_MAX - 1, INT64_MAX, INT64_MAX - 5});
  ChatLog chat(clock.clock());
  for (int i = 0; i < 4; ++i) chat.addSystemMessage("x");
  EXPECT_EQ(stamps(chat), (std::vector<int64_t>{INT64_MAX - 1, INT64_MAX, INT64_MAX, INT64_MAX}));
}

// A stamp of 0 would count as seen by every client whose mark is 0 (none
// seen yet), so even a clock reading 0 or less gives a stamp above 0.
TEST_F(ChatLogTest, StampsAreAboveZeroEvenForAClockAtOrBeforeTheEpoch) {
  ScriptedClock clock({0, -5});
  ChatLog chat(clock.clock());
  chat.addSystemMessage("a");
  chat.addSystemMessage("b");
  auto s = stamps(chat);
  ASSERT_EQ(s.size(), 2u);
  // The exact values are left open; only being above 0 and rising is required.
  EXPECT_GT(s[0], 0);
  EXPECT_GT(s[1], s[0]);
}

TEST_F(ChatLogTest, EncodedBytesAreThePlainEncodingOfTheLineInAServerMessage) {
  ChatLog chat(steadyClock_);
  chat.addSystemMessage("ann connected");
  chat.addChatMessage(3, "ann", "hi ✓");
  // Together the four lines cover an id of 0, multi-byte text, a negative id and a length too
  // large for one varint byte.
  chat.addChatMessage(-2, "neg", "negative id");
  chat.addSystemMessage(std::string(300, 'z'));  // a length of two varint bytes
  auto history = lines(chat);
  ASSERT_EQ(history.size(), 4u);
  std::string all;
  ServerMessage together;
  for (const auto& line : history) {
    SCOPED_TRACE(line->message.content().substr(0, 20));
    EXPECT_TRUE(line->encodable);
    EXPECT_EQ(test::toHex(line->encoded), test::toHex(plainEncoding(line->message)));
    all += line->encoded;
    *together.add_chat_messages() = line->message;
  }
  // Lines put side by side are the encoding of one message holding them all.
  EXPECT_EQ(all, together.SerializeAsString());
}

TEST_F(ChatLogTest, EncodedLineHasTheKnownBytes) {
  ScriptedClock clock({1});
  ChatLog chat(clock.clock());
  chat.addSystemMessage("x");
  auto history = lines(chat);
  ASSERT_EQ(history.size(), 1u);
  // Outer tag 22 is field 4, length-delimited, and 0D says 13 bytes follow: 8 for the username
  // "System" (12 06 and six letters), 3 for the content "x" (1A 01 78) and 2 for the stamp 1 (20
  // 01).
  EXPECT_EQ(test::toHex(history[0]->encoded), "22 0D 12 06 53 79 73 74 65 6D 1A 01 78 20 01");
}

TEST_F(ChatLogTest, LineWithInvalidUtf8IsMarkedNotEncodable) {
  ChatLog chat(steadyClock_);
  // Three ways to break UTF-8: a lead byte with nothing after it, a byte that UTF-8 never uses,
  // here in the username, and an encoded surrogate. Such lines still enter the log, and the mark
  // belongs to the line, not the speaker: player 3's next line is encodable.
  chat.addChatMessage(3, "ann", "bad \xC3");
  chat.addChatMessage(4, "bad\xFF", "fine");
  chat.addSystemMessage("\xED\xA0\x80");
  chat.addChatMessage(3, "ann", "fine");
  auto history = lines(chat);
  ASSERT_EQ(history.size(), 4u);
  EXPECT_FALSE(history[0]->encodable);
  EXPECT_FALSE(history[1]->encodable);
  EXPECT_FALSE(history[2]->encodable);
  EXPECT_TRUE(history[3]->encodable);
}

TEST_F(ChatLogTest, LinesAreSharedNotCopied) {
  ChatLog chat(steadyClock_);
  chat.addSystemMessage("first");
  auto held = lines(chat)[0];
  for (int i = 0; i < 120; ++i) chat.addSystemMessage("more");
  chat.trim(INT64_MAX);
  // Dropped from the log, the line lives on, unchanged, with its holder.
  EXPECT_EQ(held->message.content(), "first");
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace fernwick
