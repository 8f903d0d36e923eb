/*
 * Serves game clients with a few threads around one shared World. The calling thread accepts
 * sockets, answers handshakes and applies moves and chat; a tick thread copies the World into one
 * encoded snapshot; writer threads send that snapshot to their share of the sockets. A connection
 * reaches its writer only after the welcome has gone out, so one thread at a time writes to it.
 * Reader and writer each hold a reference to the connection, and either may shut it down, which
 * the other then notices. The same server can be started as a child process, which reports its
 * port through a pipe.
 */
#include "tools/load/floor/floor_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "actions/actions.pb.h"
#include "protocol/constants.h"
#include "protocol/frame.h"

namespace fernwick::bench {
namespace {

using Clock = std::chrono::steady_clock;
// A frame the kernel could not take at once must be finished within this.
constexpr auto kWriteDeadline = std::chrono::milliseconds(1000);
// Every chat line posted between two ticks goes to every client, as the
// server does it, within the server's share of three lines per player a tick.
constexpr int kChatLinesPerPlayerPerTick = 3;

// Wall time, for values sent to clients; deadlines use the steady Clock, which cannot be set back.
int64_t wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One client socket. The fd is closed only when the last holder lets go, so
// it never comes to name another socket.
struct Conn {
  explicit Conn(int f) : fd(f) {}
  ~Conn() { close(fd); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The exchange lets just the first caller, reader or writer, do the shutdown. The descriptor
  // stays open, and the other thread's epoll reports the socket, so that thread drops its
  // reference too.
  void shut() {
    if (!closed.exchange(true)) shutdown(fd, SHUT_RDWR);
  }

  const int fd;
  std::atomic<bool> closed{false};
  // Owned by the connection's writer thread.
  std::shared_ptr<const std::string> pending;
  size_t pendingOffset = 0;
  // Set once when the frame starts; partial progress does not move it, so the deadline covers the
  // whole frame.
  Clock::time_point pendingSince;
};

using Frame = std::shared_ptr<const std::string>;

// Sends each tick's frame to its share of the connections; a connection whose
// previous frame is unfinished skips the tick.
class Writer {
 public:
  Writer() : epfd_(epoll_create1(EPOLL_CLOEXEC)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    // A null pointer marks the eventfd, since connections carry the address of their Conn.
    ev.data.ptr = nullptr;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::thread([this] { loop(); });
  }
  ~Writer() = delete;  // lives until the process ends
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Safe to call from any thread.
  void add(std::shared_ptr<Conn> c) {
    // Does not wake the writer: the connection is picked up with the next post, whose frame is its
    // first snapshot.
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(c));
  }
  // Holds one frame, not a queue: a frame the writer has not yet taken is replaced. The frame is
  // stored before the wake, so the woken writer finds it.
  void post(Frame frame) {
    {
      std::lock_guard lock(mu_);
      frame_ = std::move(frame);
    }
    uint64_t one = 1;
    ssize_t ignored = write(wake_, &one, sizeof one);
    (void)ignored;
  }

