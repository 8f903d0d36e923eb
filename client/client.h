// A game client: one TCP connection to a fernwick server, from the login to
// the end, for the terminal client, tools and tests. Safe to share between
// threads as marked on each method; the receiver's callbacks run on a thread
// of the Client's own.
//
// A session goes: connect(), then logIn() or registerAccount() (the welcome
// or the server's refusal, as a value), then moves and chat lines sent at
// will while snapshots arrive, either to callbacks on the Client's receiver
// thread (startReceiving) or to a caller that polls (nextSnapshot), never
// both. disconnect() leaves as the protocol asks (DISCONNECT, then the
// server closes); ending() says why the connection ended, whoever ended it.
//
// The read-mark: the timestamp of the newest chat line received goes with
// every batch sent, as last_seen_message_timestamp. The server takes any
// mark it is sent, older ones too, so a batch that crosses a snapshot in
// flight makes the server send that snapshot's lines once more; the Client
// drops lines at or below its mark (chat stamps strictly increase), so every
// line reaches the caller once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/frame_reader.h"
#include "common/mutex.h"
#include "common/status.h"
#include "common/thread_annotations.h"
#include "protocol/constants.h"

namespace actions {
class ActionBatch;
class ServerMessage;
}  // namespace actions

namespace fernwick::client {

struct Options {
  std::chrono::milliseconds connectTimeout{5000};
  // How long logIn/registerAccount wait for the server's answer.
  std::chrono::milliseconds replyTimeout{10000};
  // A frame the kernel cannot take within this time ends the connection
  // (a server that stopped reading).
  std::chrono::milliseconds writeTimeout{5000};
  // The largest server frame accepted (kMaxServerFrame has the reasons).
  uint32_t maxFrame = kMaxServerFrame;
  // Sent in the first frame; the server refuses 0 and below.
  int32_t protocolVersion = kProtocolVersion;
  // Bind this local address before connecting; empty: any. The server
  // counts registrations per client address.
  std::string bindAddress = {};
};

struct Player {
  int32_t id = 0;
  std::string name;
  int32_t x = 0;
  int32_t y = 0;
};

struct ChatLine {
  int32_t playerID = 0;  // 0 for a line from the server itself
  std::string username;  // "System" for a line from the server itself
  std::string content;
  int64_t timestamp = 0;  // nanoseconds since the Unix epoch; strictly increasing
  bool fromSystem() const { return playerID == 0; }
};

// One tick's view of the world.
struct Snapshot {
  int64_t tick = 0;
  // Every player online, this client's own included, in no particular order.
  std::vector<Player> players;
  // The chat lines new to this client, oldest first.
  std::vector<ChatLine> chat;

  const Player* find(int32_t id) const;
  const Player* findByName(std::string_view name) const;
};

struct Welcome {
  int32_t playerID = 0;
  std::string username;  // as the server stores it
  int32_t x = 0;
  int32_t y = 0;
  int32_t serverProtocolVersion = 0;
};

// The server's answer to a login or a registration: the welcome, or why
// there is none. A refusal's message() is the server's error_message word
// for word; its code tells which refusal it is: kInvalidCredentials,
// kUserExists, kRateLimited (too many registrations or failed logins from
// this address; the text says how long to wait), kInvalidArgument (this
// client's protocol version, or a new name the server's rules refuse), or
// kStore for any other text (the server's store failed, or a stored account
// it cannot serve). When the server did not answer, code and text say what
// ended the connection.
class [[nodiscard]] LoginResult {
 public:
  LoginResult(Welcome welcome) : result_(std::move(welcome)) {}  // NOLINT: implicit on purpose
  static LoginResult refusal(Status status) { return LoginResult(std::move(status), true); }
  static LoginResult failure(Status status) { return LoginResult(std::move(status), false); }

