/*
 * Holds the write lock of a SQLite file for a set time and times how a server on that file answers
 * handshakes meanwhile. The calling thread logs in over and over while one helper thread per entry
 * of kWritesAt registers a new account; all go through handshake(), which opens a fresh connection
 * for each attempt and reports in a Reply. The lock is taken before the clock starts and released
 * before the helpers are joined. One registration and one login after that decide afterOk.
 */
#include "tools/load/bots/lock_probe.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "actions/actions.pb.h"
#include "common/sys_error.h"
#include "protocol/constants.h"
#include "protocol/frame.h"

namespace fernwick::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Registrations during the hold, this long after it began: each must have
// failed by its busy timeout well before the hold ends.
constexpr double kWritesAt[] = {0.5, 1.5};
// Also the margin at the end of the hold: no login starts in its last 100 ms.
constexpr auto kLoginEvery = std::chrono::milliseconds(100);
// Bounds each single recv, not the reply as a whole.
constexpr int kReplyTimeoutSeconds = 15;
// Source addresses of the probe's registrations, apart from the bots'
// 127.1.x.y: the server limits registrations per address.
constexpr uint32_t kSourceBase = (127u << 24) | (3u << 16);

// When welcomed is false, error holds the server's text or a local reason; seconds stays 0 if no
// socket could be opened.
struct Reply {
  bool welcomed = false;
  std::string error;
  double seconds = 0;
};

// TCP may hand over fewer bytes than asked for, so this loops until n have come. False when the
// peer closes, on an error or when the receive timeout runs out; n = 0 succeeds without reading.
bool readFull(int fd, char* out, size_t n) {
  while (n > 0) {
    ssize_t got = recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// One handshake on a blocking socket, from its connect to the first reply.
Reply handshake(const LockProbeConfig& c, bool login, const std::string& name, uint32_t source) {
  Reply reply;
  const auto start = Clock::now();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reply.error = sysErrorText(errno);
    return reply;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval timeout{kReplyTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // The source port stays 0, so the kernel picks a free one; only the address is fixed.
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(source);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(c.port);
  inet_pton(AF_INET, c.host.c_str(), &dst.sin_addr);
  actions::ActionBatch hello;
  hello.set_protocol_version(kProtocolVersion);
  auto* a = hello.add_actions();
  a->set_type(login ? actions::Action::LOGIN : actions::Action::REGISTER);
  a->set_username(name);
  // The same rule that the bots register with: account bot7 has password pw-bot7.
  a->set_password("pw-" + name);
  std::string out;
  appendFrame(out, hello);
  char length[kFrameHeaderSize];
  std::string payload;
  // The steps run in this order and stop at the first failure. Source 0 skips the bind and leaves
  // the address to the kernel. Next the header must be read before the payload can be given its
  // size.
  if ((source != 0 && bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 ||
      send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    reply.error = sysErrorText(errno);
  } else if (!readFull(fd, length, sizeof length) ||
             (payload.resize(readFrameLength(reinterpret_cast<unsigned char*>(length))),
              !readFull(fd, payload.data(), payload.size()))) {
    reply.error = "no reply";
  } else {
    actions::ServerMessage message;
    if (!message.ParseFromString(payload)) {
      reply.error = "reply does not decode";
    } else {
      reply.welcomed = message.auth_success();
      reply.error = message.error_message();
    }
  }
  close(fd);
  reply.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return reply;
}

// Walks the accounts in a ring: with first = 10 and accounts = 3, k = 0, 1, 2, 3 gives bot10,
// bot11, bot12, bot10. accounts must be at least 1, since it divides.
std::string accountName(const LockProbeConfig& c, int k) {
  return c.prefix + std::to_string(c.first + k % c.accounts);
}

}  // namespace

LockProbeResult probeLockedStore(const LockProbeConfig& c) {
  LockProbeResult r;
  sqlite3* db = nullptr;
  // Without the CREATE flag a wrong path fails instead of leaving a new empty file. BEGIN
  // IMMEDIATE takes the write lock at once, waiting up to 5 s for another writer.
  if (sqlite3_open_v2(c.dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_busy_timeout(db, 5000) != SQLITE_OK ||
      sqlite3_exec(db,
                   "BEGIN IMMEDIATE; INSERT INTO players (username, password_hash, created_at) "
                   "VALUES ('lock-probe-holder', '', '')",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    // SQLite gives no handle at all when it runs out of memory; otherwise the handle holds the
    // message, so it is read before the close.
    r.error = fmt::format("{}: {}", c.dbPath, db ? sqlite3_errmsg(db) : "cannot open");
    sqlite3_close(db);
    return r;
  }
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(c.holdSeconds);
  // The process id keeps a later run from asking for names that this one registered.
  const std::string run = std::to_string(getpid());

  // Sized before the threads start and never resized: each thread writes only its own slot, and
  // the slots are read after the joins.
  std::vector<Reply> writes(std::size(kWritesAt));
  std::vector<std::thread> writers;
  for (size_t i = 0; i < writes.size(); ++i) {
    writers.emplace_back([&, i] {
      std::this_thread::sleep_until(start + std::chrono::duration<double>(kWritesAt[i]));
      writes[i] = handshake(c, false, fmt::format("lock-probe-{}-{}", run, i),
                            kSourceBase + 1 + static_cast<uint32_t>(i));
    });
  }
  // A login that hangs can carry the loop past end, so the lock may be held longer than
  // holdSeconds; heldSeconds is therefore measured.
  for (int k = 0; Clock::now() + kLoginEvery < end; ++k) {
    Reply login = handshake(c, true, accountName(c, k), 0);
    if (login.welcomed) {
      r.loginSeconds.push_back(login.seconds);
    } else {
      ++r.loginFailures;
      r.loginErrors.push_back(login.error);
    }
    std::this_thread::sleep_for(kLoginEvery);
  }
  std::this_thread::sleep_until(end);
  // The holder's row is dropped, so the probe's own insert leaves no trace. A registration still
  // waiting for the lock can go on from here.
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  r.heldSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& t : writers) t.join();
  for (const Reply& w : writes) {
    r.writeSeconds.push_back(w.seconds);
    r.writeErrors.push_back(w.welcomed ? "" : w.error);
  }
  Reply registered = handshake(c, false, fmt::format("lock-probe-{}-after", run), kSourceBase + 100);
  Reply loggedIn = handshake(c, true, accountName(c, 0), 0);
  r.afterOk = registered.welcomed && loggedIn.welcomed;
  return r;
}

}  // namespace fernwick::bench
