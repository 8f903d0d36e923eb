/*
 * Exercises the client side of the WebSocket transport on strings in memory, with no socket. Two
 * helpers play the server: serverFrame builds the unmasked frames it would send, and
 * readClientFrame takes apart the masked ones it would receive. The handshake, frame encoding and
 * masking are checked first, largely against literal bytes. WsReader then gets one long stream cut
 * in several ways, and a table of input it must refuse. The last tests drive MessageStream from
 * the upgrade to the close and compare its summaries with those read over TCP.
 */
#include "tools/load/wire/websocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "actions/actions.pb.h"
#include "protocol/frame.h"
#include "protocol/websocket.h"
#include "tools/load/wire/message_stream.h"

namespace fernwick::bench {
namespace {

// Takes ints so that values above 0x7f can stand in braces without a narrowing error. Zero bytes
// are kept, where a string built from a plain literal would end at the first one.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// A server frame (never masked) with the shortest length form.
std::string serverFrame(int firstByte, const std::string& payload) {
  // The first byte carries FIN and the opcode together: 0x82 is a whole binary message, 0x02 the
  // first fragment of one, 0x00 a middle fragment and 0x80 the last.
  std::string f(1, static_cast<char>(firstByte));
  size_t n = payload.size();
  // 125 is the largest length the 7-bit field can hold itself, because 126 and 127 announce the
  // longer forms. A payload of 300 bytes gives 126, 0x01, 0x2c.
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    f += bytes({126, static_cast<int>(n >> 8), static_cast<int>(n & 0xff)});
  } else {
    f.push_back(127);
    // Eight bytes, highest first: 70,000 is 0x11170 and gives 0, 0, 0, 0, 0, 0x01, 0x11, 0x70. The
    // widening to 64 bits keeps the shift by 56 defined where size_t has 32.
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>(uint64_t{n} >> shift));
  }
  return f + payload;
}

// The size lets a caller cut the frame off and read the next one behind it, or check that nothing
// follows.
struct ClientFrame {
  bool fin = false, masked = false;
  int opcode = -1;
  std::string payload;
  size_t size = 0;  // bytes the frame took
};

// Reads one client frame back, unmasking its payload.
ClientFrame readClientFrame(const std::string& s) {
  ClientFrame f;
  // s.at throws on a frame that is cut short, so the test fails instead of reading past the
  // string. The cast stops a byte such as 0xfa from turning negative where char is signed.
  auto at = [&](size_t i) { return static_cast<uint8_t>(s.at(i)); };
  f.fin = (at(0) & 0x80) != 0;
  f.opcode = at(0) & 0x0f;
  f.masked = (at(1) & 0x80) != 0;
  uint64_t n = at(1) & 0x7f;
  size_t pos = 2;
  if (n == 126) {
    n = (uint64_t{at(2)} << 8) | at(3);
    pos = 4;
  } else if (n == 127) {
    n = 0;
    for (size_t i = 2; i < 10; ++i) n = (n << 8) | at(i);
    pos = 10;
  }
  // The key sits between the length and the payload, so its place depends on the length form:
  // offset 2, 4 or 10. An unmasked frame has no key and the payload starts here.
  const size_t key = pos;
  pos += f.masked ? 4 : 0;
  for (size_t i = 0; i < n; ++i) {
    // The key repeats every four bytes. In the masked "Hello" the fifth byte uses key byte 0
    // again: 0x58 ^ 0x37 is 0x6f, 'o'.
    f.payload.push_back(static_cast<char>(at(pos + i) ^ (f.masked ? at(key + i % 4) : 0)));
  }
  f.size = pos + n;
  return f;
}

