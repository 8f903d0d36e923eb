// The protocol's test vectors (docs/vectors/frames.txt): canonical frames
// with their meaning, for client authors in any language. A session with
// the in-process server, on ticks and clocks the test drives, makes every
// byte the same on every run; the server's frames are taken off the wire as
// it sent them, and each client frame is checked to do what it says. The
// test fails when the file differs from what the server does; with
// FERNWICK_WRITE_VECTORS=1 in its environment it writes the file instead.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "protocol/frame.h"
#include "server/wire/codec.h"
#include "testing/test_server.h"

namespace fernwick::test {
namespace {

using actions::ActionBatch;
using actions::ServerMessage;

const char* const kVectorsFile = FERNWICK_VECTORS_FILE;

constexpr const char* kHeader = R"(# fernwick protocol test vectors
#
# Frames exactly as they travel on the TCP connection: a four-byte unsigned
# big-endian length, then that many bytes of one Protocol Buffers message
# (proto3, actions/actions.proto): an ActionBatch from a client, a
# ServerMessage from the server. Check your encoder against the client
# frames and your decoder against the server frames.
#
# They come from one session with the server, with its clock held still
# (so every chat stamp is 1700000000000000000 ns plus a count, and the tick
# number is 1700000000000000000 / 600000000 = 2833333333). Server frames are
# the bytes the server sent; ServerMessage lists its players in no
# particular order, and here they are sorted by id. tests/vectors_test.cc
# makes this file and fails when the server no longer matches it; to
# regenerate it after a deliberate change of the protocol:
#
#   FERNWICK_WRITE_VECTORS=1 build/vector_tests
#
# Each vector is a block of lines, blocks separated by a blank line:
#   name     a short identifier
#   from     client or server
#   meaning  what the frame is, in words
#   fields   the message in protobuf text form (fields at their zero value
#            are not on the wire and not listed)
#   frame    the bytes in hex, 16 a line
)";

struct Vector {
  std::string name;
  std::string from;  // "client" or "server"
  std::string meaning;
  std::string fields;
  std::string frame;
};

std::string render(const std::vector<Vector>& vectors) {
  std::string out = kHeader;
  for (const auto& v : vectors) {
    out += fmt::format("\nname     {}\nfrom     {}\nmeaning  {}\nfields   {}\n", v.name, v.from, v.meaning,
                       v.fields.empty() ? "(none: every field at its zero value)" : v.fields);
    for (size_t at = 0; at < v.frame.size() || at == 0; at += 16) {
      out += fmt::format("{}{}\n", at == 0 ? "frame    " : "         ", toHex(v.frame.substr(at, 16)));
    }
  }
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The session that the vectors come from, step by step.
class VectorSession {
 public:
  VectorSession() : server_(options()) {}

  std::vector<Vector> run() {
    // Registering, and the welcome of a new account.
    auto ann = connect();
    auto reg = build::auth(build::registration("ann", "pw"));
    client("register", "a first frame: register the account \"ann\" with password \"pw\", protocol version 1",
           reg);
    ann->sendRaw(frameOf(reg));
    reply(*ann, "welcome-new", "the welcome of a new account: player 1, at the start position (5, 5)");
    auto bob = connect();
    bob->send(build::auth(build::registration("bob", "pw")));
    expectReply(*bob, true);

    // A chat line and a move from ann, applied by one tick; the snapshot
    // then carries both players and the newest chat lines.
    auto chat = batch(1, {build::chat("hi")});
    client("chat", "player 1 says \"hi\" (a CHAT action)", chat);
    ann->sendRaw(frameOf(chat));
    auto move = batch(1, {build::move(3, 4)});
    client("move", "player 1 moves to (3, 4) (a MOVE action: type 0 is not on the wire)", move);
    ann->sendRaw(frameOf(move));
    server_.sync(*ann, 1);
    server_.tickNow();
    EXPECT_EQ(server_.stdoutLines(),
              (std::vector<std::string>{"Player 1 says: hi", "Player 1 moved to (3, 4)"}));
    auto snap =
        snapshot(*ann, "snapshot",
                 "a snapshot: the tick number, both players online, and the chat lines new to player 1: "
                 "two system lines (player_id 0, not on the wire) and its own line");
    EXPECT_EQ(chatContents(snap), (std::vector<std::string>{"ann connected", "bob connected", "hi"}));

    // The read-mark alone, then an empty frame: neither changes the world.
    int64_t newest = snap.chat_messages(snap.chat_messages_size() - 1).timestamp();
    auto mark = batch(1, {}, newest);
    client("read-mark",
           fmt::format("player 1 reports the newest chat line it holds ({}), with no action", newest), mark);
    ann->sendRaw(frameOf(mark));
    client("empty-batch",
           "an empty frame: a batch with every field at its zero value (player_id 0 is nobody's, so it does "
           "nothing)",
           ActionBatch());
    ann->sendRaw(frameOf(ActionBatch()));
    server_.sync(*ann, 1);
    auto record = server_.ctx().registry.findPlayer(1);
    if (record) {
      MutexLock lock(record->mutex());
      EXPECT_EQ(record->LastSeenMsgTimestamp, newest) << "the server took the read-mark";
    }

    // Negative coordinates: each is a ten-byte varint.
    auto negative = batch(1, {build::move(-1, -2)});
    client("move-negative", "player 1 moves to (-1, -2): a negative int32 is sign-extended to ten bytes",
           negative);
    ann->sendRaw(frameOf(negative));
    server_.sync(*ann, 1);
    server_.tickNow();
    EXPECT_EQ(server_.stdoutLines().back(), "Player 1 moved to (-1, -2)");
    snapshot(*ann, "snapshot-no-new-chat",
             "the next snapshot: player 1 at (-1, -2), no chat line it has not been sent");

    // Leaving, and coming back to the saved position.
    auto leave = batch(1, {build::disconnect()});
    client("disconnect", "player 1 leaves (a DISCONNECT action): the server saves its position and closes",
           leave);
    ann->sendRaw(frameOf(leave));
    EXPECT_TRUE(ann->waitForClose());
    EXPECT_TRUE(server_.log.waitFor("Player 1 requested disconnect"));
    EXPECT_TRUE(server_.log.waitFor("Player 1 (ann) disconnected"));
    ann = connect();
    auto login = build::auth(build::login("ann", "pw"));
    client("login", "a first frame: log in to \"ann\" with password \"pw\", protocol version 1", login);
    ann->sendRaw(frameOf(login));
    reply(*ann, "welcome-returning",
          "the welcome of a returning player: player 1 at its saved position (-1, -2)");

    // Every refusal; the server closes the connection after each.
    refusal(build::auth(build::login("ann", "nope")), "", "refusal-credentials",
            "the refusal of a wrong password or an unknown name");
    refusal(build::auth(build::registration("bob", "pw")), server_.freshSource(), "refusal-name-taken",
            "the refusal to register a name already taken");
    refusal(build::auth(build::login("ann", "pw"), 0), "", "refusal-no-version",
            "the refusal of a first frame without protocol_version; it states the server's version, 1");
    refusal(build::auth(build::login("ann", "pw"), -1), "", "refusal-version-too-old",
            "the refusal of a protocol_version below 1 (here -1); it states the server's version, 1");
    const std::string crowded = server_.freshSource();
    for (const char* name : {"c1", "c2", "c3"}) {
      auto c = connect(crowded);
      c->send(build::auth(build::registration(name, "pw")));
      expectReply(*c, true);
    }
    server_.monotonic += 11'426'988'698;
    refusal(build::auth(build::registration("c4", "pw")), crowded, "refusal-registration-limit",
            "the refusal of a fourth registration from one address within 24 hours, with the time left");
    return vectors_;
  }

 private:
  static ServerOptions options() {
    ServerOptions o = manualTicks(true);
    o.fakeMonotonic = true;
    return o;
  }

  std::unique_ptr<TestClient> connect(const std::string& source = "") {
    auto c = server_.connect(source.empty() ? server_.freshSource() : source);
    EXPECT_TRUE(c);
    return c;
  }

  // A batch after the login: the version travels in the first frame only.
  static ActionBatch batch(int32_t id, std::vector<actions::Action> actions, int64_t mark = 0) {
    ActionBatch b = build::batch(id, std::move(actions), mark);
    b.clear_protocol_version();
    return b;
  }

  // The server's own encoder, which checks strings as the server does.
  static std::string frameOf(const ActionBatch& batch) {
    auto bytes = encodeMessage(batch);
    EXPECT_TRUE(bytes.ok()) << bytes.message();
    return build::frame(bytes.ok() ? *bytes : std::string());
  }

  void client(const std::string& name, const std::string& meaning, const ActionBatch& batch) {
    std::string frame = frameOf(batch);
    // What the server's decoder makes of the bytes is what was meant.
    ActionBatch decoded;
    EXPECT_TRUE(decodeActionBatch(frame.substr(kFrameHeaderSize), decoded).ok()) << name;
    EXPECT_EQ(decoded.ShortDebugString(), batch.ShortDebugString()) << name;
    vectors_.push_back({name, "client", meaning, batch.ShortDebugString(), frame});
  }

  // The next frame from the server, as it sent it.
  std::string rawFrame(TestClient& c, ServerMessage& message) {
    std::string payload;
    EXPECT_EQ(c.readFrame(payload), TestClient::Read::kFrame);
    EXPECT_TRUE(message.ParseFromString(payload));
    // The server's frame is the plain encoding of what it says.
    EXPECT_EQ(toHex(payload), toHex(encodeMessage(message).value()));
    return build::frame(payload);
  }

  ServerMessage expectReply(TestClient& c, bool welcome) {
    ServerMessage m;
    rawFrame(c, m);
    EXPECT_EQ(m.auth_success(), welcome) << m.ShortDebugString();
    return m;
  }

  void reply(TestClient& c, const std::string& name, const std::string& meaning) {
    ServerMessage m;
    std::string frame = rawFrame(c, m);
    EXPECT_TRUE(m.auth_success()) << name << ": " << m.ShortDebugString();
    vectors_.push_back({name, "server", meaning, m.ShortDebugString(), frame});
  }

  void refusal(const ActionBatch& first, const std::string& source, const std::string& name,
               const std::string& meaning) {
    auto c = connect(source);
    c->sendRaw(frameOf(first));
    ServerMessage m;
    std::string frame = rawFrame(*c, m);
    EXPECT_FALSE(m.auth_success()) << name;
    EXPECT_FALSE(m.error_message().empty()) << name;
    EXPECT_TRUE(c->waitForClose()) << name << ": the server closes after a refusal";
    vectors_.push_back({name, "server", meaning, m.ShortDebugString(), frame});
  }

  // A snapshot, its players sorted by id (the server lists them in no
  // particular order).
  ServerMessage snapshot(TestClient& c, const std::string& name, const std::string& meaning) {
    ServerMessage m;
    rawFrame(c, m);
    EXPECT_TRUE(isSnapshot(m)) << name;
    std::sort(m.mutable_players()->begin(), m.mutable_players()->end(),
              [](const auto& a, const auto& b) { return a.player_id() < b.player_id(); });
    vectors_.push_back(
        {name, "server", meaning, m.ShortDebugString(), build::frame(encodeMessage(m).value())});
    return m;
  }

  TestServer server_;
  std::vector<Vector> vectors_;
};

TEST(ProtocolVectors, TheFileIsWhatTheServerDoes) {
  auto vectors = VectorSession().run();
  ASSERT_FALSE(HasFailure()) << "the session did not go as the vectors say";
  std::string text = render(vectors);
  if (const char* write = std::getenv("FERNWICK_WRITE_VECTORS"); write && std::string(write) == "1") {
    std::ofstream(kVectorsFile, std::ios::binary) << text;
    GTEST_SKIP() << "wrote " << kVectorsFile;
  }
  std::string onFile = readFile(kVectorsFile);
  if (onFile == text) return;
  std::stringstream a(onFile), b(text);
  std::string lineA, lineB;
  int line = 0;
  while (true) {
    ++line;
    bool moreA = static_cast<bool>(std::getline(a, lineA)), moreB = static_cast<bool>(std::getline(b, lineB));
    if (!moreA && !moreB) break;
    if (lineA != lineB || moreA != moreB) {
      ADD_FAILURE() << kVectorsFile << " is out of date (regenerate it with FERNWICK_WRITE_VECTORS=1 "
                    << "build/vector_tests); first difference at line " << line << ":\n  file:   " << lineA
                    << "\n  server: " << lineB;
      return;
    }
  }
}

}  // namespace
}  // namespace fernwick::test
