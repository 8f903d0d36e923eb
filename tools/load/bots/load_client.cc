/*
 * Simulates many players against the game server over TCP or WebSocket and measures handshake
 * times, snapshot gaps, tick spreads and how long a move takes to become visible. runLoad() deals
 * the bots out to Worker threads, which run epoll loops over nonblocking sockets, while the
 * calling thread leads them through the phases in coordinate(). While they run, the two sides
 * share just the atomics in Control. A bot connects, registers or logs in, moves once per tick,
 * keeps reading through a drain period and then disconnects. Workers collect figures without
 * locks, so mergeWorkers() may run only after the threads have been joined.
 */
#include "tools/load/bots/load_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "actions/actions.pb.h"
#include "common/sys_error.h"
#include "protocol/constants.h"
#include "protocol/frame.h"
#include "tools/load/wire/message_stream.h"

namespace fernwick::bench {
namespace {

// Moves still waiting to show up, per bot; older ones have been overtaken.
constexpr uint32_t kMoveRing = 16;
// After the moving phase, bots keep reading this long so the last moves can
// become visible.
constexpr int64_t kDrainNs = 800'000'000;
// Bots wait this long for the server to close after their DISCONNECT.
constexpr int64_t kLeaveNs = 5'000'000'000;
// Upper bound for one recvmsg and the size of a worker's read buffer; a longer frame is taken in
// several reads.
constexpr size_t kReadChunk = 256 * 1024;
// With 16 reads of at most 256 KiB, one event can bring in 4 MiB before the thread's other bots
// get a turn. Epoll is level-triggered here, so whatever stays in the socket is reported again.
constexpr int kReadsPerEvent = 16;

// Arrival times are wall-clock nanoseconds, the clock of the kernel's receive
// stamps; within one run only their differences matter.
int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::string errnoText(const char* what, int err) { return std::string(what) + ": " + sysErrorText(err); }

// Shared between the coordinator and the workers.
struct Control {
  // Set by runLoad() before the threads start; a worker that saw the initial 0 would take the
  // deadline as passed and fail its bots.
  std::atomic<int64_t> handshakeDeadline{0};
  std::atomic<int64_t> runStart{0};  // 0 until every handshake is resolved
  std::atomic<int64_t> runEnd{0};
  std::atomic<int64_t> drainEnd{0};
  // Progress counters, read once a second.
  std::atomic<int> resolved{0}, online{0}, failed{0}, dropped{0};
  std::atomic<int64_t> bytes{0}, frames{0}, movesSeen{0};
  // A running minimum and a running maximum: both initial values lose against the first real time
  // stored.
  std::atomic<int64_t> firstConnect{INT64_MAX}, lastReply{0};
};

// First and last arrival of one tick number over a group of bots, and how many snapshots carried
// it. The initial extremes let min and max take the first arrival as it is, so a fresh entry needs
// no special case.
struct TickAgg {
  int64_t first = INT64_MAX, last = 0;
  int64_t count = 0;
};
using TickMap = std::unordered_map<int64_t, TickAgg>;

// Index into the two-element arrays that keep the transports' figures apart.
size_t slot(Transport t) { return t == Transport::kTcp ? 0 : 1; }

// A bot goes through these in order, but jumps to kDone when its handshake fails or its connection
// is lost. Whether the socket is open is told by fd, not by the state, because closeBot() leaves
// the state alone.
enum class BotState { kWaiting, kConnecting, kHandshaking, kOnline, kLeaving, kDone };

struct Bot {
  int index = 0;         // global: name, source address, x of every move
  int64_t offsetNs = 0;  // when in each tick it moves
  int fd = -1;
  BotState state = BotState::kWaiting;
  // Whether updateInterest() last asked epoll for EPOLLOUT. It is still false during the connect,
  // although startConnect() registers the socket for EPOLLOUT.
  bool wantWrite = false;
  int64_t handshakeStart = 0;  // the connect; on WebSocket the upgrade is part of the handshake
  int32_t playerID = 0;
  bool welcomed = false;
  MessageStream stream;
  std::string out;  // bytes not yet taken by the kernel
  // Highest chat timestamp received so far; moves and chats report it back as the last message
  // seen.
  int64_t newestChat = 0;
  // Snapshots inside the moving phase.
  int64_t lastTick = 0, lastArrival = 0, snapshots = 0;
  // Moves: y = yBase + seq, seq counting from 1.
  uint32_t moveSeq = 0, visibleSeq = 0;
  // Move seq is kept in slot seq % kMoveRing, so move 17 overwrites move 1.
  std::array<int64_t, kMoveRing> moveSent{};
};

// Owns a share of the bots and drives them from one thread, which is why bots, results and tick
// maps need no locks. Add the bots before run() starts, and read result() and ticks() after its
// thread has been joined.
class Worker {
 public:
  Worker(const LoadConfig& config, Control& control, int inflightLimit, int32_t yBase)
      : config_(config), control_(control), inflightLimit_(inflightLimit), yBase_(yBase) {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    scratch_.resize(kReadChunk);
  }
  ~Worker() {
    for (auto& b : bots_) closeBot(b);
    if (epfd_ >= 0) close(epfd_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Bots must be added with ascending offsets, because sendDue() stops at the first one that isn't
  // due yet. Epoll events name a bot by its position in bots_, so the vector must keep its order
  // once run() has started.
  void addBot(int index, int64_t offsetNs, Transport transport) {
    bots_.emplace_back();
    bots_.back().index = index;
    bots_.back().offsetNs = offsetNs;
    bots_.back().stream = MessageStream(transport);
  }

  void run();
  // The figures of this thread's bots of one transport.
  LoadResult& result(Transport t) { return results_[slot(t)]; }
  const TickMap& ticks(Transport t) const { return ticks_[slot(t)]; }

 private:
  void startHandshakes();
  void failPending();
  void startConnect(Bot& b);
  void onConnected(Bot& b);
  void sendHello(Bot& b);
  void onReadable(Bot& b);
  // When a read's bytes arrived: the kernel's receive stamp when it has a
  // believable one, else now.
  int64_t arrivalOf(Bot& b, msghdr& msg);
  void onFrame(Bot& b, const FrameSummary& f, int64_t arrival);
  void recordSnapshot(Bot& b, const FrameSummary& f, int64_t arrival);
  void sendDue(int64_t now);
  void sendMove(Bot& b, int64_t now);
  void sendChat(Bot& b, uint32_t tick);
  void queue(Bot& b, const actions::ActionBatch& batch);
  void flush(Bot& b);
  void updateInterest(Bot& b);
  void fail(Bot& b, const std::string& why);  // before the welcome
  void lost(Bot& b, const std::string& why);  // after the welcome
  void leaveAll();
  void closeBot(Bot& b);
  void resolveHandshake(bool started, int64_t now);
  LoadResult& res(const Bot& b) { return results_[slot(b.stream.transport())]; }

  const LoadConfig& config_;
  Control& control_;
  const int inflightLimit_;
  // At most 19999 * 100000 = 1,999,900,000, which leaves room in an int32 for the sequence number
  // added to it. Runs started one second apart lie 100,000 positions apart.
  const int32_t yBase_;
  int epfd_ = -1;
  std::vector<Bot> bots_;
  // First bot whose connect hasn't been started; failPending() moves it to the end so that no more
  // are.
  size_t nextToStart_ = 0;
  int inflight_ = 0;
  // The moving schedule: tick k of the phase, next bot to move in it.
  int64_t moveTick_ = 0;
  size_t moveNext_ = 0;
  std::vector<char> scratch_;
  std::array<TickMap, 2> ticks_;
  std::array<LoadResult, 2> results_;
};

// Each pass starts or times out handshakes, sends the moves that are due and then waits in epoll
// for at most 20 ms, so phase changes by the coordinator are noticed without a wake-up. After the
// drain the bots leave, and the loop ends when their sockets are closed or kLeaveNs has passed.
void Worker::run() {
  std::array<epoll_event, 256> events{};
  bool leaving = false;
  int64_t leaveDeadline = 0;
  while (true) {
    int64_t now = nowNs();
    if (nextToStart_ < bots_.size() || inflight_ > 0) {
      if (now > control_.handshakeDeadline.load(std::memory_order_relaxed)) {
        failPending();
      } else {
        startHandshakes();
      }
    }
    // Pairs with the release store in coordinate(): once runStart is seen as nonzero, runEnd and
    // drainEnd are set too and can be read relaxed below.
    int64_t runStart = control_.runStart.load(std::memory_order_acquire);
    int64_t timeoutNs = 20'000'000;
    if (runStart != 0 && !leaving) {
      int64_t drainEnd = control_.drainEnd.load(std::memory_order_relaxed);
      if (now >= drainEnd) {
        leaving = true;
        leaveDeadline = now + kLeaveNs;
        leaveAll();
      } else if (now >= runStart) {
        sendDue(now);
      }
      int64_t runEnd = control_.runEnd.load(std::memory_order_relaxed);
      if (!bots_.empty() && now < runEnd) {
        // Shortens the wait to the due time of the next move. The clock is read again because
        // sendDue() has taken time since `now`; an overdue move gives 0, and epoll is polled
        // without waiting.
        int64_t due = runStart + moveTick_ * kNanosPerTick + bots_[moveNext_].offsetNs;
        timeoutNs = std::clamp<int64_t>(due - nowNs(), 0, timeoutNs);
      }
    }
    if (leaving) {
      bool anyLeft = std::any_of(bots_.begin(), bots_.end(), [](const Bot& b) { return b.fd >= 0; });
      if (!anyLeft || now >= leaveDeadline) break;
    }
    // Rounded up to whole milliseconds: a move due in 0.3 ms waits 1 ms. Rounding down would give
    // 0 and spin until the move is due.
    int timeoutMs = static_cast<int>((timeoutNs + 999'999) / 1'000'000);
    int n = epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), timeoutMs);
    for (int i = 0; i < n; ++i) {
      Bot& b = bots_[events[i].data.u64];
      if (b.fd < 0) continue;
      uint32_t ev = events[i].events;
      // While connecting, an event means the attempt has ended, well or badly, and onConnected()
      // finds out which. Data that is already there is reported again by the next epoll_wait.
      if (b.state == BotState::kConnecting) {
        onConnected(b);
        continue;
      }
      if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) onReadable(b);
      // onReadable() may just have closed this bot.
      if (b.fd >= 0 && (ev & EPOLLOUT)) flush(b);
    }
  }
  for (auto& b : bots_) {
    closeBot(b);
    // Bots that were welcomed and dropped later count here as well. Without a moving phase no
    // snapshots are expected, so nothing is counted.
    if (b.welcomed && b.snapshots == 0 && config_.seconds > 0) ++res(b).botsWithoutSnapshot;
  }
}

// Fills the free handshake slots in bot order. A connect that fails at once gives its slot back
// through fail(), so the loop goes straight on to the next bot.
void Worker::startHandshakes() {
  while (inflight_ < inflightLimit_ && nextToStart_ < bots_.size()) {
    startConnect(bots_[nextToStart_++]);
  }
}

void Worker::failPending() {
  for (auto& b : bots_) {
    if (b.state == BotState::kWaiting) {
      // Waiting bots haven't been through startConnect(), which counts the attempt for the others.
      ++res(b).attempted;
      fail(b, "handshake timed out before connecting");
    } else if (b.state == BotState::kConnecting || b.state == BotState::kHandshaking) {
      fail(b, "handshake timed out");
    }
  }
  // Together with inflight_ back at 0, this keeps run() from coming here again.
  nextToStart_ = bots_.size();
}

void Worker::startConnect(Bot& b) {
  ++res(b).attempted;
  ++inflight_;
  b.state = BotState::kConnecting;
  b.handshakeStart = nowNs();
  // Atomic minimum over the workers: a failed exchange reloads `seen`, and the loop ends as soon
  // as another thread has stored an earlier time.
  int64_t seen = control_.firstConnect.load(std::memory_order_relaxed);
  while (b.handshakeStart < seen &&
         !control_.firstConnect.compare_exchange_weak(seen, b.handshakeStart, std::memory_order_relaxed)) {
  }
  b.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (b.fd < 0) {
    fail(b, errnoText("socket", errno));
    return;
  }
  int one = 1;
  // Moves are small messages; with Nagle's algorithm they could be held back until earlier data is
  // acknowledged, which would distort the measured delays.
  setsockopt(b.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (config_.kernelTimestamps) setsockopt(b.fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  // Has to be set before connect(), since the TCP window scale is settled in the connection's
  // handshake.
  if (config_.receiveBuffer > 0) {
    setsockopt(b.fd, SOL_SOCKET, SO_RCVBUF, &config_.receiveBuffer, sizeof config_.receiveBuffer);
  }
  if (config_.bindSource) {
    // One source address per bot: the server limits registrations per address.
    setsockopt(b.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    // The last byte runs from 1 to 250 and the third counts groups of 250: index 523 gives 2 and
    // 24. Addresses are distinct for indices below 64000, where the third byte is used up.
    src.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | (static_cast<uint32_t>(b.index / 250) << 8) |
                                static_cast<uint32_t>(b.index % 250 + 1));
    if (bind(b.fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      fail(b, errnoText("bind", errno));
      return;
    }
  }
  const bool tcp = b.stream.transport() == Transport::kTcp;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(tcp ? config_.port : config_.webPort);
  // Takes numeric IPv4 addresses; host names aren't looked up.
  inet_pton(AF_INET, (tcp ? config_.host : config_.webHost).c_str(), &dst.sin_addr);
  // EINPROGRESS is the normal answer of a nonblocking connect. An immediate success takes the same
  // path, because the socket is then writable and epoll reports it at once.
  if (connect(b.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS) {
    fail(b, errnoText("connect", errno));
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLOUT;
  ev.data.u64 = static_cast<uint64_t>(&b - bots_.data());
  epoll_ctl(epfd_, EPOLL_CTL_ADD, b.fd, &ev);
}

// Collects the result of the nonblocking connect from SO_ERROR and opens the stream. If the stream
// is ready straight away the login goes out here, otherwise onReadable() sends it once the upgrade
// is complete.
void Worker::onConnected(Bot& b) {
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(b.fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    fail(b, errnoText("connect", err));
    return;
  }
  b.state = BotState::kHandshaking;
  b.stream.open(b.out, config_.webHost + ":" + std::to_string(config_.webPort));
  if (b.stream.ready()) {
    sendHello(b);
  } else {
    flush(b);  // the upgrade request; the login follows its 101
  }
}

void Worker::sendHello(Bot& b) {
  // Name and password follow from the prefix and the index, so a login run with the same prefix
  // and indices can use the accounts that a registering run created.
  std::string name = config_.prefix + std::to_string(b.index);
  actions::ActionBatch hello;
  hello.set_protocol_version(kProtocolVersion);
  auto* a = hello.add_actions();
  a->set_type(config_.login ? actions::Action::LOGIN : actions::Action::REGISTER);
  a->set_username(name);
  a->set_password("pw-" + name);
  queue(b, hello);
}

int64_t Worker::arrivalOf(Bot& b, msghdr& msg) {
  // Stays 0 when the read carries no stamp, which then selects the current time below.
  int64_t arrival = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      arrival = int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
    }
  }
  int64_t now = nowNs();
  // A stamp from the future or from long ago would be another clock.
  if (arrival > 0 && arrival <= now && now - arrival < 1'000'000'000) {
    // One accepted stamp sets the flag for this transport, even if other reads fell back to the
    // current time.
    res(b).kernelClock = true;
    return arrival;
  }
  return now;
}

// Reads until the socket is empty, the read limit is reached or the bot is closed. What an error
// or end of stream means depends on the state: a failed handshake before the welcome, a drop while
// online, and the expected end while leaving.
void Worker::onReadable(Bot& b) {
  for (int reads = 0; reads < kReadsPerEvent && b.fd >= 0; ++reads) {
    // Stop each read at a frame boundary, so that the receive stamp is the
    // arrival of this frame's last bytes and not of a later frame's.
    size_t want = std::min(scratch_.size(), b.stream.bytesToBoundary());
    iovec iov{scratch_.data(), want};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(b.fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      // Nothing more to read for now, or interrupted; epoll reports the socket again if data is
      // left.
      if (errno == EAGAIN || errno == EINTR) return;
      if (b.state == BotState::kLeaving) {
        closeBot(b);
      } else if (b.state == BotState::kOnline) {
        lost(b, errnoText("read", errno));
      } else {
        fail(b, errnoText("read", errno));
      }
      return;
    }
    if (n == 0) {
      if (b.state == BotState::kLeaving) {
        b.state = BotState::kDone;
        closeBot(b);
      } else if (b.state == BotState::kOnline) {
        lost(b, "closed by server");
      } else {
        fail(b, "closed by server before a reply");
      }
      return;
    }
    const int64_t arrival = arrivalOf(b, msg);
    control_.bytes.fetch_add(n, std::memory_order_relaxed);
    // Compared with the state after feed(), this catches the one read that completes the WebSocket
    // upgrade, so the login is sent once.
    const bool wasReady = b.stream.ready();
    bool ok = b.stream.feed(reinterpret_cast<const uint8_t*>(scratch_.data()), static_cast<size_t>(n), b.out,
                            [&](const FrameSummary& f) { onFrame(b, f, arrival); });
    // onFrame() may have failed the bot, which is then already counted and closed.
    if (b.fd < 0) return;
    if (!ok) {
      if (b.state == BotState::kOnline) {
        lost(b, b.stream.error());
      } else if (b.state == BotState::kLeaving) {
        closeBot(b);
      } else {
        fail(b, b.stream.error());
      }
      return;
    }
    if (!wasReady && b.stream.ready()) sendHello(b);
    if (!b.out.empty()) flush(b);  // a pong, or the answer to a close
    if (b.fd >= 0 && b.stream.closeReceived()) {
      std::string why = "WebSocket close " + std::to_string(b.stream.closeCode());
      if (b.state == BotState::kLeaving) {
        b.state = BotState::kDone;
        closeBot(b);
      } else if (b.state == BotState::kOnline) {
        lost(b, "closed by server (" + why + ")");
      } else {
        fail(b, "closed by server before a reply (" + why + ")");
      }
      return;
    }
  }
}

void Worker::onFrame(Bot& b, const FrameSummary& f, int64_t arrival) {
  control_.frames.fetch_add(1, std::memory_order_relaxed);
  // An earlier frame from the same feed() may have closed the bot.
  if (b.fd < 0) return;
  if (b.state == BotState::kHandshaking) {
    if (f.authSuccess) {
      b.state = BotState::kOnline;
      b.welcomed = true;
      b.playerID = f.playerID;
      // From here on, frame summaries can report this player's own position, which
      // recordSnapshot() needs to recognise its moves.
      b.stream.watch(f.playerID);
      res(b).handshakeLatencyNs.push_back(arrival - b.handshakeStart);
      ++res(b).online;
      control_.online.fetch_add(1, std::memory_order_relaxed);
      resolveHandshake(true, arrival);
    } else if (!f.errorMessage.empty()) {
      fail(b, f.errorMessage);
    }
    // Anything else is a snapshot that overtook the welcome.
    return;
  }
  if (b.state == BotState::kOnline || b.state == BotState::kLeaving) recordSnapshot(b, f, arrival);
}

void Worker::recordSnapshot(Bot& b, const FrameSummary& f, int64_t arrival) {
  LoadResult& r = res(b);
  // Done before the phase check, so that the first move already reports chat received while
  // settling.
  if (f.chatLines > 0 && f.newestChatTimestamp > b.newestChat) b.newestChat = f.newestChatTimestamp;
  int64_t runStart = control_.runStart.load(std::memory_order_relaxed);
  if (runStart == 0 || arrival < runStart) return;
  // The x that sendMove() sets, which tells a position from this bot's moves apart from, say, the
  // one it started at.
  if (f.watchedFound && f.watchedX == b.index + 1) {
    int64_t seq = int64_t{f.watchedY} - yBase_;
    // Accepts a move that is newer than the last one seen, has been sent, and still has its time
    // in the ring. With moveSeq 20, move 5 is accepted but move 4 isn't, because move 20 has taken
    // its slot. Moves overtaken between two snapshots aren't counted as seen.
    if (seq > b.visibleSeq && seq <= b.moveSeq && b.moveSeq - seq < kMoveRing) {
      r.moveVisibleNs.push_back(arrival - b.moveSent[static_cast<size_t>(seq) % kMoveRing]);
      b.visibleSeq = static_cast<uint32_t>(seq);
      ++r.movesSeen;
      control_.movesSeen.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Moves becoming visible still count during the drain; the snapshot figures below end with the
  // moving phase.
  if (arrival > control_.runEnd.load(std::memory_order_relaxed)) return;
  TickAgg& t = ticks_[slot(b.stream.transport())][f.currentTick];
  t.first = std::min(t.first, arrival);
  t.last = std::max(t.last, arrival);
  ++t.count;
  if (b.snapshots > 0) {
    r.snapshotGapNs.push_back(arrival - b.lastArrival);
    // Going from tick 7 to tick 10 gives k = 3, so two ticks were missed. The same or an older
    // tick counts as a repeat.
    int64_t k = f.currentTick - b.lastTick;
    if (k > 1) r.ticksMissed += k - 1;
    if (k < 1) ++r.tickRepeats;
  }
  b.lastTick = f.currentTick;
  b.lastArrival = arrival;
  ++b.snapshots;
  // Counted as the frame TCP carries; a WebSocket header takes 2, 4 or 10
  // bytes where the length prefix takes 4.
  r.bytesReceived += int64_t{f.payloadBytes} + 4;
  ++r.framesReceived;
  r.playerEntries += f.players;
  r.chatLinesReceived += f.chatLines;
}

// Works through the schedule tick by tick and, within a tick, in bot order until it meets a bot
// that isn't due. After a delay it catches up by sending the overdue moves in one go rather than
// skipping them.
void Worker::sendDue(int64_t now) {
  if (bots_.empty()) return;
  int64_t runStart = control_.runStart.load(std::memory_order_relaxed);
  int64_t runEnd = control_.runEnd.load(std::memory_order_relaxed);
  while (true) {
    int64_t tickStart = runStart + moveTick_ * kNanosPerTick;
    // The schedule ends with the last tick that starts before runEnd; offsets within that tick may
    // reach past it.
    if (tickStart >= runEnd) return;
    Bot& b = bots_[moveNext_];
    if (tickStart + b.offsetNs > now) return;
    // Bots that aren't online are passed over but keep their place in the schedule, so the others'
    // timing doesn't shift.
    if (b.state == BotState::kOnline) {
      sendMove(b, now);
      // Adding the index spreads the chat over the ticks: with chatEvery 10, bot 3 speaks in ticks
      // 7, 17 and so on.
      if (config_.chatEvery > 0 && (moveTick_ + b.index) % config_.chatEvery == 0) {
        sendChat(b, static_cast<uint32_t>(moveTick_));
      }
      flush(b);
    }
    if (++moveNext_ == bots_.size()) {
      moveNext_ = 0;
      ++moveTick_;
    }
  }
}

void Worker::sendMove(Bot& b, int64_t now) {
  uint32_t seq = ++b.moveSeq;
  // The delay is counted from `now`, read at the top of run()'s pass, and not from the moment the
  // move was due.
  b.moveSent[seq % kMoveRing] = now;
  actions::ActionBatch batch;
  batch.set_player_id(b.playerID);
  batch.set_last_seen_message_timestamp(b.newestChat);
  auto* a = batch.add_actions();
  a->set_type(actions::Action::MOVE);
  a->set_x(b.index + 1);
  a->set_y(yBase_ + static_cast<int32_t>(seq));
  queue(b, batch);
  ++res(b).movesSent;
}

void Worker::sendChat(Bot& b, uint32_t tick) {
  actions::ActionBatch batch;
  batch.set_player_id(b.playerID);
  batch.set_last_seen_message_timestamp(b.newestChat);
  auto* a = batch.add_actions();
  a->set_type(actions::Action::CHAT);
  a->set_chat_message("hello from " + config_.prefix + std::to_string(b.index) + " at tick " +
                      std::to_string(tick));
  queue(b, batch);
  ++res(b).chatsSent;
}

void Worker::queue(Bot& b, const actions::ActionBatch& batch) {
  b.stream.appendMessage(b.out, batch);
  flush(b);
}

// Sends until the kernel takes no more; the rest stays in out and EPOLLOUT brings the loop back
// here. A write error closes the bot, so callers have to check fd before using the socket again.
void Worker::flush(Bot& b) {
  while (!b.out.empty() && b.fd >= 0) {
    ssize_t n = send(b.fd, b.out.data(), b.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) break;
      if (b.state == BotState::kOnline) {
        lost(b, errnoText("write", errno));
      } else if (b.state == BotState::kLeaving) {
        closeBot(b);
      } else {
        fail(b, errnoText("write", errno));
      }
      return;
    }
    b.out.erase(0, static_cast<size_t>(n));
  }
  updateInterest(b);
}

void Worker::updateInterest(Bot& b) {
  bool want = !b.out.empty();
  // An unchanged wish normally needs no system call. During the handshake it is made anyway:
  // wantWrite is false while the socket is registered for EPOLLOUT alone, so a login sent in full
  // would otherwise leave the bot not listening for the reply.
  if (b.fd < 0 || (want == b.wantWrite && b.state != BotState::kHandshaking)) return;
  // The first call after connecting switches from EPOLLOUT to reading.
  epoll_event ev{};
  ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
  ev.data.u64 = static_cast<uint64_t>(&b - bots_.data());
  epoll_ctl(epfd_, EPOLL_CTL_MOD, b.fd, &ev);
  b.wantWrite = want;
}

// Counts a handshake as settled, whether it succeeded or failed; coordinate() waits for this count
// to reach the number of bots. Bots that failed before connecting held no slot, so inflight_ stays
// as it is for them.
void Worker::resolveHandshake(bool started, int64_t now) {
  if (started) --inflight_;
  control_.resolved.fetch_add(1, std::memory_order_relaxed);
  int64_t seen = control_.lastReply.load(std::memory_order_relaxed);
  while (now > seen && !control_.lastReply.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void Worker::fail(Bot& b, const std::string& why) {
  // Read before the state is overwritten below, since it decides whether a slot is given back.
  bool started = b.state != BotState::kWaiting;
  ++res(b).failures[why];
  control_.failed.fetch_add(1, std::memory_order_relaxed);
  closeBot(b);
  b.state = BotState::kDone;
  resolveHandshake(started, nowNs());
}

// The handshake was settled at the welcome, so unlike fail() this leaves inflight_ and the
// resolved count alone.
void Worker::lost(Bot& b, const std::string& why) {
  ++res(b).drops[why];
  control_.dropped.fetch_add(1, std::memory_order_relaxed);
  closeBot(b);
  b.state = BotState::kDone;
}

void Worker::leaveAll() {
  for (auto& b : bots_) {
    if (b.fd < 0) continue;
    // Bots without a welcome have no session to end, and dropAtEnd cuts the others off without a
    // DISCONNECT.
    if (b.state != BotState::kOnline || config_.dropAtEnd) {
      closeBot(b);
      continue;
    }
    b.state = BotState::kLeaving;
    actions::ActionBatch bye;
    bye.set_player_id(b.playerID);
    bye.add_actions()->set_type(actions::Action::DISCONNECT);
    b.stream.appendMessage(b.out, bye);
    // The server answers DISCONNECT by closing; reading on until then keeps
    // unread snapshots from turning our close into a reset. On WebSocket
    // the close frame is the half-close.
    b.stream.appendClose(b.out);
    flush(b);
    // The sending side may be shut only once everything is out; bytes still queued in out could no
    // longer be sent afterwards.
    if (b.fd >= 0 && b.out.empty() && b.stream.transport() == Transport::kTcp) shutdown(b.fd, SHUT_WR);
  }
}

// Can be called repeatedly, and the fd of -1 makes later sends and reads stop early. Setting the
// state is left to the caller.
void Worker::closeBot(Bot& b) {
  if (b.fd < 0) return;
  close(b.fd);  // also leaves the epoll set
  b.fd = -1;
}

// Adds the figures of from's bots to to's (not the run's clocks, samples or
// tick spreads).
void mergeInto(LoadResult& to, const LoadResult& from) {
  to.attempted += from.attempted;
  to.online += from.online;
  auto append = [](std::vector<int64_t>& into, const std::vector<int64_t>& more) {
    into.insert(into.end(), more.begin(), more.end());
  };
  append(to.handshakeLatencyNs, from.handshakeLatencyNs);
  append(to.snapshotGapNs, from.snapshotGapNs);
  append(to.moveVisibleNs, from.moveVisibleNs);
  for (const auto& [k, v] : from.failures) to.failures[k] += v;
  for (const auto& [k, v] : from.drops) to.drops[k] += v;
  to.ticksMissed += from.ticksMissed;
  to.botsWithoutSnapshot += from.botsWithoutSnapshot;
  to.tickRepeats += from.tickRepeats;
  to.movesSent += from.movesSent;
  to.movesSeen += from.movesSeen;
  to.chatsSent += from.chatsSent;
  to.bytesReceived += from.bytesReceived;
  to.framesReceived += from.framesReceived;
  to.playerEntries += from.playerEntries;
  to.chatLinesReceived += from.chatLinesReceived;
  to.kernelClock = to.kernelClock || from.kernelClock;
}

// Spreads can't be added up, so the extremes are merged first: arrivals from 10 to 12 ms on one
// thread and 11 to 15 ms on another make one spread of 5 ms.
void mergeTicks(TickMap& to, const TickMap& from) {
  for (const auto& [tick, agg] : from) {
    TickAgg& t = to[tick];
    t.first = std::min(t.first, agg.first);
    t.last = std::max(t.last, agg.last);
    t.count += agg.count;
  }
}

// The spread of every tick number the bots got inside the moving phase.
void tickFigures(LoadResult& r, const TickMap& ticks) {
  if (ticks.empty()) return;  // no bot got a snapshot in the phase
  // The first and last tick numbers straddle the phase's edges: only the
  // ones between them were seen by every bot that could see them.
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (const auto& [tick, agg] : ticks) {
    lo = std::min(lo, tick);
    hi = std::max(hi, tick);
  }
  for (const auto& [tick, agg] : ticks) {
    if (tick == lo || tick == hi) continue;
    r.tickSpreadNs.push_back(agg.last - agg.first);
  }
  r.ticksMeasured = static_cast<int64_t>(r.tickSpreadNs.size());
  // Ticks 10, 11, 13 and 14 leave 11 and 13 measured; three numbers lie between the edges, so one
  // is absent.
  if (hi > lo + 1) r.tickNumbersAbsent = (hi - lo - 1) - r.ticksMeasured;
}

// Mixed: each thread's bots take the two transports in turn, so both are
// spread alike over the threads and over the tick.
Transport transportOf(const LoadConfig& config, int bot, int threads) {
  switch (config.transport) {
    case TransportMix::kTcp: return Transport::kTcp;
    case TransportMix::kWebSocket: return Transport::kWebSocket;
    case TransportMix::kMixed: break;
  }
  // With two threads, bots 0 and 1 use TCP, 2 and 3 WebSocket, 4 and 5 TCP again. Thread 0 gets
  // bots 0, 2 and 4 and so alternates; plain bot % 2 would give it one transport.
  return (bot / threads) % 2 == 0 ? Transport::kTcp : Transport::kWebSocket;
}

// The workers, the in-flight handshakes shared out among them, and the bots
// dealt to them in turn, each moving at its own moment of the tick.
std::vector<std::unique_ptr<Worker>> makeWorkers(const LoadConfig& config, Control& control, int threads) {
  // Positions are unique to this run, so no position saved by an earlier run
  // can pass for one of this run's moves.
  auto yBase = static_cast<int32_t>((std::time(nullptr) % 20000) * 100000);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int w = 0; w < threads; ++w) {
    // The first workers take the remainder: 10 handshakes over 4 threads make 3, 3, 2 and 2.
    int limit = config.inflight / threads + (w < config.inflight % threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(config, control, limit, yBase));
  }
  for (int i = 0; i < config.bots; ++i) {
    // Spreads the moves evenly over a tick: four bots move at 0, 1/4, 1/2 and 3/4 of it. Dealing
    // them out in turn keeps the offsets ascending within each worker.
    int64_t offset = int64_t{i} * kNanosPerTick / config.bots;
    workers[static_cast<size_t>(i % threads)]->addBot(config.first + i, offset,
                                                      transportOf(config, i, threads));
  }
  return workers;
}

void sampleAll(const LoadConfig& config, std::optional<ProcSample>& target, std::optional<ProcSample>& self) {
  // Without a target process its sample stays empty.
  if (config.targetPid > 0) target = sampleProcess(config.targetPid);
  self = sampleProcess(getpid());
}

// The progress line on stderr, at most once a second: rates since the last.
class Progress {
 public:
  Progress(const LoadConfig& config, const Control& control, int64_t startNs, double targetCpu)
      : config_(config), control_(control), startNs_(startNs), lastCpu_(targetCpu) {}

  void print(const char* phase) {
    auto t = std::chrono::steady_clock::now();
    double dt = std::chrono::duration<double>(t - lastPrint_).count();
    // Called every few milliseconds by coordinate(); returning before lastPrint_ changes lets the
    // time add up to a full second.
    if (dt < 1.0) return;
    lastPrint_ = t;
    int64_t bytes = control_.bytes.load(), frames = control_.frames.load();
    std::fprintf(stderr,
                 "[%s] %s %5.1fs | online %d failed %d dropped %d of %d | %.0f frames/s %.1f MB/s | "
                 "moves seen %lld%s\n",
                 config_.label.c_str(), phase, static_cast<double>(nowNs() - startNs_) / 1e9,
                 control_.online.load(), control_.failed.load(), control_.dropped.load(), config_.bots,
                 static_cast<double>(frames - lastFrames_) / dt,
                 static_cast<double>(bytes - lastBytes_) / dt / 1e6,
                 static_cast<long long>(control_.movesSeen.load()), targetText(dt).c_str());
    lastBytes_ = bytes;
    lastFrames_ = frames;
  }

 private:
  std::string targetText(double dt) {
    if (config_.targetPid <= 0) return "";
    auto s = sampleProcess(config_.targetPid);
    if (!s) return "";
    char buf[64];
    std::snprintf(buf, sizeof buf, " | target cpu %.2f/s rss %.0f MB", (s->cpuSeconds - lastCpu_) / dt,
                  s->rssKb / 1024);
    // Moved on only after a successful sample, so the next difference starts from a value that was
    // really read.
    lastCpu_ = s->cpuSeconds;
    return buf;
  }

  const LoadConfig& config_;
  const Control& control_;
  const int64_t startNs_;
  std::chrono::steady_clock::time_point lastPrint_ = std::chrono::steady_clock::now();
  int64_t lastBytes_ = 0, lastFrames_ = 0;
  double lastCpu_;
};

// Leads the workers through the phases (handshakes, settling, moving) and
// samples the processes at each boundary; returns once the moving phase is
// over.
void coordinate(const LoadConfig& config, Control& control, LoadResult& total, Progress& progress) {
  bool handshakesDone = false;
  while (true) {
    int64_t now = nowNs();
    if (!handshakesDone) {
      // The extra 100 ms give the workers, which wake at least every 20 ms when idle, time to fail
      // their pending bots and count them.
      if (control.resolved.load() >= config.bots || now > control.handshakeDeadline.load() + 100'000'000) {
        handshakesDone = true;
        sampleAll(config, total.target.handshakeEnd, total.self.handshakeEnd);
        // A short pause lets the last welcomes' first snapshots settle.
        int64_t runStart = nowNs() + (config.seconds > 0 ? 300'000'000 : 0);
        int64_t runEnd = runStart + static_cast<int64_t>(config.seconds * 1e9);
        // Both ends are stored before runStart, whose release store publishes them to the workers.
        // With zero seconds the three times are equal and the bots leave straight away.
        control.runEnd = runEnd;
        control.drainEnd = config.seconds > 0 ? runEnd + kDrainNs : runStart;
        control.runStart.store(runStart, std::memory_order_release);
      }
      progress.print("handshakes");
    } else if (now < control.runStart.load()) {
      // settling
    } else if (!total.target.runStart && !total.self.runStart) {
      sampleAll(config, total.target.runStart, total.self.runStart);
    } else if (now < control.runEnd.load()) {
      progress.print("moving");
    } else {
      if (!total.target.runEnd && !total.self.runEnd)
        sampleAll(config, total.target.runEnd, total.self.runEnd);
      // The workers are still draining and leaving at this point; runLoad() waits for them by
      // joining.
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The workers' figures merged, for each transport and for all bots.
void mergeWorkers(const LoadConfig& config, const Control& control,
                  const std::vector<std::unique_ptr<Worker>>& workers, LoadResult& total) {
  // If no bot got as far as connecting, firstConnect is still INT64_MAX and the difference is
  // negative, hence the lower bound of 0.
  total.handshakeWallNs = std::max<int64_t>(0, control.lastReply.load() - control.firstConnect.load());
  total.leaveNs = control.drainEnd.load();
  total.runNs = static_cast<int64_t>(config.seconds * 1e9);
  std::array<LoadResult, 2> perTransport;
  std::array<TickMap, 2> perTransportTicks;
  TickMap ticks;
  for (Transport t : {Transport::kTcp, Transport::kWebSocket}) {
    LoadResult& r = perTransport[slot(t)];
    r.transport = t;
    r.runNs = total.runNs;
    for (auto& w : workers) {
      mergeInto(r, w->result(t));
      mergeTicks(perTransportTicks[slot(t)], w->ticks(t));
    }
    // The counts for all bots are the sum of both transports. Tick spreads are worked out afresh
    // from the merged map below, because one tick can reach the two groups at different times.
    mergeInto(total, r);
    mergeTicks(ticks, perTransportTicks[slot(t)]);
    if (config.seconds > 0) tickFigures(r, perTransportTicks[slot(t)]);
  }
  if (config.seconds > 0) tickFigures(total, ticks);
  total.transport = config.transport == TransportMix::kTcp ? Transport::kTcp : Transport::kWebSocket;
  if (config.transport == TransportMix::kMixed) {
    total.byTransport.assign(perTransport.begin(), perTransport.end());
  }
}

}  // namespace

std::string_view transportMixName(TransportMix mix) {
  switch (mix) {
    case TransportMix::kTcp: return "tcp";
    case TransportMix::kWebSocket: return "ws";
    case TransportMix::kMixed: return "mixed";
  }
  return "?";
}

LoadResult runLoad(const LoadConfig& config) {
  Control control;
  // No more threads than bots or handshake slots: with 8 threads and 4 slots, four workers would
  // get a limit of 0 and never start their bots. At least one worker remains even without bots.
  int threads = std::max(1, std::min({config.threads, config.bots, config.inflight}));
  std::vector<std::unique_ptr<Worker>> workers = makeWorkers(config, control, threads);

  LoadResult total;
  sampleAll(config, total.target.beforeConnect, total.self.beforeConnect);
  int64_t start = nowNs();
  control.handshakeDeadline = start + static_cast<int64_t>(config.handshakeTimeoutSeconds * 1e9);
  std::vector<std::thread> pool;
  // Capturing the vector's elements by reference is fine because workers isn't changed again and
  // outlives the joined threads.
  for (auto& w : workers) pool.emplace_back([&w] { w->run(); });

  Progress progress(config, control, start,
                    total.target.beforeConnect ? total.target.beforeConnect->cpuSeconds : 0);
  coordinate(config, control, total, progress);
  // The workers' results are plain fields, so they may be read only after this.
  for (auto& t : pool) t.join();
  mergeWorkers(config, control, workers, total);
  return total;
}

}  // namespace fernwick::bench