TEST(WebSocket, KeyAndAccept) {
  // The worked example of RFC 6455, section 1.3.
  EXPECT_EQ(ws::acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // 16 bytes in base64 are 22 characters and "==".
  std::string a = newWebSocketKey(), b = newWebSocketKey();
  EXPECT_EQ(a.size(), 24u);
  EXPECT_TRUE(a.ends_with("==")) << a;
  // Two draws of 16 random bytes match by chance once in 2^128, so equal keys mean the source
  // repeats itself.
  EXPECT_NE(a, b);

  std::string request = upgradeRequest("127.0.0.1:8080", "/play", a);
  EXPECT_TRUE(request.starts_with("GET /play HTTP/1.1\r\n")) << request;
  for (const std::string& line :
       std::vector<std::string>{"Host: 127.0.0.1:8080", "Upgrade: websocket", "Connection: Upgrade",
                                "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: " + a}) {
    // The line breaks on both sides make this a match of a whole header line, so a longer value or
    // a name that merely ends the same way does not pass.
    EXPECT_NE(request.find("\r\n" + line + "\r\n"), std::string::npos) << line;
  }
  // A request ends in a blank line as a reply does, so the same function measures it. Without the
  // final byte the blank line is incomplete and the result is 0.
  EXPECT_EQ(upgradeHeadLength(request), request.size());
  EXPECT_EQ(upgradeHeadLength(request.substr(0, request.size() - 1)), 0u);
}

TEST(WebSocket, ChecksTheUpgradeReply) {
  // This key and the accept value below are the pair from KeyAndAccept, so the replies can be
  // written out as constants.
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  const std::string ok = "HTTP/1.1 101 Switching Protocols\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string error;  // empty: accepted
  };
  // The faulty 101 replies depart from the plain one in a single respect, so the exact error text
  // shows which check fired. The 200 carries the right accept value and must still be reported by
  // its status line.
  const std::vector<Case> cases = {
      {"plain", ok + "Upgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n", ""},
      {"names and tokens in any case, a list of tokens",
       ok + "upgrade: WebSocket\r\nCONNECTION: keep-alive, upgrade\r\nsec-websocket-accept:  "
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       ""},
      {"refused", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       "WebSocket upgrade refused: HTTP/1.1 404 Not Found"},
      {"a 200", "HTTP/1.1 200 OK\r\n" + accept + "\r\n", "WebSocket upgrade refused: HTTP/1.1 200 OK"},
      {"no Upgrade", ok + "Connection: Upgrade\r\n" + accept + "\r\n",
       "WebSocket upgrade: no \"Upgrade: websocket\" in the 101"},
      {"no Connection", ok + "Upgrade: websocket\r\n" + accept + "\r\n",
       "WebSocket upgrade: no \"Connection: Upgrade\" in the 101"},
      {"wrong accept", ok + "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n",
       "WebSocket upgrade: wrong Sec-WebSocket-Accept"},
      {"no accept", ok + "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "WebSocket upgrade: wrong Sec-WebSocket-Accept"},
      {"an extension nobody asked for",
       ok + "Upgrade: websocket\r\nConnection: Upgrade\r\n" + accept +
           "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
       "WebSocket upgrade: unrequested Sec-WebSocket-Extensions: permessage-deflate"},
  };
  for (const auto& c : cases) EXPECT_EQ(checkUpgradeReply(c.head, key), c.error) << c.name;
}

TEST(WebSocket, ClientFramesAreMaskedWithTheShortestLength) {
  // RFC 6455, section 5.7: a masked "Hello".
  const WsMask mask{0x37, 0xfa, 0x21, 0x3d};
  std::string out;
  appendClientFrame(out, WsOpcode::kText, "Hello", mask);
  // 0x81 is FIN with the text opcode, 0x85 the mask bit with length 5, then come the key and the
  // payload: 'H' is 0x48, and 0x48 ^ 0x37 is 0x7f.
  EXPECT_EQ(out, bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));

  struct Case {
    size_t size;
    std::string header;  // before the key
  };
  // Sizes on both sides of each change of length form. The second byte is the mask bit plus the
  // 7-bit field: 0x80 + 125 is 0xfd, 0x80 + 126 is 0xfe and 0x80 + 127 is 0xff.
  for (const auto& c : std::vector<Case>{{0, bytes({0x82, 0x80})},
                                         {125, bytes({0x82, 0xfd})},
                                         {126, bytes({0x82, 0xfe, 0x00, 0x7e})},
                                         {65535, bytes({0x82, 0xfe, 0xff, 0xff})},
                                         {65536, bytes({0x82, 0xff, 0, 0, 0, 0, 0, 1, 0, 0})}}) {
    std::string payload(c.size, 'p');
    std::string frame;
    appendClientFrame(frame, WsOpcode::kBinary, payload, mask);
    // The header is compared by itself because readClientFrame would also accept a length written
    // in a longer form than it needs.
    EXPECT_EQ(frame.substr(0, c.header.size()), c.header) << c.size;
    ClientFrame back = readClientFrame(frame);
    EXPECT_EQ(back.payload, payload) << c.size;
    EXPECT_EQ(back.size, frame.size()) << c.size;
  }

  // A message is the bytes of its TCP frame's payload, masked.
  actions::ActionBatch batch;
  batch.set_player_id(7);
  batch.add_actions()->set_x(3);
  batch.mutable_actions(0)->set_y(4);
  batch.set_protocol_version(1);
  std::string message;
  appendClientMessage(message, batch, mask);
  ClientFrame back = readClientFrame(message);
  EXPECT_TRUE(back.fin && back.masked);
  EXPECT_EQ(back.opcode, 2);
  // Player id 7 in field 1, a four-byte action in field 2 holding x = 3 and y = 4, then the
  // version in field 4. No length prefix comes first, since the WebSocket frame has its own
  // length.
  EXPECT_EQ(back.payload, bytes({0x08, 0x07, 0x12, 0x04, 0x10, 0x03, 0x18, 0x04, 0x20, 0x01}));
}

