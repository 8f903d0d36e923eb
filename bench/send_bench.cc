// Handing one snapshot frame to the kernel: one contiguous buffer (length,
// shared player bytes and the client's tail copied together) against writev
// of the three pieces. The contiguous frame is measured both made afresh for
// every send (the copy's whole cost) and made once and sent again (a tick
// shares one frame among all clients with the same new chat lines). Over a Unix socket pair and over TCP on
// loopback, a reader thread draining the other end; each iteration is a fixed 200 frames and waits until the
// reader has them all, so a run is small and bounded.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/sys_error.h"
#include "protocol/frame.h"
#include "testing/world.h"

namespace fernwick::bench {
namespace {

using test::die;

constexpr int kFramesPerIteration = 200;
constexpr int kIterations = 10;
// The client's own part of a frame: tick number and a few chat lines.
constexpr size_t kTailBytes = 200;

enum Transport { kUnixPair = 0, kTcpLoopback = 1 };
enum class Pieces { kCopyEachSend, kPrebuilt, kWritev };

// A connected pair of stream sockets: first the writer, then the reader.
std::pair<int, int> connectedPair(Transport transport) {
  if (transport == kUnixPair) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) die("socketpair failed");
    return {fds[0], fds[1]};
  }
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if (listener < 0 || bind(listener, sa, len) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, sa, &len) != 0)
    die(sysError("loopback listener", errno).message());
  int writer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (writer < 0 || connect(writer, sa, len) != 0) die(sysError("connect", errno).message());
  int reader = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (reader < 0) die(sysError("accept", errno).message());
  close(listener);
  int one = 1;
  setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as the server's sockets
  return {writer, reader};
}

// Reads and throws away everything until the end of the stream.
class Drain {
 public:
  explicit Drain(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~Drain() { thread_.join(); }

  void waitFor(size_t bytes) const {
    while (received_.load(std::memory_order_acquire) < bytes) std::this_thread::yield();
  }

 private:
  void run() {
    std::vector<char> buf(256 * 1024);
    for (;;) {
      ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      received_.fetch_add(static_cast<size_t>(n), std::memory_order_release);
    }
  }

  const int fd_;
  std::atomic<size_t> received_{0};
  std::thread thread_;  // last: starts after the members above exist
};

// Writes every byte of the pieces with writev, however the kernel splits it.
void writeAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    ssize_t n = writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      die(sysError("writev", errno).message());
    }
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
}

void BM_SendFrame(benchmark::State& state, Pieces pieces) {
  const auto transport = static_cast<Transport>(state.range(0));
  const auto playersBytes = static_cast<size_t>(state.range(1));
  const std::string players(playersBytes, 'p');
  const std::string tail(kTailBytes, 't');
  std::string header;
  appendFrameLength(header, players.size() + tail.size());
  const size_t frameBytes = header.size() + players.size() + tail.size();
  const std::string prebuilt = header + players + tail;

  auto [writer, reader] = connectedPair(transport);
  size_t sent = 0;
  {
    Drain drain(reader);
    for (auto _ : state) {
      for (int i = 0; i < kFramesPerIteration; ++i) {
        if (pieces == Pieces::kCopyEachSend) {
          auto frame = std::make_shared<std::string>();
          frame->reserve(frameBytes);
          *frame += header;
          *frame += players;
          *frame += tail;
          iovec iov{frame->data(), frame->size()};
          writeAll(writer, &iov, 1);
        } else if (pieces == Pieces::kPrebuilt) {
          iovec iov{const_cast<char*>(prebuilt.data()), prebuilt.size()};
          writeAll(writer, &iov, 1);
        } else {
          iovec iov[3] = {{header.data(), header.size()},
                          {const_cast<char*>(players.data()), players.size()},
                          {const_cast<char*>(tail.data()), tail.size()}};
          writeAll(writer, iov, 3);
        }
        sent += frameBytes;
      }
      drain.waitFor(sent);
    }
    shutdown(writer, SHUT_WR);
  }
  close(writer);
  close(reader);
  state.SetBytesProcessed(static_cast<int64_t>(sent));
  state.SetItemsProcessed(state.iterations() * kFramesPerIteration);
  state.counters["frame_bytes"] = static_cast<double>(frameBytes);
}

void sendArgs(benchmark::internal::Benchmark* b) {
  for (int transport : {kUnixPair, kTcpLoopback})
    for (int players : {8 * 1024, 80 * 1024}) b->Args({transport, players});
  b->ArgNames({"tcp", "players_bytes"})
      ->Iterations(kIterations)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
}
BENCHMARK_CAPTURE(BM_SendFrame, contiguous_copy, Pieces::kCopyEachSend)->Apply(sendArgs);
BENCHMARK_CAPTURE(BM_SendFrame, contiguous_shared, Pieces::kPrebuilt)->Apply(sendArgs);
BENCHMARK_CAPTURE(BM_SendFrame, writev3, Pieces::kWritev)->Apply(sendArgs);

}  // namespace
}  // namespace fernwick::bench