  bool ok() const { return result_.ok(); }
  // True when the server answered with a refusal.
  bool refused() const { return refused_; }
  // Aborts unless ok().
  const Welcome& value() const { return result_.value(); }
  const Welcome* operator->() const { return &result_.value(); }
  const Status& status() const { return result_.status(); }
  StatusCode code() const { return result_.code(); }
  const std::string& message() const { return result_.message(); }

 private:
  LoginResult(Status status, bool refused) : result_(std::move(status)), refused_(refused) {}

  Result<Welcome> result_;
  bool refused_ = false;
};

// Why a connection ended.
enum class EndReason {
  kLeft,          // this client left: disconnect() or close()
  kRefused,       // the server refused the login and closed the connection
  kServerClosed,  // the stream ended between frames: the server closed it
                  // (a newer login of the same player takes over this way,
                  // and so does a server that stops)
  kTruncated,     // the stream ended inside a frame
  kReadError,     // reading failed (a reset, ...)
  kWriteError,    // sending failed
  kTooLarge,      // a frame announced more than Options::maxFrame
  kMalformed,     // a frame that is not a ServerMessage
  kTimedOut,      // the server did not answer the login in time, or did not take a frame in time
};
std::string_view endReasonName(EndReason reason);

struct Ending {
  EndReason reason;
  std::string text;  // for people: "the server closed the connection", ...
};

class Client {
 public:
  // Connects (by name or address; IPv4 or IPv6) within options.connectTimeout.
  static Result<std::unique_ptr<Client>> connect(const std::string& host, uint16_t port,
                                                 Options options = {});
  // Closes the connection if it is open and waits for the receiver thread.
  // Not from a callback.
  ~Client() EXCLUDES(stateMu_, writeMu_);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The first frame and the server's answer. Snapshots that arrive before
  // the welcome are kept for the receiver. Once per Client (the server
  // closes the connection after a refusal), before any receiving starts.
  LoginResult logIn(std::string_view username, std::string_view password) EXCLUDES(stateMu_, writeMu_);
  LoginResult registerAccount(std::string_view username, std::string_view password)
      EXCLUDES(stateMu_, writeMu_);

  // Actions, each sent at once as a batch of its own with the read-mark; any
  // thread, after the welcome. They fail without sending for texts that are
  // not valid UTF-8 (kInvalidUtf8) or a frame over the server's limit
  // (kTooLarge), and with the ending's text once the connection has ended.
  Status move(int32_t x, int32_t y) EXCLUDES(stateMu_, writeMu_);
  Status say(std::string_view text) EXCLUDES(stateMu_, writeMu_);
  // Leaves: DISCONNECT, then waits (up to options.replyTimeout) for the
  // server to close the connection, and fails with kTimedOut when it did not
  // (the connection is closed all the same). A server drops what it has
  // queued and not yet applied when a player leaves: waitUntilApplied()
  // first keeps the last moves and lines. From any thread; from a callback
  // it does not wait.
  Status disconnect() EXCLUDES(stateMu_, writeMu_);
  // Ends the connection at once, without DISCONNECT (the server treats it as
  // a leave all the same). Any thread, callbacks included. Idempotent.
  void close() EXCLUDES(stateMu_);

  using SnapshotHandler = std::function<void(const Snapshot&)>;
  using EndHandler = std::function<void(const Ending&)>;
  // Starts the receiver thread: onSnapshot for every snapshot in order,
  // then onEnd once when the connection has ended, at the latest from the
  // destructor (so what the callbacks use must outlive the Client).
  // Callbacks may send and call close(), but must not destroy the Client.
  // After the welcome.
  Status startReceiving(SnapshotHandler onSnapshot, EndHandler onEnd) EXCLUDES(stateMu_);

  // Polling instead: the next snapshot, read on the calling thread. Fails
  // with kTimedOut when none came within timeout (the connection is still
  // open), otherwise with the ending's code and text. Read often: the server
  // drops a client whose frame it cannot hand over within a second or so,
  // and a stale read-mark makes it resend lines. One thread at a time.
  Result<Snapshot> nextSnapshot(std::chrono::milliseconds timeout) EXCLUDES(stateMu_, writeMu_);

