// A client's TCP connection. Shared by its session (the only reader), the
// registry and a tick's copies (writers), and the flusher while it finishes a
// frame; the socket is closed only when the last holder lets go, so a handle
// never comes to refer to another socket. close() is safe from any thread and
// wakes a blocked reader, whose read then fails with kClosedConnection.
//
// Frames leave through one path, under the write lock: the first attempt never
// blocks; what the kernel cannot take at once becomes the connection's one
// unfinished frame, which the flusher completes before a deadline. While a
// frame is unfinished no other frame starts, so frames never interleave.
// After a write has failed, the stream is unusable and every later write
// fails with the same error.
//
// A read deadline (the handshake's) bounds all reads together, not each one:
// a peer that trickles bytes does not extend it.
//
// A connection carries its messages in one framing, fixed before its session
// starts: length-prefixed frames (the game port) or WebSocket messages (the
// web listener's /play, after the upgrade).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "common/status.h"
#include "server/net/connection_limit.h"
#include "server/net/host_port.h"
#include "server/net/pre_login_gate.h"

struct sockaddr_storage;

namespace fernwick {

class Connection;
class Flusher;

// Told of a frame that failed after the send that began it had returned
// (it missed its deadline, its write failed, the flusher stopped): on the
// flusher's thread, with no lock held, once per frame. tag is the sender's,
// as it gave it with the frame; closedIt: this failure closed the
// connection (it was open until then). The owner that gives it outlives the
// flusher's work.
class FrameFailures {
 public:
  virtual void frameFailed(int64_t tag, Connection& conn, const Status& error, bool closedIt) = 0;

