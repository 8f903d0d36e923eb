// Fuzz target: a session's frame reader over an arbitrary client byte stream.
// The input is the whole stream; it reaches the reader through a socketpair
// in pieces (sizes drawn from the input's hash, so a run is reproducible), as
// TCP segments would. Frames are read until the first failure, and each
// outcome is checked against the frame layout walked over the same bytes.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/check.h"
#include "protocol/constants.h"
#include "protocol/frame.h"
#include "server/net/connection.h"
#include "server/wire/framing.h"

namespace {

using fernwick::StatusCode;

uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The sizes the stream is cut into. Pieces never exceed 4096 bytes, so one
// always fits in an empty socket buffer; whole streams come at once too.
class Pieces {
 public:
  explicit Pieces(std::string_view stream) : state_(1469598103934665603ULL) {
    for (unsigned char c : stream) state_ = (state_ ^ c) * 1099511628211ULL;
    whole_ = stream.size() <= 4096 && splitmix(state_) % 4 == 0;
  }
  size_t next(size_t left) {
    if (whole_) return left;
    uint64_t r = splitmix(state_);
    size_t size;
    switch (r % 4) {
      case 0: size = 1 + (r >> 8) % 3; break;  // a prefix split inside its four bytes
      case 1: size = 1 + (r >> 8) % 64; break;
      case 2: size = 1 + (r >> 8) % 1024; break;
      default: size = 1 + (r >> 8) % 4096; break;
    }
    return std::min(size, left);
  }

 private:
  uint64_t state_;
  bool whole_;
};

// Bytes the reader has not taken yet.
int queued(int fd) {
  int n = 0;
  FUZZ_CHECK(ioctl(fd, FIONREAD, &n) == 0, "FIONREAD on the reader's socket");
  return n;
}

// Writes the stream to writeFd one piece at a time, each only once the
// reader has taken everything before it, so every read the reader makes
// returns what it would with those pieces arriving one by one. Stops early
// when the reader is done; then closes writeFd, which the reader sees as
// the end of the stream.
void feed(int writeFd, int readFd, std::string_view stream, const std::atomic<bool>& readerDone) {
  Pieces pieces(stream);
  size_t at = 0;
  while (at < stream.size()) {
    while (queued(readFd) > 0) {
      if (readerDone.load(std::memory_order_acquire)) {
        ::close(writeFd);
        return;
      }
      std::this_thread::yield();
    }
    size_t n = pieces.next(stream.size() - at);
    while (n > 0) {
      ssize_t w = ::send(writeFd, stream.data() + at, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EPIPE) {
        ::close(writeFd);  // the reader has let go of its end
        return;
      }
      FUZZ_CHECK(w > 0, "a piece fits the empty socket buffer");
      at += static_cast<size_t>(w);
      n -= static_cast<size_t>(w);
    }
  }
  ::close(writeFd);
}

// One writer thread for the whole run: starting a thread per input would
// cost more than the input itself.
class Writer {
 public:
  Writer() : thread_([this] { loop(); }) {}

  // Starts feeding stream to writeFd; finish() waits until it is done.
  void start(int writeFd, int readFd, std::string_view stream) {
    std::lock_guard lock(mu_);
    job_ = Job{writeFd, readFd, stream};
    readerDone_.store(false, std::memory_order_release);
    pending_ = true;
    cv_.notify_all();
  }
  // The reader has stopped: the rest of the stream is not wanted.
  void finish() {
    readerDone_.store(true, std::memory_order_release);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !pending_; });
  }

 private:
  struct Job {
    int writeFd;
    int readFd;
    std::string_view stream;
  };
  [[noreturn]] void loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return pending_; });
        job = job_;
      }
      feed(job.writeFd, job.readFd, job.stream, readerDone_);
      std::lock_guard lock(mu_);
      pending_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Job job_{};
  bool pending_ = false;
  std::atomic<bool> readerDone_{false};
  std::thread thread_;  // last: it starts once the rest is made
};

bool endOfStep(const fernwick::Status& status, size_t bytesLeft) {
  return bytesLeft == 0 ? status.is(StatusCode::kEndOfStream) : status.is(StatusCode::kUnexpectedEnd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  auto conn = std::make_shared<fernwick::Connection>(fds[0]);
  static auto* writer = new Writer;  // never destroyed: its thread runs until the process ends
  writer->start(fds[1], fds[0], stream);

  fernwick::BufferedReader reader(*conn);
  size_t at = 0;  // where the next frame starts in the stream
  for (;;) {
    size_t left = stream.size() - at;
    auto length = fernwick::readLength(reader);
    if (left < fernwick::kFrameHeaderSize) {
      FUZZ_CHECK(!length.ok() && endOfStep(length.status(), left),
                 "a stream that ends before or inside a length fails the length step with EOF "
                 "or unexpected EOF");
      FUZZ_CHECK(length.message() == (left == 0 ? "EOF" : "unexpected EOF"), "the end's text");
      break;
    }
    uint32_t announced = fernwick::readFrameLength(reinterpret_cast<const unsigned char*>(data) + at);
    if (announced > fernwick::kMaxClientFrame) {
      FUZZ_CHECK(!length.ok() && length.status().is(StatusCode::kTooLarge),
                 "a length above the limit is refused before any payload");
      break;
    }
    FUZZ_CHECK(length.ok() && *length == announced, "the length read is the one announced");
    at += fernwick::kFrameHeaderSize;
    left -= fernwick::kFrameHeaderSize;

    auto payload = fernwick::readPayload(reader, *length);
    if (left < announced) {
      FUZZ_CHECK(!payload.ok() && endOfStep(payload.status(), left),
                 "a payload cut short fails with EOF (no byte) or unexpected EOF (some)");
      break;
    }
    FUZZ_CHECK(payload.ok(), "a whole frame is read");
    FUZZ_CHECK(*payload == stream.substr(at, announced), "the payload is exactly the announced bytes");
    at += announced;
  }

  conn->close();
  writer->finish();
  return 0;
}
