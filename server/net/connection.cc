/*
 * Reading belongs to one thread and takes no lock, while writers meet under writeMu_, where every
 * attempt goes through sendSome and a failure stays behind in writeError_. A frame that sendSome
 * writes only in part is parked by startPendingLocked; the Flusher then drives it with
 * continuePending or failPending until finishPendingLocked wakes the waiters. close() sets closed_
 * and shuts the socket down but leaves the descriptor to the destructor, so other threads may
 * still be inside recv, send or poll on it.
 */
#include "server/net/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/sys_error.h"
#include "server/limits.h"
#include "server/net/flusher.h"

namespace fernwick {

namespace {

// A failure does not stop the constructor: it is kept in peer_, and remoteAddress() hands it out.
Result<HostPort> peerOf(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return sysError("getpeername", errno);
  return hostPortOf(addr);
}

}  // namespace

Result<HostPort> hostPortOf(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return HostPort{host, ntohs(v4->sin_port)};
  }
  if (addr.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    // An IPv4 client seen on the dual-stack socket is reported as IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      // In ::ffff:a.b.c.d the bytes 12 to 15 are the IPv4 address, already in network order, so
      // inet_ntop takes them as they stand.
      inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], host, sizeof host);
      return HostPort{host, ntohs(v6->sin6_port)};
    }
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    return HostPort{host, ntohs(v6->sin6_port)};
  }
  // A Unix-domain socket ends here too; its connection works without a peer address.
  return Status::error(StatusCode::kInvalidArgument, "unknown address family");
}

Connection::Connection(int fd) : Connection(fd, peerOf(fd)) {}

Connection::Connection(int fd, Result<HostPort> peer, ConnectionLimit::Slot slot,
                       PreLoginGate::Place preLogin)
    : fd_(fd),
      slot_(std::move(slot)),
      preLogin_(std::move(preLogin)),
      peer_(std::move(peer)),
      madeAt_(std::chrono::steady_clock::now()) {}

// The body runs before the members are destroyed, which is what gives slot_ and preLogin_ back
// only after the descriptor is closed.
Connection::~Connection() { ::close(fd_); }

bool Connection::close() {
  // The exchange lets one caller win. The flag must be set before the shutdown: a reader woken by
  // it then finds closed_ true and reports a closed handle, not the end of the stream.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return false;
  ::shutdown(fd_, SHUT_RDWR);
  return true;
}

namespace {

Status closedError() { return Status::error(StatusCode::kClosed, std::string(kClosedConnection)); }

}  // namespace

// After close() a write fails with an errno such as EPIPE, which is only a consequence; the flag
// is asked first, so the caller hears of the close.
Status Connection::ioFailure(const char* what, int errnum) const {
  return isClosed() ? closedError() : sysError(what, errnum);
}

// Drops what was already read, then puts bytes ahead of the rest: with "abcdef" held and 2 read,
// unread("XY") leaves "XYcdef".
void Connection::unread(std::string bytes) {
  unread_.erase(0, unreadAt_);
  unreadAt_ = 0;
  unread_.insert(0, bytes);
}

Result<size_t> Connection::read(char* buf, size_t len) {
  // Held bytes are returned without looking at the deadline. A closed handle skips them and fails
  // in the loop below.
  if (unreadAt_ < unread_.size() && len > 0 && !isClosed()) {
    size_t n = std::min(len, unread_.size() - unreadAt_);
    std::memcpy(buf, unread_.data() + unreadAt_, n);
    unreadAt_ += n;
    if (unreadAt_ == unread_.size()) {
      unread_ = std::string();
      unreadAt_ = 0;
    }
    return n;
  }
  for (;;) {
    if (isClosed()) return closedError();
    const int64_t deadline = readDeadline_.load(std::memory_order_relaxed);
    int flags = 0;
    if (deadline != kNoDeadline) {
      auto at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline));
      if (Status ready = waitReadable(at); !ready.ok()) return ready;
      flags = MSG_DONTWAIT;  // never past the deadline, whatever poll said
    }
    ssize_t n = ::recv(fd_, buf, len, flags);
    if (n >= 0) {
      // recv returns 0 both when the peer has finished and after our own shutdown; only closed_
      // tells them apart.
      if (n == 0 && isClosed()) return closedError();
      return static_cast<size_t>(n);
    }
    // With MSG_DONTWAIT, EAGAIN means that poll woke for nothing, so the loop waits again for the
    // time left. Without a deadline it is reported as an error.
    if (errno == EINTR || (flags != 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
    return ioFailure("read", errno);
  }
}

