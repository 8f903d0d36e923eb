/*
 * Runs one player's connection to the game server over a blocking TCP socket: the login handshake,
 * the batches sent, the snapshots read and an orderly leave. A mode decides who reads:
 * authenticate during the handshake, then either a receiver thread feeding callbacks or the caller
 * polling with nextSnapshot. Outgoing batches go through send and writeFrame; incoming bytes go
 * through readPayload, readSnapshot and accept, which also ticks off moves and chat lines that
 * were sent and now show. stateMu_ guards the state shared between threads, writeMu_ keeps frames
 * whole on the wire, and the first ending recorded is the one everybody sees.
 */
#include "client/client.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "actions/actions.pb.h"
#include "client/tcp.h"
#include "common/sys_error.h"
#include "common/utf8.h"
#include "protocol/frame.h"

namespace fernwick::client {
namespace {

using actions::Action;
using actions::ActionBatch;
using actions::ServerMessage;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 64 * 1024;

// The server refuses a whole batch whose strings are not UTF-8 (isValidUtf8
// draws the line where its decoder does); better to say so here than to see
// the batch vanish.
Status notUtf8(std::string_view what) {
  return Status::error(StatusCode::kInvalidUtf8, fmt::format("the {} is not valid UTF-8", what));
}

// The kind of refusal is told mostly from the wording of the reply, so a text changed on the
// server falls through to kStore here.
StatusCode refusalCode(const ServerMessage& reply) {
  const std::string& text = reply.error_message();
  if (text == "invalid username or password") return StatusCode::kInvalidCredentials;
  if (text == "username already exists") return StatusCode::kUserExists;
  if (text.starts_with("registration limit reached") || text.starts_with("too many failed login attempts") ||
      text.starts_with("too many logins to this account")) {
    return StatusCode::kRateLimited;
  }
  // Only the two version refusals state the server's protocol version.
  if (reply.protocol_version() != 0) return StatusCode::kInvalidArgument;
  // The rules for new names: "username must not be empty", "... must be at
  // most 32 bytes long", "... must be valid UTF-8", "... must not contain
  // control characters".
  if (text.starts_with("username must ")) return StatusCode::kInvalidArgument;
  return StatusCode::kStore;
}

// A handshake reply, as opposed to a snapshot that overtook it.
bool isReply(const ServerMessage& message) {
  return message.auth_success() || !message.error_message().empty();
}

// Whole seconds print as seconds and the rest as milliseconds: 5000 gives "5 s", 1500 gives "1500
// ms".
std::string millisText(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? fmt::format("{} s", d.count() / 1000) : fmt::format("{} ms", d.count());
}

}  // namespace

std::string_view endReasonName(EndReason reason) {
  switch (reason) {
    case EndReason::kLeft: return "left";
    case EndReason::kRefused: return "refused";
    case EndReason::kServerClosed: return "server closed";
    case EndReason::kTruncated: return "truncated";
    case EndReason::kReadError: return "read error";
    case EndReason::kWriteError: return "write error";
    case EndReason::kTooLarge: return "frame too large";
    case EndReason::kMalformed: return "malformed message";
    case EndReason::kTimedOut: return "timed out";
  }
  return "unknown";
}

// The pointer leads into this snapshot's own players and is good only while that vector lives
// unchanged; null when the id is not there.
const Player* Snapshot::find(int32_t id) const {
  auto it = std::find_if(players.begin(), players.end(), [&](const Player& p) { return p.id == id; });
  return it == players.end() ? nullptr : &*it;
}

const Player* Snapshot::findByName(std::string_view name) const {
  auto it = std::find_if(players.begin(), players.end(), [&](const Player& p) { return p.name == name; });
  return it == players.end() ? nullptr : &*it;
}

Result<std::unique_ptr<Client>> Client::connect(const std::string& host, uint16_t port, Options options) {
  auto fd = connectTcp(host, port, options.connectTimeout, options.bindAddress);
  if (!fd.ok()) return fd.status();
  // A blocked send gives up after the write timeout (EAGAIN), so a server
  // that stopped reading cannot hold a sender for ever.
  timeval tv{};
  // The milliseconds are split for timeval: 2500 becomes 2 s and 500000 us. A timeout of 0 means
  // to the kernel that a send may block without limit.
  tv.tv_sec = static_cast<time_t>(options.writeTimeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(options.writeTimeout.count() % 1000 * 1000);
  setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return std::unique_ptr<Client>(new Client(*fd, std::move(options)));
}

// reader_ takes its limit from the member options_, since the parameter has been moved from;
// options_ must therefore be declared before reader_.
Client::Client(int fd, Options options) : fd_(fd), options_(std::move(options)), reader_(options_.maxFrame) {}

// The order matters: close() shuts the socket down, which wakes the receiver, the join waits until
// it no longer uses the members, and only then is the descriptor given back. A callback must not
// destroy the Client, as the receiver would be joining itself.
Client::~Client() {
  close();
  if (receiver_.joinable()) receiver_.join();
  ::close(fd_);
}

LoginResult Client::logIn(std::string_view username, std::string_view password) {
  return authenticate(Action::LOGIN, username, password);
}

LoginResult Client::registerAccount(std::string_view username, std::string_view password) {
  return authenticate(Action::REGISTER, username, password);
}

// Sends the login or registration as the first batch and reads frames until one is a reply. A
// string that is not UTF-8 is refused before anything is sent, so the caller may try again on the
// same connection; a refusal by the server or a timeout ends it.
LoginResult Client::authenticate(int type, std::string_view username, std::string_view password) {
  {
    MutexLock lock(stateMu_);
    if (mode_ != Mode::kHandshake || ending_) {
      return LoginResult::failure(Status::error(StatusCode::kInvalidArgument,
                                                "a Client logs in once; connect again for another login"));
    }
  }
  if (!isValidUtf8(username)) return LoginResult::failure(notUtf8("name"));
  if (!isValidUtf8(password)) return LoginResult::failure(notUtf8("password"));
  ActionBatch batch;
  batch.set_protocol_version(options_.protocolVersion);
  Action* first = batch.add_actions();
  first->set_type(static_cast<Action::ActionType>(type));
  first->set_username(std::string(username));
  first->set_password(std::string(password));
  if (auto sent = send(batch, true); !sent.ok()) return LoginResult::failure(sent);

  // One deadline covers the whole wait, so snapshots arriving before the reply do not prolong it.
  auto deadline = Clock::now() + options_.replyTimeout;
  for (;;) {
    auto payload = readPayload(deadline);
    if (!payload.ok()) {
      // readPayload leaves the connection open on a timeout, so the ending is recorded here. Its
      // other failures have already recorded theirs and only get a clearer message.
      if (payload.code() == StatusCode::kTimedOut) {
        return LoginResult::failure(end(
            EndReason::kTimedOut,
            fmt::format("the server did not answer the login within {}", millisText(options_.replyTimeout))));
      }
      return LoginResult::failure(
          Status::error(payload.code(), fmt::format("no answer to the login: {}", payload.message())));
    }
    ServerMessage message;
    if (!message.ParseFromString(*payload)) {
      return LoginResult::failure(
          end(EndReason::kMalformed, "the server sent a frame that is not a ServerMessage"));
    }
    if (!isReply(message)) {
      // Kept in order of arrival; readSnapshot hands these out before it reads the socket again.
      early_.push_back(std::move(payload).value());
      continue;
    }
    if (!message.auth_success()) {
      // The caller gets this status with its specific code; the one end() returns would say only
      // kClosed.
      Status refusal = Status::error(refusalCode(message), message.error_message());
      (void)end(EndReason::kRefused, "the server refused the login: " + message.error_message());
      return LoginResult::refusal(std::move(refusal));
    }
    Welcome welcome;
    welcome.playerID = message.player_id();
    welcome.serverProtocolVersion = message.protocol_version();
    // The player's own entry supplies name and position. If the reply lists no such entry, those
    // fields stay as Welcome starts them.
    for (const auto& p : message.players()) {
      if (p.player_id() != message.player_id()) continue;
      welcome.username = p.username();
      welcome.x = p.x();
      welcome.y = p.y();
    }
    // Leaving kHandshake is what lets send() accept ordinary batches, so the id they carry is set
    // under the same lock.
    MutexLock lock(stateMu_);
    playerID_ = welcome.playerID;
    mode_ = Mode::kIdle;
    return welcome;
  }
}

// Success means the frame was written, not that the server acted on it; applied() and
// waitUntilApplied() tell when it shows in a snapshot.
Status Client::move(int32_t x, int32_t y) {
  ActionBatch batch;
  Action* a = batch.add_actions();
  a->set_type(Action::MOVE);
  a->set_x(x);
  a->set_y(y);
  return send(batch, false);
}

Status Client::say(std::string_view text) {
  if (!isValidUtf8(text)) return notUtf8("chat line");
  ActionBatch batch;
  Action* a = batch.add_actions();
  a->set_type(Action::CHAT);
  a->set_chat_message(std::string(text));
  return send(batch, false);
}

// Stamps, checks, frames and writes one batch; first marks the handshake batch, which goes out
// before there is a player id. writeMu_ is held to the end so that frames from several threads do
// not mix. It is taken before stateMu_, and taking them the other way round could deadlock.
Status Client::send(ActionBatch& batch, bool first) {
  MutexLock write(writeMu_);
  {
    MutexLock lock(stateMu_);
    if (ending_) return endedStatus();
    if (!first && mode_ == Mode::kHandshake) {
      return Status::error(StatusCode::kInvalidArgument, "not logged in");
    }
    if (!first) batch.set_player_id(playerID_);
    if (!first && mark_ > 0) batch.set_last_seen_message_timestamp(mark_);
  }
  // Checked before anything is noted as pending, so a batch refused for its size leaves nothing
  // for waitUntilApplied to wait on.
  size_t size = batch.ByteSizeLong();
  if (size > kMaxClientFrame) {
    return Status::error(
        StatusCode::kTooLarge,
        fmt::format("the batch is {} bytes, over the server's limit of {}", size, kMaxClientFrame));
  }
  std::string frame;
  appendFrame(frame, batch);
  {
    // Noted before the frame goes: the snapshot that shows it may be read
    // on another thread before this one returns from the write.
    MutexLock lock(stateMu_);
    for (const Action& a : batch.actions()) {
      if (a.type() == Action::MOVE) {
        // Only the latest move is tracked: after moves to (1,1) and (2,2), a snapshot must show
        // (2,2) to count, and the round trip runs from the second.
        pendingMove_ = Player{playerID_, {}, a.x(), a.y()};
        moveSentAt_ = Clock::now();
      } else if (a.type() == Action::CHAT) {
        pendingLines_.push_back(a.chat_message());
      }
    }
  }
  return writeFrame(frame);
}

// Called with writeMu_ held. send may take only part of the frame, so the loop goes on from at.
// Every failure ends the connection, because a frame cut short would leave the server reading the
// next one from the wrong place.
Status Client::writeFrame(const std::string& frame) {
  size_t at = 0;
  while (at < frame.size()) {
    ssize_t n = ::send(fd_, frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
    if (n >= 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // The timeout applies to each send call, so a server that reads slowly but steadily can take
    // longer than writeTimeout over one frame.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return end(EndReason::kTimedOut,
                 fmt::format("the server did not take a frame within {}", millisText(options_.writeTimeout)));
    }
    // Saved at once, since taking the lock may change errno.
    int err = errno;
    bool leaving;
    {
      MutexLock lock(stateMu_);
      leaving = leaving_;
    }
    if (leaving) return end(EndReason::kLeft, "this client closed the connection");
    return end(EndReason::kWriteError, sysError("sending to the server", err).message());
  }
  return {};
}

// Leaves in order: DISCONNECT, then the end of our stream, then a wait of up to replyTimeout for
// the server to close. Already ended counts as success, and before a login the connection is
// simply closed.
Status Client::disconnect() {
  bool receiving, onReceiver;
  {
    MutexLock lock(stateMu_);
    if (ending_) return {};
    if (mode_ == Mode::kHandshake) {
      // close() takes stateMu_ itself, so it must be released first.
      lock.unlock();
      close();
      return {};
    }
    // Set before the DISCONNECT goes, so the server's answering close is recorded as kLeft and not
    // as kServerClosed.
    leaving_ = true;
    receiving = mode_ == Mode::kReceiving;
    // Within a snapshot callback this is the receiver's own thread, and waiting below for the
    // ending would be waiting for itself.
    onReceiver = receiving && std::this_thread::get_id() == receiverId_;
  }
  ActionBatch batch;
  batch.add_actions()->set_type(Action::DISCONNECT);
  Status sent = send(batch, false);
  // Our end of the stream follows the DISCONNECT, so the server reads it
  // before it sees the connection end; its close then ends ours.
  ::shutdown(fd_, SHUT_WR);
  if (onReceiver) return sent;  // the receiver sees the close when the callback returns
  auto deadline = Clock::now() + options_.replyTimeout;
  bool ended;
  if (receiving) {
    MutexLock lock(stateMu_);
    // changed_ is also notified for every snapshot, so each wake-up has to look at ending_ again.
    while (!ending_) {
      if (!changed_.waitUntil(lock, deadline)) break;
    }
    ended = ending_.has_value();
  } else {
    // Nobody else reads: what the server still sends is passed over until
    // its end of the stream.
    Result<std::string> read = std::string();
    while ((read = readPayload(deadline)).ok()) {
    }
    // Any failure but a timeout means the stream is over.
    ended = read.code() != StatusCode::kTimedOut;
  }
  close();
  if (!sent.ok()) return sent;
  // The server closes once it has read the DISCONNECT; without that close
  // the caller cannot know the leave was taken (nor the position saved).
  if (!ended) {
    return Status::error(
        StatusCode::kTimedOut,
        fmt::format("the server did not close the connection within {}", millisText(options_.replyTimeout)));
  }
  return sent;
}

// Drops the connection without a DISCONNECT and without waiting. It may be called repeatedly, as
// an ending already recorded stays.
void Client::close() {
  {
    MutexLock lock(stateMu_);
    leaving_ = true;
  }
  (void)end(EndReason::kLeft, "this client closed the connection");
}

// Records why the connection ended and shuts the socket down. The first caller wins: if a failed
// write was recorded, a reader that then meets the end of the stream gets the write error's text
// back. Must be called without stateMu_, which it takes itself.
Status Client::end(EndReason reason, std::string text) {
  {
    MutexLock lock(stateMu_);
    if (!ending_) {
      ending_ = Ending{reason, std::move(text)};
      changed_.notifyAll();
    }
  }
  // Wakes a reader blocked in poll; the descriptor stays open until the
  // destructor, so nothing can come to refer to another socket.
  ::shutdown(fd_, SHUT_RDWR);
  MutexLock lock(stateMu_);
  return endedStatus();
}

// Needs stateMu_ held and ending_ set. The code is kClosed whatever the reason, which ending()
// gives.
Status Client::endedStatus() const { return Status::error(StatusCode::kClosed, ending_->text); }

// Returns the next whole frame's payload. reader_ has no lock, so only one thread may read at a
// time, which the modes arrange. A timeout leaves the connection and any partial frame in place
// for a later call; other failures go through end().
Result<std::string> Client::readPayload(Clock::time_point deadline) {
  std::string payload;
  char buf[kReadChunk];
  for (;;) {
    // Asked before polling, because one recv can bring several frames and poll would not report
    // those already buffered.
    auto got = reader_.next(payload);
    if (!got.ok()) return end(EndReason::kTooLarge, got.message());
    if (*got) return payload;
    int wait = -1;
    if (deadline != Clock::time_point::max()) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on a wait of 0. The cap keeps
      // the value within int; a longer deadline just goes round the loop again.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Status::error(StatusCode::kTimedOut, "nothing arrived in time");
      wait = static_cast<int>(std::min<int64_t>(left, 1'000'000));
    }
    pollfd p{fd_, POLLIN, 0};
    int rc = poll(&p, 1, wait);
    if (rc == 0) continue;
    if (rc < 0) {
      if (errno == EINTR) continue;
      return end(EndReason::kReadError, sysError("poll", errno).message());
    }
    // poll also returns on a hang-up or socket error, and recv then tells which it was.
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      reader_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    int err = n < 0 ? errno : 0;
    bool leaving;
    {
      MutexLock lock(stateMu_);
      leaving = leaving_;
    }
    // Looked at first, because our own shutdown also shows up here as an end of stream.
    if (leaving) return end(EndReason::kLeft, "this client closed the connection");
    if (err != 0) return end(EndReason::kReadError, sysError("reading from the server", err).message());
    if (reader_.midFrame()) return end(EndReason::kTruncated, "the connection ended inside a frame");
    return end(EndReason::kServerClosed, "the server closed the connection");
  }
}

Result<Snapshot> Client::readSnapshot(Clock::time_point deadline) {
  for (;;) {
    std::string payload;
    if (!early_.empty()) {
      payload = std::move(early_.front());
      early_.erase(early_.begin());
    } else {
      auto read = readPayload(deadline);
      if (!read.ok()) return read.status();
      payload = std::move(read).value();
    }
    ServerMessage message;
    if (!message.ParseFromString(payload)) {
      return end(EndReason::kMalformed, "the server sent a frame that is not a ServerMessage");
    }
    if (isReply(message)) continue;  // no reply comes after the welcome; nothing to show
    return accept(message);
  }
}

// Turns a message into a Snapshot, passes on only chat lines not seen before, and clears what was
// sent and now shows.
Snapshot Client::accept(const ServerMessage& message) {
  Snapshot snap;
  snap.tick = message.current_tick();
  snap.players.reserve(static_cast<size_t>(message.players_size()));
  for (const auto& p : message.players()) snap.players.push_back({p.player_id(), p.username(), p.x(), p.y()});
  MutexLock lock(stateMu_);
  for (const auto& c : message.chat_messages()) {
    if (c.timestamp() <= mark_) continue;  // sent again after a batch crossed a snapshot
    mark_ = c.timestamp();
    snap.chat.push_back({c.player_id(), c.username(), c.content(), c.timestamp()});
    if (c.player_id() == playerID_) {
      // One pending entry goes per line shown, so the same text said twice stays pending until it
      // has shown twice.
      auto said = std::find(pendingLines_.begin(), pendingLines_.end(), c.content());
      if (said != pendingLines_.end()) pendingLines_.erase(said);
    }
  }
  if (pendingMove_) {
    const Player* self = snap.find(playerID_);
    if (self && self->x == pendingMove_->x && self->y == pendingMove_->y) {
      moveRoundTrip_ = Clock::now() - moveSentAt_;
      pendingMove_.reset();
    }
  }
  changed_.notifyAll();
  return snap;
}

// Possible only from kIdle: once nextSnapshot has been used, the caller stays the reader.
Status Client::startReceiving(SnapshotHandler onSnapshot, EndHandler onEnd) {
  MutexLock lock(stateMu_);
  if (mode_ != Mode::kIdle) {
    return Status::error(StatusCode::kInvalidArgument,
                         mode_ == Mode::kHandshake ? "not logged in" : "snapshots are already being taken");
  }
  mode_ = Mode::kReceiving;
  // Started with stateMu_ held: accept() needs that lock before the first callback, so receiverId_
  // is set by the time a callback can call disconnect().
  receiver_ = std::thread(&Client::receiveLoop, this, std::move(onSnapshot), std::move(onEnd));
  receiverId_ = receiver_.get_id();
  return {};
}

void Client::receiveLoop(SnapshotHandler onSnapshot, EndHandler onEnd) {
  for (;;) {
    auto snap = readSnapshot(Clock::time_point::max());
    if (!snap.ok()) break;
    // Runs without a lock held, so the callback may itself call move, say or disconnect.
    if (onSnapshot) onSnapshot(*snap);
  }
  std::optional<Ending> ending;
  {
    MutexLock lock(stateMu_);
    ending = ending_;
  }
  if (onEnd && ending) onEnd(*ending);
}

// Takes one snapshot on the caller's thread; running out of time leaves the connection usable for
// another call.
Result<Snapshot> Client::nextSnapshot(std::chrono::milliseconds timeout) {
  {
    MutexLock lock(stateMu_);
    if (mode_ == Mode::kHandshake) return Status::error(StatusCode::kInvalidArgument, "not logged in");
    if (mode_ == Mode::kReceiving) {
      return Status::error(StatusCode::kInvalidArgument, "snapshots go to the receiver thread's callback");
    }
    mode_ = Mode::kPolling;
    // Snapshots kept from the handshake are still handed out after the connection has ended.
    if (ending_ && early_.empty()) return endedStatus();
  }
  auto snap = readSnapshot(Clock::now() + timeout);
  if (!snap.ok() && snap.code() == StatusCode::kTimedOut) {
    return Status::error(StatusCode::kTimedOut, fmt::format("no snapshot within {}", millisText(timeout)));
  }
  return snap;
}

bool Client::appliedLocked() const { return !pendingMove_ && pendingLines_.empty(); }

bool Client::applied() const {
  MutexLock lock(stateMu_);
  return appliedLocked();
}

// Needs the receiver thread, as nobody else would read the snapshots that clear the pending
// entries. Not for use inside its callback, where it would hold up that very thread until the
// timeout.
Status Client::waitUntilApplied(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  MutexLock lock(stateMu_);
  if (mode_ != Mode::kReceiving) {
    return Status::error(StatusCode::kInvalidArgument, "without a receiver thread, poll until applied()");
  }
  while (!appliedLocked() && !ending_) {
    if (!changed_.waitUntil(lock, deadline)) break;
  }
  // Tested before the ending, so a connection that ended after everything had shown still counts
  // as success.
  if (appliedLocked()) return {};
  if (ending_) return endedStatus();
  return Status::error(StatusCode::kTimedOut,
                       fmt::format("what was sent did not show within {}", millisText(timeout)));
}

int32_t Client::playerID() const {
  MutexLock lock(stateMu_);
  return playerID_;
}

int64_t Client::readMark() const {
  MutexLock lock(stateMu_);
  return mark_;
}

// Empty until a move has shown; the time runs from just before the frame was written to the
// handling of the snapshot with that position.
std::optional<std::chrono::nanoseconds> Client::lastMoveRoundTrip() const {
  MutexLock lock(stateMu_);
  return moveRoundTrip_;
}

std::optional<Ending> Client::ending() const {
  MutexLock lock(stateMu_);
  return ending_;
}

}  // namespace fernwick::client
