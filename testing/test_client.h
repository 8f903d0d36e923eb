// A raw-frame client for end-to-end tests: a blocking TCP socket to a
// loopback address, raw bytes or whole frames out, frames in with a timeout.
// For tests whose point is the bytes (malformed, cut or trickled frames, the
// exact bytes of a reply, batches the client library never makes, a socket
// set up a certain way); tests of the game play through client::Client (see
// TestServer::joinClient). One TestClient belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/actions.pb.h"
#include "testing/builders.h"
#include "testing/waiting.h"

namespace fernwick::test {

struct ClientOptions {
  // Bind this source address (e.g. "127.0.0.5", or an IPv6 one for an IPv6
  // host) before connecting; empty: any.
  std::string source;
  // SO_RCVBUF set before connecting (so the window starts small); 0: default.
  int receiveBuffer = 0;
};

class TestClient {
 public:
  // Connects to host:port (an IPv4 or IPv6 literal). Fails the current test
  // and returns null when it cannot.
  static std::unique_ptr<TestClient> connect(const std::string& host, uint16_t port,
                                             const ClientOptions& options = {});
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // False when the write failed (the server closed or reset the connection).
  bool sendRaw(std::string_view bytes);
  bool sendFrame(std::string_view payload) { return sendRaw(build::frame(payload)); }
  bool send(const actions::ActionBatch& batch) { return sendRaw(build::frame(batch)); }

  enum class Read { kFrame, kTimeout, kEof, kError };
  // The next frame's payload (bytes already received but not yet taken come
  // first).
  Read readFrame(std::string& payload, Millis timeout = kPatience);
  // The next frame, decoded; none on timeout, end of stream or a frame that
  // does not decode (the test fails in that last case).
  std::optional<actions::ServerMessage> readMessage(Millis timeout = kPatience);
  // Reads until a snapshot (a frame that is no handshake reply) satisfies
  // pred; earlier frames are passed over.
  std::optional<actions::ServerMessage> waitForSnapshot(
      const std::function<bool(const actions::ServerMessage&)>& pred, Millis timeout = kPatience);
  std::optional<actions::ServerMessage> nextSnapshot(Millis timeout = kPatience) {
    return waitForSnapshot([](const actions::ServerMessage&) { return true; }, timeout);
  }

  // Reads and discards until the server ends the stream: true on end of
  // stream or a reset, false on timeout or if the client closed first.
  bool waitForClose(Millis timeout = kPatience);
  // Sends the first frame and reads the reply: the welcome or a refusal.
  // Snapshots that overtake the welcome are kept for the next reads.
  std::optional<actions::ServerMessage> authenticate(const actions::Action& first,
                                                     int32_t protocolVersion = 1);

  // Half-closes (the server sees a clean end of stream), or closes at once.
  void shutdownWrite();
  void close();

  int fd() const { return fd_; }

 private:
  explicit TestClient(int fd) : fd_(fd) {}
  // Appends what arrives within the deadline: bytes read, 0 at end of
  // stream, -1 on timeout, -2 on error.
  int fill(std::chrono::steady_clock::time_point deadline);

  int fd_;
  std::string buffer_;  // received, not yet taken
  std::deque<actions::ServerMessage> kept_;
  int lastErrno_ = 0;
};

// What the test clients of both transports (frames here, WebSocket messages
// in ws_client.h) do alike, given how each reads its next message.
using ReadNext = std::function<std::optional<actions::ServerMessage>(Millis timeout)>;
// Reads until a snapshot satisfies pred; earlier messages are passed over.
std::optional<actions::ServerMessage> waitForSnapshotWith(
    const ReadNext& next, const std::function<bool(const actions::ServerMessage&)>& pred, Millis timeout);
// The reply to a first message just sent: snapshots that overtake it go to kept.
std::optional<actions::ServerMessage> readAuthReplyWith(const ReadNext& next,
                                                        std::deque<actions::ServerMessage>& kept);

// True for a tick's snapshot, false for a handshake reply.
bool isSnapshot(const actions::ServerMessage& message);
// The snapshot's entry for a player, if listed.
std::optional<actions::PlayerState> findPlayer(const actions::ServerMessage& message, int32_t id);
bool showsAt(const actions::ServerMessage& message, int32_t id, int32_t x, int32_t y);
std::vector<std::string> chatContents(const actions::ServerMessage& message);

}  // namespace fernwick::test