// A payload unmasked in pieces, each carrying on in the key where the last
// stopped, comes out as the same bytes as one pass (RFC 6455's masked "Hello").
TEST(WebSocket, MaskingInPiecesMatchesOnePass) {
  const ws::Mask mask{0x37, 0xfa, 0x21, 0x3d};
  const std::string masked = bytes({0x7f, 0x9f, 0x4d, 0x51, 0x58});
  for (size_t piece = 1; piece <= masked.size(); ++piece) {
    std::string data = masked;
    for (size_t at = 0; at < data.size(); at += piece) {
      // The last argument is the piece's offset in the payload, which selects the key byte to
      // start with. In pieces of 3 the second starts at offset 3: 0x51 ^ 0x3d is 'l'. Starting
      // again at key byte 0 would garble it.
      ws::applyMask(data.data() + at, std::min(piece, data.size() - at), mask, at);
    }
    EXPECT_EQ(data, "Hello") << "pieces of " << piece;
  }
}

// Server frames of every shape in pieces of every size come out as the
// length-prefixed stream of the same messages, controls in their place, and
// reads cut at bytesToBoundary() never end two frames.
TEST(WebSocket, ReaderTurnsServerFramesIntoLengthPrefixedFrames) {
  // One size for each length form: 3 fits the 7-bit field, 300 needs 16 bits and 70,000 needs 64.
  const std::string small = "abc", medium(300, 'm'), large(70'000, 'l');
  std::string stream;
  std::vector<size_t> ends;  // where each frame ends in stream
  auto add = [&](int firstByte, const std::string& payload) {
    stream += serverFrame(firstByte, payload);
    ends.push_back(stream.size());
  };
  add(0x82, small);
  // An empty message must still produce its length prefix, or the reader of the prefixed stream
  // would miss a frame.
  add(0x82, "");
  add(0x82, medium);
  add(0x89, "are you there");  // ping
  // The reader gathers these pieces until the one with FIN and then emits a single prefix for 4 +
  // 4 + 2 = 10 bytes. The ping has a buffer of its own, so it cannot end up inside the message.
  add(0x02, "frag");           // a message in three frames,
  add(0x89, "");               // a ping between them
  add(0x00, "ment");
  add(0x80, "ed");
  add(0x82, large);
  add(0x8a, "pong");
  add(0x88, bytes({0x03, 0xe9}) + "going away");
  // When the whole stream goes in at once, these bytes arrive in the same feed call as the close,
  // so the reader's own loop has to stop there.
  add(0x82, "after the close");  // never read

  std::string want;
  for (const std::string& m : {small, std::string(), medium, std::string("fragmented"), large}) {
    appendFrameLength(want, m.size());
    want += m;
  }
  // Opcode in decimal, then the payload. The close begins with its status, 0x03e9 or 1001; the
  // escape \xe9 ends where it should because 'g' is not a hex digit.
  const std::vector<std::string> wantControls = {"9:are you there", "9:", "10:pong", "8:\x03\xe9going away"};

  // One byte at a time splits headers and payloads at every position, while the largest size hands
  // over many frames in one call.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{5}, size_t{13}, size_t{4096}, stream.size()}) {
    for (bool cutAtBoundary : {false, true}) {
      WsReader reader;
      std::string got;
      std::vector<std::string> controls;
      size_t at = 0;
      while (at < stream.size() && !reader.closed()) {
        size_t n = std::min(chunk, stream.size() - at);
        // bytesToBoundary() must stay above 0 until the close, otherwise n would be 0 and this
        // loop would never advance.
        if (cutAtBoundary) n = std::min(n, reader.bytesToBoundary());
        ASSERT_TRUE(reader.feed(
            reinterpret_cast<const uint8_t*>(stream.data() + at), n,
            [&](const uint8_t* p, size_t size) { got.append(reinterpret_cast<const char*>(p), size); },
            [&](WsOpcode op, std::string_view payload) {
              // The payload is copied because the view points into the reader's buffer, which is
              // cleared once the callback returns.
              controls.push_back(std::to_string(static_cast<int>(op)) + ":" + std::string(payload));
            }))
            << reader.error();
        if (cutAtBoundary) {
          // Ending exactly on a boundary is allowed. The first frame ends at 5: a read from 2 to 5
          // passes, one from 2 to 6 would fail.
          for (size_t end : ends)
            ASSERT_FALSE(at < end && end < at + n) << "a read across the end at " << end;
        }
        at += n;
      }
      EXPECT_EQ(got, want) << "chunks of " << chunk;
      EXPECT_EQ(controls, wantControls) << "chunks of " << chunk;
      EXPECT_TRUE(reader.closed());
    }
  }
}