 protected:
  ~FrameFailures() = default;
};

inline constexpr std::string_view kClosedConnection = "use of closed network connection";
inline constexpr std::string_view kReadTimedOut = "read: i/o timeout";

// How messages travel on a connection; the wire layer frames them.
enum class Framing : uint8_t {
  kLengthPrefixed,  // a four-byte length, then the message
  kWebSocket,       // one binary WebSocket message per message
};
inline constexpr size_t kFramings = 2;

// A peer's host and port, an IPv4 client on a dual-stack socket as plain
// IPv4; or why there is none.
Result<HostPort> hostPortOf(const sockaddr_storage& addr);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Takes ownership of a connected socket and asks it for its peer now.
  explicit Connection(int fd);
  // Takes ownership of a socket just accepted from peer (as accept gave it),
  // holding slot until the socket is closed, and preLogin until then or
  // until loggedIn(), whichever comes first.
  Connection(int fd, Result<HostPort> peer, ConnectionLimit::Slot slot = {},
             PreLoginGate::Place preLogin = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Marks the handle closed and shuts the socket down. Idempotent: true
  // for the one call that closed it.
  bool close();
  bool isClosed() const { return closed_.load(std::memory_order_acquire); }

  // The session has logged in: its place among the connections not logged
  // in is free for another. For the reading thread.
  void loggedIn() { preLogin_.release(); }

  // Blocking read of up to len bytes: how many came, 0 at the end of the
  // stream. Fails with kClosed (kClosedConnection) on a handle closed by
  // close(), with kTimedOut (kReadTimedOut) once the read deadline has
  // passed, with kIo and the system's text otherwise.
  Result<size_t> read(char* buf, size_t len);

  // Reads wait until deadline at the latest; clearReadDeadline() lifts it.
  // For the reading thread, or before it starts.
  void setReadDeadline(std::chrono::steady_clock::time_point deadline);
  void clearReadDeadline();
  // The deadline set last (time_point::max() when none).
  std::chrono::steady_clock::time_point readDeadline() const;
  // When this handle was made: for an accepted socket, the moment of accept.
  std::chrono::steady_clock::time_point madeAt() const { return madeAt_; }

  // How this connection's messages are framed. Set by the thread that will
  // read, before the session starts and before any writer holds the handle.
  Framing framing() const { return framing_.load(std::memory_order_acquire); }
  void setFraming(Framing framing) { framing_.store(framing, std::memory_order_release); }

  // For the reading thread: bytes that arrived ahead of their reader (after
  // an HTTP request's head, say), which the next reads return first.
  void unread(std::string bytes);

  // For the thread that serves a request before the connection is shared:
  // writes all of data, waiting for the socket as needed, until deadline
  // (kTimedOut) or closed.
  Status sendBefore(std::string_view data, std::chrono::steady_clock::time_point deadline) EXCLUDES(writeMu_);

  // After the last reply: no more writes (the peer sees the end of the
  // stream), and what the peer still sends is read and dropped, for up to
  // time or bytes. Closing a socket on unread bytes resets it, and a reset
  // can destroy the reply before the peer has read it. For the reading
  // thread.
  void lingerAfterLastWrite(std::chrono::steady_clock::duration time, size_t bytes);

  // The last frame of this connection: sent if the kernel takes it at once
  // and no frame is unfinished, else dropped; either way every later write
  // fails as on a closed connection. True when it went out whole.
  bool sendLast(std::string_view frame) EXCLUDES(writeMu_);

  // The peer, as captured when the handle was made (it may be gone by now),
  // or why it could not be.
  const Result<HostPort>& remoteAddress() const { return peer_; }
  int fd() const { return fd_; }

  enum class SendOutcome {
    kSent,    // all bytes went to the kernel
    kQueued,  // the rest is now the unfinished frame; failures hears if it cannot be finished in time
    kBusy,    // an earlier frame is unfinished; nothing was written
  };
  // Never blocks. Fails with the write's error: kClosed, kIo, or the error
  // of an earlier frame (kTimedOut for one that missed its deadline), since
  // after a failed write every later one fails alike. The frame is shared,
  // not copied, when it becomes the unfinished one; if that one fails later,
  // failures (when given) is told, with tag.
  Result<SendOutcome> trySend(std::shared_ptr<const std::string> frame, Flusher& flusher,
                              FrameFailures* failures, int64_t tag = 0) EXCLUDES(writeMu_);

  bool hasPendingFrame() EXCLUDES(writeMu_);

  // Sends a whole frame and waits until it is written or has failed (after
  // any unfinished frame ahead of it). For the session's own replies. last:
  // nothing may follow it (a WebSocket close), so every later write fails as
  // on a closed connection.
  Status sendAndWait(std::shared_ptr<const std::string> frame, Flusher& flusher, bool last = false)
      EXCLUDES(writeMu_);

  // Flusher side: writes more of the unfinished frame. True when nothing is
  // left to do (finished or failed); false to wait for writability again.
  bool continuePending() EXCLUDES(writeMu_);
  // Flusher side: the unfinished frame has failed (it missed its deadline, or
  // the flusher stops). The connection is closed, then the frame's failure
  // handler runs.
  void failPending(const Status& error) EXCLUDES(writeMu_);
  std::chrono::steady_clock::time_point pendingDeadline() EXCLUDES(writeMu_);

 private:
  // Names writeMu_ in its lock order.
  friend class Flusher;

  // kClosed for a closed handle, else the system call's error.
  Status ioFailure(const char* what, int errnum) const;
  // Waits until the socket has something to read, the handle is closed or
  // the deadline passes (kTimedOut).
  Status waitReadable(std::chrono::steady_clock::time_point deadline);
  // Writes what it can of data without blocking: the bytes written. Fails on
  // anything but a full send buffer.
  Result<size_t> sendSome(std::string_view data);
  // Who hears of an unfinished frame's failure.
  struct FailureReport {
    FrameFailures* to = nullptr;
    int64_t tag = 0;
    void operator()(Connection& conn, const Status& error, bool closedIt) const {
      if (to) to->frameFailed(tag, conn, error, closedIt);
    }
  };
  void failLocked(const Status& error, FailureReport& report) REQUIRES(writeMu_);
  // The first attempt at a frame, with nothing unfinished: kSent or kQueued
  // (the rest is now the unfinished frame), or the failure.
  Result<SendOutcome> sendLocked(std::shared_ptr<const std::string>& frame, FailureReport report)
      REQUIRES(writeMu_);
  void startPendingLocked(std::shared_ptr<const std::string> frame, size_t written, FailureReport report)
      REQUIRES(writeMu_);
  void finishPendingLocked() REQUIRES(writeMu_);

  const int fd_;                      // constant; closed in the destructor
  const ConnectionLimit::Slot slot_;  // given back after fd_ is closed
  PreLoginGate::Place preLogin_;      // the reading thread's; else given back after fd_ is closed
  const Result<HostPort> peer_;
  const std::chrono::steady_clock::time_point madeAt_;
  std::atomic<bool> closed_{false};
  // Steady-clock nanoseconds, kNoDeadline for none. Set by the accept thread
  // before the session starts, then the session's alone.
  static constexpr int64_t kNoDeadline = INT64_MAX;
  std::atomic<int64_t> readDeadline_{kNoDeadline};
  // Atomic: a stop asks every connection, whatever its session is doing.
  std::atomic<Framing> framing_{Framing::kLengthPrefixed};
  // The reading thread's alone: unread bytes, and how many of them are read.
  std::string unread_;
  size_t unreadAt_ = 0;

  // Held for one attempt at a frame, never across a wait for the socket; no
  // other lock is taken under it.
  Mutex writeMu_;
  CondVar writeDone_;                                                // an unfinished frame finished or failed
  std::shared_ptr<const std::string> pending_ GUARDED_BY(writeMu_);  // the unfinished frame
  size_t pendingOffset_ GUARDED_BY(writeMu_) = 0;                    // bytes of it already written
  bool hasPending_ GUARDED_BY(writeMu_) = false;
  std::chrono::steady_clock::time_point pendingDeadline_ GUARDED_BY(writeMu_);
  FailureReport pendingFailure_ GUARDED_BY(writeMu_);
  Status writeError_ GUARDED_BY(writeMu_);  // sticky once a write failed
};

}  // namespace fernwick