 private:
  void loop() {
    std::array<epoll_event, 256> events{};
    while (true) {
      bool anyPending = false;
      for (auto& c : conns_) anyPending = anyPending || c->pending != nullptr;
      // With a frame unfinished, wait at most 50 ms, because a stalled socket gives no event and
      // the deadline below must still be checked. A client that stops reading is shut roughly 1000
      // to 1050 ms after its frame began.
      int n = epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), anyPending ? 50 : -1);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          uint64_t count = 0;
          ssize_t ignored = read(wake_, &count, sizeof count);
          (void)ignored;
          Frame frame;
          {
            std::lock_guard lock(mu_);
            frame.swap(frame_);
            for (auto& c : incoming_) {
              epoll_event ev{};
              // Edge-triggered, because an idle socket is nearly always writable and a
              // level-triggered EPOLLOUT would keep this loop spinning.
              ev.events = EPOLLOUT | EPOLLET;
              ev.data.ptr = c.get();
              epoll_ctl(epfd_, EPOLL_CTL_ADD, c->fd, &ev);
              conns_.push_back(std::move(c));
            }
            incoming_.clear();
          }
          // A wake can find no frame: if a post stores its frame between the read and the lock
          // above, it is taken here and that post's own wake comes later to an empty frame_.
          if (frame) sendToAll(frame);
        } else {
          continueWrite(*static_cast<Conn*>(events[i].data.ptr));
        }
      }
      auto now = Clock::now();
      // Runs after the whole batch, because events hold raw Conn pointers that would dangle if a
      // connection were released midway.
      std::erase_if(conns_, [&](const std::shared_ptr<Conn>& c) {
        if (c->pending && now - c->pendingSince > kWriteDeadline) c->shut();
        if (!c->closed) return false;
        // The reader may still hold the descriptor open, and epoll would then go on reporting it
        // with this pointer.
        epoll_ctl(epfd_, EPOLL_CTL_DEL, c->fd, nullptr);
        return true;
      });
    }
  }

  void sendToAll(const Frame& frame) {
    auto now = Clock::now();
    for (auto& c : conns_) {
      if (c->closed || c->pending) continue;
      // Connections share the one encoded string; just the offset and start time are their own.
      c->pending = frame;
      c->pendingOffset = 0;
      c->pendingSince = now;
      continueWrite(*c);
    }
  }

  // Serves both a new frame and a later EPOLLOUT. If 6000 of 10000 bytes are taken and the next
  // send gives EAGAIN, pendingOffset stays at 6000 and the next event offers the last 4000. With
  // nothing pending it does nothing.
  void continueWrite(Conn& c) {
    while (c.pending && !c.closed) {
      const std::string& f = *c.pending;
      ssize_t n =
          send(c.fd, f.data() + c.pendingOffset, f.size() - c.pendingOffset, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        // Only marks the connection; the sweep in loop() removes it, since sendToAll may be
        // iterating over conns_.
        c.shut();
        return;
      }
      c.pendingOffset += static_cast<size_t>(n);
      // f refers to the string held by pending, so it must not be used after this.
      if (c.pendingOffset == f.size()) c.pending.reset();
    }
  }

  const int epfd_;
  const int wake_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> incoming_;  // guarded by mu_
  Frame frame_;                                  // guarded by mu_
  std::vector<std::shared_ptr<Conn>> conns_;     // writer thread only
  std::thread thread_;
};

struct PlayerEntry {
  int32_t x = 5, y = 5;
  std::string username;
  // Counts lines over the limit too; tickLoop sets it back to 0.
  int chatThisTick = 0;
};

// What the tick reads and the reader thread changes.
struct World {
  std::mutex mu;
  std::unordered_map<int32_t, PlayerEntry> players;  // guarded by mu
  std::deque<actions::ChatMessage> newChat;          // guarded by mu; lines since the last tick
  // The caller must hold mu. Id 0 is free for system lines because player ids start at 1.
  void chat(int32_t id, const std::string& name, const std::string& text) {
    actions::ChatMessage m;
    m.set_player_id(id);
    m.set_username(name);
    m.set_content(text);
    m.set_timestamp(wallNs());
    newChat.push_back(std::move(m));
  }
};

void tickLoop(World& world, std::vector<Writer*>& writers) {
  auto next = Clock::now() + kTickPeriod;
  while (true) {
    std::this_thread::sleep_until(next);
    // Advances from the planned time, not from now, so the time spent encoding does not make the
    // ticks drift.
    next += kTickPeriod;
    actions::ServerMessage snapshot;
    {
      std::lock_guard lock(world.mu);
      // Waiting chat, such as the last player's disconnect line, stays queued until a tick that
      // has a player.
      if (world.players.empty()) continue;
      snapshot.mutable_players()->Reserve(static_cast<int>(world.players.size()));
      for (auto& [id, p] : world.players) {
        p.chatThisTick = 0;
        auto* s = snapshot.add_players();
        s->set_player_id(id);
        s->set_x(p.x);
        s->set_y(p.y);
        s->set_username(p.username);
      }
      for (auto& m : world.newChat) *snapshot.add_chat_messages() = std::move(m);
      world.newChat.clear();
    }
    // Encoding happens outside the lock, so the reader waits only while the snapshot is filled.
    // The tick is the count of whole periods in wall time, not a counter kept here.
    snapshot.set_current_tick(wallNs() / kNanosPerTick);
    auto frame = std::make_shared<std::string>();
    appendFrame(*frame, snapshot);
    for (Writer* w : writers) w->post(frame);
  }
}

struct Session {
  std::shared_ptr<Conn> conn;
  std::string in;
  // 0 until the welcome; handle() and end() use it to tell whether the client has logged in.
  int32_t id = 0;
  std::string username;
};