TEST(WebSocket, ReaderRejectsWhatNoServerSends) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // The limit case announces 0x20000000 bytes, 512 MiB against a limit of 256, and sends no
  // payload: the header alone must be enough to refuse it, before anything is buffered.
  const std::vector<Case> cases = {
      {"masked", bytes({0x82, 0x81, 1, 2, 3, 4, 5}), "masked WebSocket frame from the server"},
      {"reserved bit (a compressed frame)", bytes({0xc2, 0x01, 0x00}),
       "WebSocket frame with reserved bits set"},
      {"text", serverFrame(0x81, "hi"), "WebSocket text message (the game's messages are binary)"},
      {"opcode 3", serverFrame(0x83, ""), "WebSocket frame with unknown opcode 3"},
      {"continuation first", serverFrame(0x80, "x"), "WebSocket continuation outside a message"},
      {"message inside a message", serverFrame(0x02, "a") + serverFrame(0x82, "b"),
       "WebSocket message begun inside another"},
      {"fragmented ping", serverFrame(0x09, ""), "fragmented or long WebSocket control frame"},
      {"long ping", serverFrame(0x89, std::string(126, 'x')), "fragmented or long WebSocket control frame"},
      {"length's top bit", bytes({0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0}),
       "WebSocket frame length with its top bit set"},
      {"over the limit", bytes({0x82, 0x7f, 0, 0, 0, 0, 0x20, 0, 0, 0}), "WebSocket message over the limit"},
  };
  for (const auto& c : cases) {
    // A new reader for each case, since one that has returned false cannot be used again.
    WsReader reader;
    EXPECT_FALSE(reader.feed(
        reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), [](const uint8_t*, size_t) {},
        [](WsOpcode, std::string_view) {}))
        << c.name;
    EXPECT_EQ(reader.error(), c.error) << c.name;
  }
}

