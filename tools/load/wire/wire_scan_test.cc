/*
 * Tests a FrameScanner, which reads a length-prefixed byte stream of ServerMessage frames and
 * reports one FrameSummary per frame. Builder functions make sample messages, and a summary
 * computed from each decoded message serves as the reference. The first test feeds the frames to
 * the scanner in pieces and compares the two summaries field by field. The second hands over
 * malformed bytes and requires feed() to return false.
 */
#include "tools/load/wire/wire_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actions/actions.pb.h"
#include "protocol/frame.h"

namespace fernwick::bench {
namespace {

actions::ServerMessage welcome() {
  actions::ServerMessage m;
  m.set_player_id(7);
  m.set_auth_success(true);
  m.set_protocol_version(1);
  auto* p = m.add_players();
  p->set_player_id(7);
  p->set_x(3);
  p->set_y(4);
  p->set_username("ann");
  return m;
}

actions::ServerMessage refusal() {
  actions::ServerMessage m;
  m.set_error_message("invalid username or password");
  return m;
}

// Player ids run from 1 to players, so the watched id 7 exists only when players is at least 7:
// snapshot(200, 7) has it, snapshot(3, 0) does not.
actions::ServerMessage snapshot(int players, int chats) {
  actions::ServerMessage m;
  // Above 2,147,483,647, so a tick read into a signed 32-bit value would not match.
  m.set_current_tick(2'900'000'123);
  for (int i = 0; i < players; ++i) {
    auto* p = m.add_players();
    p->set_player_id(i + 1);
    p->set_x(i == 6 ? -1 : i * 1000);  // a negative int32 takes ten bytes
    p->set_y(-i);
    p->set_username("bot" + std::to_string(i));
  }
  for (int i = 0; i < chats; ++i) {
    auto* c = m.add_chat_messages();
    c->set_username("System");
    c->set_content(std::string(static_cast<size_t>(40 + i), 'x'));
    // With seven chats the offsets are 0, 50, 2, 3, 4, 5, 6: the newest is the second line, so
    // keeping just the last timestamp would fail.
    c->set_timestamp(1'700'000'000'000'000'000 + (i == 1 ? 50 : i));  // not in order
  }
  return m;
}

// What the scanner should report, read off the decoded message.
FrameSummary expected(const actions::ServerMessage& m, int32_t watch) {
  FrameSummary s;
  s.payloadBytes = static_cast<uint32_t>(m.ByteSizeLong());
  s.playerID = m.player_id();
  s.authSuccess = m.auth_success();
  s.protocolVersion = m.protocol_version();
  s.errorMessage = m.error_message();
  s.currentTick = m.current_tick();
  s.players = static_cast<uint32_t>(m.players_size());
  // Without players the first-player fields keep their defaults, which the scanner must match too.
  if (m.players_size() > 0) {
    s.firstId = m.players(0).player_id();
    s.firstX = m.players(0).x();
    s.firstY = m.players(0).y();
  }
  for (const auto& p : m.players()) {
    if (p.player_id() == watch) {
      s.watchedFound = true;
      s.watchedX = p.x();
      s.watchedY = p.y();
    }
  }
  s.chatLines = static_cast<uint32_t>(m.chat_messages_size());
  for (const auto& c : m.chat_messages())
    s.newestChatTimestamp = std::max(s.newestChatTimestamp, c.timestamp());
  return s;
}

void expectSame(const FrameSummary& want, const FrameSummary& got, size_t frame, size_t chunk) {
  // Names the frame index and piece size in each failure below; EXPECT rather than ASSERT lets one
  // run show every field that differs.
  SCOPED_TRACE("frame " + std::to_string(frame) + ", chunks of " + std::to_string(chunk));
  EXPECT_EQ(want.payloadBytes, got.payloadBytes);
  EXPECT_EQ(want.playerID, got.playerID);
  EXPECT_EQ(want.authSuccess, got.authSuccess);
  EXPECT_EQ(want.protocolVersion, got.protocolVersion);
  EXPECT_EQ(want.errorMessage, got.errorMessage);
  EXPECT_EQ(want.currentTick, got.currentTick);
  EXPECT_EQ(want.players, got.players);
  EXPECT_EQ(want.firstId, got.firstId);
  EXPECT_EQ(want.firstX, got.firstX);
  EXPECT_EQ(want.firstY, got.firstY);
  EXPECT_EQ(want.watchedFound, got.watchedFound);
  EXPECT_EQ(want.watchedX, got.watchedX);
  EXPECT_EQ(want.watchedY, got.watchedY);
  EXPECT_EQ(want.chatLines, got.chatLines);
  EXPECT_EQ(want.newestChatTimestamp, got.newestChatTimestamp);
}

// A stream of every reply shape, split into pieces of every size, reads the
// same as a full decode of each frame; reads cut at bytesToBoundary() end
// exactly where frames end.
TEST(FrameScanner, ReadsEveryShapeInPiecesOfAnySize) {
  const std::vector<actions::ServerMessage> messages = {
      snapshot(3, 0), welcome(), actions::ServerMessage{}, refusal(), snapshot(200, 7), snapshot(0, 2)};
  std::string stream;
  for (const auto& m : messages) appendFrame(stream, m);
  // A field the schema does not know is passed over.
  std::string unknown = "\x48\x05";  // field 9, varint 5
  std::string tail;
  appendFrame(tail, snapshot(2, 1));
  // Offset 4 is just past the length header, so the unknown field becomes the first record of the
  // payload.
  tail.insert(4, unknown);
  // The header is big-endian and byte 3 is its lowest, so this adds the two inserted bytes to the
  // length. It holds only while that byte does not carry, so the message must stay small.
  tail[3] = static_cast<char>(tail[3] + 2);
  stream += tail;
  std::vector<actions::ServerMessage> all = messages;
  all.push_back(snapshot(2, 1));
  const int32_t watch = 7;

  for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{4096}, stream.size()}) {
    for (bool cutAtBoundary : {false, true}) {
      // The scanner keeps its position between feeds, so each combination starts with a new one.
      FrameScanner scanner;
      scanner.watch(watch);
      std::vector<FrameSummary> got;
      size_t at = 0;
      while (at < stream.size()) {
        size_t n = std::min(chunk, stream.size() - at);
        // The boundary depends on what was already fed, so it is asked before every read. It must
        // not be 0 here, or the loop would never advance.
        if (cutAtBoundary) n = std::min(n, scanner.bytesToBoundary());
        size_t before = got.size();
        ASSERT_TRUE(scanner.feed(reinterpret_cast<const uint8_t*>(stream.data() + at), n,
                                 [&](const FrameSummary& f) { got.push_back(f); }));
        if (cutAtBoundary) {
          ASSERT_LE(got.size(), before + 1) << "one read ended two frames";
        }
        at += n;
      }
      // Must stop the test on a mismatch, since got[i] is indexed below. The empty message counts
      // as well: its frame is a bare header.
      ASSERT_EQ(got.size(), all.size()) << "chunks of " << chunk;
      for (size_t i = 0; i < all.size(); ++i) {
        FrameSummary want = expected(all[i], watch);
        // The reference was measured on the message without the unknown field, whose two bytes do
        // count towards the payload.
        if (i + 1 == all.size()) want.payloadBytes += static_cast<uint32_t>(unknown.size());
        expectSame(want, got[i], i, chunk);
      }
    }
  }
}

TEST(FrameScanner, RejectsBrokenStreams) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Explicit lengths keep the leading zero bytes, at which a plain C string would end. In the
  // second case, 0x12 opens a length-delimited field 2 claiming 5 bytes with 1 left. In the player
  // case the entry ends on 0xff, whose high bit promises another byte. The last case is a header
  // alone, so the length itself must be refused before any payload arrives.
  const std::vector<Case> cases = {
      {"field number 0", std::string("\0\0\0\2\x00\x01", 6)},
      {"record longer than its frame", std::string("\0\0\0\3\x12\x05\x08", 7)},
      {"varint of eleven bytes", std::string("\0\0\0\x0c\x18", 5) + std::string(10, '\xff') + "\x01"},
      {"wire type 3", std::string("\0\0\0\1\x1b", 5)},
      {"broken player entry", std::string("\0\0\0\4\x12\x02\x08\xff", 8)},
      {"frame over the limit", std::string("\x7f\xff\xff\xff", 4)},
  };
  for (const auto& c : cases) {
    FrameScanner scanner;
    EXPECT_FALSE(scanner.feed(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(),
                              [](const FrameSummary&) {}))
        << c.name;
  }
}

}  // namespace
}  // namespace fernwick::bench