// Accepts and reads every connection on one thread: welcomes any login or
// registration, then applies moves and chat to the world.
class Reader {
 public:
  Reader(int listener, World& world, std::vector<Writer*>& writers)
      : listener_(listener), world_(world), writers_(writers), epfd_(epoll_create1(EPOLL_CLOEXEC)) {
    epoll_event lev{};
    lev.events = EPOLLIN;
    lev.data.fd = listener;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, listener, &lev);
  }

  [[noreturn]] void run() {
    std::array<epoll_event, 256> events{};
    while (true) {
      int n = epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == listener_) {
          acceptAll();
          continue;
        }
        auto it = sessions_.find(fd);
        if (it != sessions_.end()) onReadable(it->second);
      }
    }
  }

 private:
  void acceptAll() {
    while (true) {
      int c = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) return;
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The descriptor is a usable key because an old session's Conn would still hold the number
      // open, so accept4 could not return it again.
      sessions_[c].conn = std::make_shared<Conn>(c);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = c;
      epoll_ctl(epfd_, EPOLL_CTL_ADD, c, &ev);
    }
  }

  void onReadable(Session& s) {
    // One read per event is enough: the socket is level-triggered, so bytes left over are reported
    // again.
    ssize_t got = recv(s.conn->fd, buf_.data(), buf_.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
      end(s);
      return;
    }
    s.in.append(buf_.data(), static_cast<size_t>(got));
    size_t at = 0;
    bool alive = true;
    // A frame is a 4-byte length and then the body. With 25 bytes buffered and a first length of
    // 10, at moves to 14; if the next length is 12, just 7 body bytes are there, so those last 11
    // bytes wait for more input.
    while (alive && s.in.size() - at >= 4) {
      auto* p = reinterpret_cast<const uint8_t*>(s.in.data() + at);
      uint32_t len = readFrameLength(p);
      // Checked before waiting for the body, so an oversized length cannot make the buffer grow to
      // match.
      if (len > kMaxClientFrame) {
        alive = false;
        break;
      }
      if (s.in.size() - at - 4 < len) break;
      actions::ActionBatch batch;
      // A body that does not parse is skipped and the session goes on.
      if (batch.ParseFromArray(p + 4, static_cast<int>(len))) alive = handle(s, batch);
      at += 4 + len;
    }
    // end() destroys s, so nothing may touch s.in afterwards.
    if (!alive) {
      end(s);
      return;
    }
    s.in.erase(0, at);
  }

  // Destroys s.
  void end(Session& s) {
    if (s.id != 0) {
      std::lock_guard lock(world_.mu);
      world_.players.erase(s.id);
      world_.chat(0, "System", s.username + " disconnected");
    }
    // Copied because the erase below destroys s along with its reference to the Conn.
    const int fd = s.conn->fd;
    epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    s.conn->shut();
    sessions_.erase(fd);
  }

  // False when the session has ended.
  bool handle(Session& s, const actions::ActionBatch& batch) {
    if (s.id == 0) return welcome(s, batch);
    // A batch under another player's id is ignored, but the connection stays.
    if (batch.player_id() != s.id) return true;
    std::lock_guard lock(world_.mu);
    // A pass of its own, so a batch with DISCONNECT anywhere in it applies none of its actions. It
    // returns rather than calling end(), which locks the same mutex.
    for (const auto& a : batch.actions()) {
      if (a.type() == actions::Action::DISCONNECT) return false;
    }
    for (const auto& a : batch.actions()) {
      if (a.type() == actions::Action::MOVE) {
        auto& p = world_.players[s.id];
        p.x = a.x();
        p.y = a.y();
      } else if (a.type() == actions::Action::CHAT) {
        // The old count is compared: lines seeing 0, 1 and 2 pass, and a fourth, seeing 3, is
        // dropped until the next tick.
        if (world_.players[s.id].chatThisTick++ < kChatLinesPerPlayerPerTick) {
          world_.chat(s.id, s.username, a.chat_message());
        }
      }
    }
    return true;
  }

  // Any LOGIN or REGISTER is welcomed at (5, 5) under a new id.
  bool welcome(Session& s, const actions::ActionBatch& batch) {
    if (batch.actions_size() == 0) return false;
    auto type = batch.actions(0).type();
    if (type != actions::Action::LOGIN && type != actions::Action::REGISTER) return false;
    s.id = ++nextId_;
    s.username = batch.actions(0).username();
    actions::ServerMessage welcome;
    welcome.set_player_id(s.id);
    welcome.set_auth_success(true);
    welcome.set_protocol_version(kProtocolVersion);
    auto* own = welcome.add_players();
    own->set_player_id(s.id);
    own->set_x(5);
    own->set_y(5);
    own->set_username(s.username);
    std::string frame;
    appendFrame(frame, welcome);
    // A new socket's buffer takes a welcome whole.
    if (send(s.conn->fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
        static_cast<ssize_t>(frame.size())) {
      return false;
    }
    {
      std::lock_guard lock(world_.mu);
      world_.players[s.id] = PlayerEntry{5, 5, s.username};
      world_.chat(0, "System", s.username + " connected");
    }
    // Comes last, so no snapshot can get ahead of the welcome or into the middle of it. With 3
    // writers, ids 1, 2, 3 and 4 go to writers 1, 2, 0 and 1.
    writers_[static_cast<size_t>(s.id) % writers_.size()]->add(s.conn);
    return true;
  }

  const int listener_;
  World& world_;
  // Must not be empty, since welcome() divides by its size, and must not change while the threads
  // run, as it is read without a lock.
  std::vector<Writer*>& writers_;
  const int epfd_;
  std::unordered_map<int, Session> sessions_;
  int32_t nextId_ = 0;
  std::vector<char> buf_ = std::vector<char>(64 * 1024);
};

}  // namespace