Status Connection::waitReadable(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return Status::error(StatusCode::kTimedOut, std::string(kReadTimedOut));
    }
    // Rounded up, so that a wake-up never comes just before the deadline.
    auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd readable{fd_, POLLIN, 0};
    // The cap keeps the value inside poll's int, about 24 days; a longer wait just goes round
    // again. A return of 0 is not yet a timeout, since the clock check at the top decides.
    int n = ::poll(&readable, 1, static_cast<int>(std::min<int64_t>(millis, INT32_MAX)));
    // A hang-up or socket error counts as ready as well; the recv that follows finds out which it
    // is.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return ioFailure("poll", errno);
  }
}

void Connection::setReadDeadline(std::chrono::steady_clock::time_point deadline) {
  int64_t nanos = std::chrono::nanoseconds(deadline.time_since_epoch()).count();
  readDeadline_.store(nanos, std::memory_order_relaxed);
}

void Connection::clearReadDeadline() { readDeadline_.store(kNoDeadline, std::memory_order_relaxed); }

std::chrono::steady_clock::time_point Connection::readDeadline() const {
  int64_t deadline = readDeadline_.load(std::memory_order_relaxed);
  if (deadline == kNoDeadline) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline));
}

// Stops at a full send buffer and returns the count so far, possibly 0. MSG_NOSIGNAL turns a write
// to a dead peer into EPIPE instead of a SIGPIPE that would end the process. Callers hold
// writeMu_, or two frames could mix.
Result<size_t> Connection::sendSome(std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return ioFailure("write", errno);
  }
  return sent;
}

Status Connection::sendBefore(std::string_view data, std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(writeMu_);
  for (;;) {
    if (isClosed() && writeError_.ok()) writeError_ = closedError();
    if (!writeError_.ok()) return writeError_;
    // Tried before the clock is looked at, so even a deadline already past gets one attempt.
    auto sent = sendSome(data);
    if (!sent.ok()) {
      writeError_ = sent.status();
      return writeError_;
    }
    data.remove_prefix(*sent);
    if (data.empty()) return {};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Part of data may be out already, so the timeout is kept in writeError_ and no later write
      // can follow the fragment.
      writeError_ = Status::error(StatusCode::kTimedOut, "write: i/o timeout");
      return writeError_;
    }
    lock.unlock();
    pollfd writable{fd_, POLLOUT, 0};
    int n = ::poll(&writable, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    // Saved before the lock is taken again, which could change errno.
    int errnum = errno;
    lock.lock();
    if (n < 0 && errnum != EINTR) {
      writeError_ = ioFailure("poll", errnum);
      return writeError_;
    }
  }
}

void Connection::lingerAfterLastWrite(std::chrono::steady_clock::duration time, size_t bytes) {
  ::shutdown(fd_, SHUT_WR);
  setReadDeadline(std::chrono::steady_clock::now() + time);
  char discard[4096];
  // The limit is checked between reads and may be overshot: with bytes = 10000, full reads stop at
  // 12288.
  for (size_t drained = 0; drained < bytes;) {
    auto n = read(discard, sizeof discard);
    if (!n.ok() || *n == 0) break;
    drained += *n;
  }
}

bool Connection::sendLast(std::string_view frame) {
  MutexLock lock(writeMu_);
  bool sent = false;
  if (writeError_.ok() && !hasPending_ && !isClosed()) {
    auto n = sendSome(frame);
    sent = n.ok() && *n == frame.size();
  }
  // A frame still unfinished is not cut off by this: continuePending does not look at writeError_,
  // so the flusher can complete it.
  if (writeError_.ok()) writeError_ = closedError();
  return sent;
}

void Connection::startPendingLocked(std::shared_ptr<const std::string> frame, size_t written,
                                    FailureReport report) {
  pending_ = std::move(frame);
  pendingOffset_ = written;
  hasPending_ = true;
  // Counted once from here; later partial writes do not extend it.
  pendingDeadline_ = std::chrono::steady_clock::now() + kWriteDeadline;
  pendingFailure_ = report;
}