// Player ids run from 1 and positions follow the index, so the expected values of an entry come
// from its id: player 42 has index 41, x = 41 and y = -41.
actions::ServerMessage snapshot(int players) {
  actions::ServerMessage m;
  // Above 2^31 - 1, so a tick squeezed into a signed 32-bit integer would show up as a different
  // number.
  m.set_current_tick(2'900'000'123);
  for (int i = 0; i < players; ++i) {
    auto* p = m.add_players();
    p->set_player_id(i + 1);
    p->set_x(i);
    // A negative int32 travels as a ten-byte varint with the sign extended, which FrameScanner
    // cuts back to its low 32 bits.
    p->set_y(-i);
    p->set_username("bot" + std::to_string(i));
  }
  auto* c = m.add_chat_messages();
  c->set_username("System");
  c->set_content("bot1 connected");
  c->set_timestamp(1'700'000'000'000'000'000);
  return m;
}

// The same messages read over TCP and over WebSocket give the same
// summaries; the WebSocket side opens with the upgrade, answers a ping with
// its payload and a close with its status.
TEST(MessageStream, BothTransportsReadTheSameMessages) {
  actions::ServerMessage welcome;
  welcome.set_player_id(42);
  welcome.set_auth_success(true);
  welcome.set_protocol_version(1);
  *welcome.add_players() = snapshot(1).players(0);
  // 5,000 players need the 64-bit length; 60 the 16-bit one.
  const std::vector<actions::ServerMessage> messages = {welcome, snapshot(60), snapshot(5000), snapshot(0)};

  // Feeds in as a socket reader would, in pieces that end at a boundary at the latest, and
  // collects in out whatever the stream wants to send back. The watched id is set before the first
  // byte because it applies to later frames.
  auto summaries = [&](MessageStream& stream, const std::string& in, std::string& out) {
    std::vector<FrameSummary> got;
    stream.watch(42);
    for (size_t at = 0; at < in.size();) {
      size_t n = std::min({size_t{1000}, in.size() - at, stream.bytesToBoundary()});
      // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns a
      // vector.
      EXPECT_TRUE(stream.feed(reinterpret_cast<const uint8_t*>(in.data() + at), n, out,
                              [&](const FrameSummary& f) { got.push_back(f); }))
          << stream.error();
      at += n;
    }
    return got;
  };

  std::string tcpIn, tcpOut;
  for (const auto& m : messages) appendFrame(tcpIn, m);
  MessageStream tcp(Transport::kTcp);
  tcp.open(tcpOut, "127.0.0.1:6969");
  // TCP has no handshake: the stream is ready at once and open writes nothing.
  EXPECT_TRUE(tcp.ready());
  EXPECT_TRUE(tcpOut.empty());
  std::vector<FrameSummary> overTcp = summaries(tcp, tcpIn, tcpOut);

  // The variable hides the namespace of the same name, but ws::acceptValue below still compiles,
  // since a name before :: is looked up among namespaces and types, not variables.
  MessageStream ws(Transport::kWebSocket);
  std::string wsOut;
  ws.open(wsOut, "127.0.0.1:8080");
  EXPECT_FALSE(ws.ready());
  // The key is new for each connection, so the reply has to be computed from the request. 19 is
  // the length of the header name with its colon and space, 24 that of the key.
  const std::string key = wsOut.substr(wsOut.find("Sec-WebSocket-Key: ") + 19, 24);
  std::string wsIn =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      ws::acceptValue(key) + "\r\n\r\n";
  for (const auto& m : messages) {
    wsIn += serverFrame(0x82, m.SerializeAsString());
    // Comparing addresses picks out the second message itself, so the ping falls between two
    // snapshots.
    if (&m == &messages[1]) wsIn += serverFrame(0x89, "p1");
  }
  wsIn += serverFrame(0x88, bytes({0x03, 0xe8}));
  // Drops the upgrade request, so that what is left in wsOut afterwards is just the replies.
  wsOut.clear();
  std::vector<FrameSummary> overWs = summaries(ws, wsIn, wsOut);
  EXPECT_TRUE(ws.ready());
  EXPECT_TRUE(ws.closeReceived());
  EXPECT_EQ(ws.closeCode(), 1000);

  // The sizes must match before the loop below indexes both vectors, so a mismatch ends the test
  // here.
  ASSERT_EQ(overTcp.size(), messages.size());
  ASSERT_EQ(overWs.size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    // Counts the message alone, without the TCP prefix or the WebSocket header, which is why it
    // can be equal on both transports.
    EXPECT_EQ(overWs[i].payloadBytes, messages[i].ByteSizeLong());
    EXPECT_EQ(overWs[i].payloadBytes, overTcp[i].payloadBytes);
    EXPECT_EQ(overWs[i].players, overTcp[i].players);
    EXPECT_EQ(overWs[i].currentTick, overTcp[i].currentTick);
    EXPECT_EQ(overWs[i].authSuccess, overTcp[i].authSuccess);
    EXPECT_EQ(overWs[i].watchedFound, overTcp[i].watchedFound);
    EXPECT_EQ(overWs[i].watchedY, overTcp[i].watchedY);
    EXPECT_EQ(overWs[i].chatLines, overTcp[i].chatLines);
  }
  EXPECT_TRUE(overWs[2].watchedFound);
  // Message 2 is the snapshot of 5,000 players, where the watched id 42 lies well behind the first
  // entry.
  EXPECT_EQ(overWs[2].watchedY, -41);

  // The replies: a pong with the ping's payload, then the close echoed.
  ClientFrame pong = readClientFrame(wsOut);
  EXPECT_TRUE(pong.masked);
  EXPECT_EQ(pong.opcode, 0xa);
  EXPECT_EQ(pong.payload, "p1");
  ClientFrame close = readClientFrame(wsOut.substr(pong.size));
  EXPECT_TRUE(close.masked);
  EXPECT_EQ(close.opcode, 0x8);
  EXPECT_EQ(close.payload, bytes({0x03, 0xe8}));
  // The pong and the close account for every byte, so nothing else was sent in reply.
  EXPECT_EQ(pong.size + close.size, wsOut.size());

  // Messages sent are the TCP frame's payload in a masked binary frame.
  actions::ActionBatch batch;
  batch.set_player_id(42);
  std::string frame;
  ws.appendMessage(frame, batch);
  ClientFrame sent = readClientFrame(frame);
  EXPECT_TRUE(sent.masked && sent.fin);
  EXPECT_EQ(sent.opcode, 0x2);
  EXPECT_EQ(sent.payload, batch.SerializeAsString());
}

TEST(MessageStream, RefusedOrBrokenUpgrade) {
  struct Case {
    const char* name;
    std::string reply;
    std::string error;
  };
  // The endless head is 16,385 bytes without a blank line, one more than kMaxUpgradeHead, so the
  // stream must give up instead of waiting for more.
  const std::vector<Case> cases = {
      {"refused", "HTTP/1.1 403 Forbidden\r\n\r\n", "WebSocket upgrade refused: HTTP/1.1 403 Forbidden"},
      {"no end to the head", std::string(kMaxUpgradeHead + 1, 'x'),
       "WebSocket upgrade: no end to the reply's head"},
  };
  for (const auto& c : cases) {
    MessageStream ws(Transport::kWebSocket);
    std::string out;
    // Nothing is connected here: open just writes the request into out, and the reply is handed to
    // feed directly.
    ws.open(out, "127.0.0.1:1");
    EXPECT_FALSE(ws.feed(reinterpret_cast<const uint8_t*>(c.reply.data()), c.reply.size(), out,
                         [](const FrameSummary&) {}))
        << c.name;
    EXPECT_EQ(ws.error(), c.error) << c.name;
    EXPECT_FALSE(ws.ready()) << c.name;
  }
}

}  // namespace
}  // namespace fernwick::bench