int serveFloor(const FloorConfig& config) {
  // Asks the kernel for SIGTERM when the parent goes, so the child does not outlive it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(config.port);
  inet_pton(AF_INET, config.host.c_str(), &addr.sin_addr);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 4096) != 0) {
    std::fprintf(stderr, "floor: cannot listen on %s:%u: %s\n", config.host.c_str(), config.port,
                 std::strerror(errno));
    return 1;
  }
  socklen_t len = sizeof addr;
  // With port 0 the kernel chose the port at bind, so the real one is read back before it is
  // reported.
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  if (config.readyFd >= 0) {
    std::string port = std::to_string(ntohs(addr.sin_port));
    ssize_t ignored = write(config.readyFd, port.data(), port.size());
    (void)ignored;
    close(config.readyFd);
  }
  World world;
  std::vector<Writer*> writers;
  for (int i = 0; i < std::max(1, config.writerThreads); ++i) writers.push_back(new Writer());
  // The threads use world and writers by reference; run() does not return, so these locals stay
  // alive.
  std::thread ticker([&] { tickLoop(world, writers); });
  Reader(listener, world, writers).run();
  return 0;
}

std::optional<FloorProcess> startFloor(const std::string& self, int writerThreads, std::string* error) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::string fdArg = std::to_string(ready[1]);
  std::string writersArg = std::to_string(writerThreads);
  // Built before the fork because allocating is not async-signal-safe in the child. The pointers
  // refer to the strings above, which must outlive the execv.
  std::vector<const char*> argv = {self.c_str(),       "--floor-serve",    "--ready-fd", fdArg.c_str(),
                                   "--writer-threads", writersArg.c_str(), nullptr};
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    fcntl(ready[1], F_SETFD, 0);
    execv(self.c_str(), const_cast<char* const*>(argv.data()));
    // Skips exit handlers and stdio flushing, which belong to the parent's copy.
    _exit(127);
  }
  // With the parent's write end closed, a child that dies early gives end of file at once instead
  // of using up the 5000 ms.
  close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char buf[16] = {};
  ssize_t n = 0;
  // n stays 0 on a timeout, so timeout, end of file and a read error all take the failure path
  // below. The spare byte keeps buf terminated for atoi.
  if (poll(&p, 1, 5000) == 1) n = read(ready[0], buf, sizeof buf - 1);
  close(ready[0]);
  if (n <= 0) {
    *error = "the floor server did not start";
    stopProcess(pid);
    return std::nullopt;
  }
  return FloorProcess{pid, static_cast<uint16_t>(std::atoi(buf))};
}

void stopProcess(pid_t pid) {
  // kill() takes zero or a negative pid as a group of processes, not one child.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // 50 checks 100 ms apart give the child about 5 seconds to exit before SIGKILL.
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace fernwick::bench