void Connection::finishPendingLocked() {
  hasPending_ = false;
  pending_.reset();
  pendingOffset_ = 0;
  pendingFailure_ = {};
  // Several sendAndWait callers may be waiting; each checks hasPending_ again under the lock, so
  // one starts its frame and the others may wait on.
  writeDone_.notifyAll();
}

bool Connection::hasPendingFrame() {
  MutexLock lock(writeMu_);
  return hasPending_;
}

Result<Connection::SendOutcome> Connection::sendLocked(std::shared_ptr<const std::string>& frame,
                                                       FailureReport report) {
  if (isClosed() && writeError_.ok()) writeError_ = closedError();
  if (!writeError_.ok()) return writeError_;
  auto sent = sendSome(*frame);
  if (!sent.ok()) {
    writeError_ = sent.status();
    return writeError_;
  }
  if (*sent == frame->size()) return SendOutcome::kSent;
  // frame is moved from only here; after the other outcomes the caller's pointer is intact.
  startPendingLocked(std::move(frame), *sent, report);
  return SendOutcome::kQueued;
}

Result<Connection::SendOutcome> Connection::trySend(std::shared_ptr<const std::string> frame,
                                                    Flusher& flusher, FrameFailures* failures, int64_t tag) {
  Result<SendOutcome> outcome = SendOutcome::kBusy;
  {
    MutexLock lock(writeMu_);
    // Tested before writeError_, so a closed connection answers kBusy until the flusher has failed
    // its unfinished frame.
    if (hasPending_) return SendOutcome::kBusy;
    outcome = sendLocked(frame, FailureReport{failures, tag});
  }
  // Called after writeMu_ is released, because no other lock may be taken under it.
  if (outcome.ok() && *outcome == SendOutcome::kQueued) flusher.watch(shared_from_this());
  return outcome;
}

Status Connection::sendAndWait(std::shared_ptr<const std::string> frame, Flusher& flusher, bool last) {
  MutexLock lock(writeMu_);
  while (hasPending_) writeDone_.wait(lock);
  // The report is empty because the waiting caller gets the error as its return value.
  auto outcome = sendLocked(frame, FailureReport{});
  if (outcome.ok() && *outcome == SendOutcome::kQueued) {
    // Nothing else starts while the frame is unfinished, so the wait keeps
    // the last frame last.
    lock.unlock();
    flusher.watch(shared_from_this());
    lock.lock();
    while (hasPending_) writeDone_.wait(lock);
  }
  Status result = outcome.ok() ? writeError_ : outcome.status();
  // Set after result is taken, so the last frame itself can still report success.
  if (last && writeError_.ok()) writeError_ = closedError();
  return result;
}

void Connection::failLocked(const Status& error, FailureReport& report) {
  writeError_ = error;
  // Copied before finishPendingLocked clears pendingFailure_; otherwise nobody would be told.
  report = pendingFailure_;
  finishPendingLocked();
}

bool Connection::continuePending() {
  FailureReport report;
  Status error;
  {
    MutexLock lock(writeMu_);
    if (!hasPending_) return true;
    auto sent = isClosed() ? Result<size_t>(closedError())
                           : sendSome(std::string_view(*pending_).substr(pendingOffset_));
    if (sent.ok()) {
      pendingOffset_ += *sent;
      if (pendingOffset_ < pending_->size()) return false;
      finishPendingLocked();
      return true;
    }
    error = sent.status();
    failLocked(error, report);
  }
  const bool closedIt = close();
  // Runs without writeMu_, so the handler may call methods of this connection that take it.
  report(*this, error, closedIt);
  return true;
}

void Connection::failPending(const Status& error) {
  FailureReport report;
  {
    MutexLock lock(writeMu_);
    // A frame that finished or failed in the meantime is left alone, so its failure is not
    // reported twice.
    if (!hasPending_) return;
    failLocked(error, report);
  }
  const bool closedIt = close();
  report(*this, error, closedIt);
}

std::chrono::steady_clock::time_point Connection::pendingDeadline() {
  MutexLock lock(writeMu_);
  return hasPending_ ? pendingDeadline_ : std::chrono::steady_clock::time_point::max();
}

}  // namespace fernwick