  // True once every move and chat line sent has shown: the last move's
  // target in a snapshot, each line said back in the chat. Any thread.
  bool applied() const EXCLUDES(stateMu_);
  // With a receiver thread: waits until applied() or the connection ended;
  // kTimedOut after timeout. Polling callers poll until applied() instead.
  Status waitUntilApplied(std::chrono::milliseconds timeout) EXCLUDES(stateMu_);

  // Any thread.
  int32_t playerID() const EXCLUDES(stateMu_);
  int64_t readMark() const EXCLUDES(stateMu_);
  // From sending the last move to the first snapshot that showed it.
  std::optional<std::chrono::nanoseconds> lastMoveRoundTrip() const EXCLUDES(stateMu_);
  // Set once the connection has ended; the first cause is kept.
  std::optional<Ending> ending() const EXCLUDES(stateMu_);

 private:
  enum class Mode { kHandshake, kIdle, kPolling, kReceiving };

  Client(int fd, Options options);

  LoginResult authenticate(int type, std::string_view username, std::string_view password)
      EXCLUDES(stateMu_, writeMu_);
  // Encodes and sends one frame, after the welcome with the player id and
  // the read-mark; remembers what it asks the server to apply.
  Status send(actions::ActionBatch& batch, bool first) EXCLUDES(stateMu_, writeMu_);
  Status writeFrame(const std::string& frame) REQUIRES(writeMu_) EXCLUDES(stateMu_);

  // Reading, on one thread at a time (the handshake, the poller or the
  // receiver thread). The next frame's message, or the ending.
  Result<std::string> readPayload(std::chrono::steady_clock::time_point deadline) EXCLUDES(stateMu_);
  // The next snapshot: one kept from the handshake, else one read.
  Result<Snapshot> readSnapshot(std::chrono::steady_clock::time_point deadline) EXCLUDES(stateMu_);
  // Applies a snapshot to the read-mark, the pending moves and lines.
  Snapshot accept(const actions::ServerMessage& message) EXCLUDES(stateMu_);
  void receiveLoop(SnapshotHandler onSnapshot, EndHandler onEnd) EXCLUDES(stateMu_);
  // Records the first ending and wakes waiters; returns the ending's Status.
  Status end(EndReason reason, std::string text) EXCLUDES(stateMu_);
  Status endedStatus() const REQUIRES(stateMu_);
  bool appliedLocked() const REQUIRES(stateMu_);

  const int fd_;  // closed in the destructor, once nothing reads or writes it
  const Options options_;

  // Taken before stateMu_ when both are held: a send reads the mark while it
  // holds the connection for its frame.
  Mutex writeMu_ ACQUIRED_BEFORE(stateMu_);

  mutable Mutex stateMu_;
  CondVar changed_;  // a snapshot was taken in, or the connection ended
  Mode mode_ GUARDED_BY(stateMu_) = Mode::kHandshake;
  int32_t playerID_ GUARDED_BY(stateMu_) = 0;
  int64_t mark_ GUARDED_BY(stateMu_) = 0;
  bool leaving_ GUARDED_BY(stateMu_) = false;  // disconnect() or close() began
  std::optional<Ending> ending_ GUARDED_BY(stateMu_);
  // The last move not yet seen, and when it was sent.
  std::optional<Player> pendingMove_ GUARDED_BY(stateMu_);
  std::chrono::steady_clock::time_point moveSentAt_ GUARDED_BY(stateMu_);
  std::optional<std::chrono::nanoseconds> moveRoundTrip_ GUARDED_BY(stateMu_);
  // Lines said and not yet seen back, oldest first.
  std::vector<std::string> pendingLines_ GUARDED_BY(stateMu_);
  std::thread::id receiverId_ GUARDED_BY(stateMu_);

  // The reading thread's own (one at a time, see readPayload).
  FrameReader reader_;
  std::vector<std::string> early_;  // snapshots that overtook the welcome

  std::thread receiver_;
};

}  // namespace fernwick::client
