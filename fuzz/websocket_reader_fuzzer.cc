// Fuzz target: a session's message reader on a WebSocket connection over an
// arbitrary client byte stream. The stream is written whole into a socket
// pair and its end closed; messages are read until the first failure. The
// messages read must be exactly those a plain walk over the frames finds
// (fragments joined, control frames passed over) up to the first frame that
// breaks a rule, and every failure must be one the session knows.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/check.h"
#include "protocol/constants.h"
#include "server/net/connection.h"
#include "server/net/flusher.h"
#include "server/wire/message_reader.h"

namespace {

using fernwick::StatusCode;

// The binary messages of stream, in order, as far as its frames keep every
// rule the reader enforces, with a limit of maxLength per message.
std::vector<std::string> expectedMessages(std::string_view stream, uint64_t maxLength) {
  std::vector<std::string> messages;
  std::string current;
  bool inMessage = false;
  size_t at = 0;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(stream[i]); };
  while (at + 2 <= stream.size()) {
    const bool fin = byte(at) & 0x80;
    const uint8_t opcode = byte(at) & 0x0F;
    if ((byte(at) & 0x70) || !(byte(at + 1) & 0x80)) break;
    uint64_t length = byte(at + 1) & 0x7F;
    size_t header = 2;
    if (length >= 126) {
      size_t n = length == 126 ? 2 : 8;
      if (at + 2 + n > stream.size()) break;
      length = 0;
      for (size_t i = 0; i < n; ++i) length = (length << 8) | byte(at + 2 + i);
      header += n;
    }
    if (at + header + 4 > stream.size()) break;
    const size_t mask = at + header;
    header += 4;
    const bool control = opcode & 0x8;
    if (control && (opcode > 0xA || !fin || length > 125)) break;
    if (!control && (opcode == 0x1 || opcode > 0x2)) break;
    if (!control && inMessage != (opcode == 0x0)) break;
    if (!control && length > maxLength - current.size()) break;
    if (length > stream.size() - at - header) break;
    std::string payload(stream.substr(at + header, length));
    for (size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<char>(payload[i] ^ stream[mask + (i & 3)]);
    at += header + length;
    if (opcode == 0x8) break;  // a close ends the stream
    if (control) continue;
    current += payload;
    inMessage = !fin;
    if (fin) messages.push_back(std::move(current)), current.clear();
  }
  return messages;
}

// Reads what the reader sends back (pongs, closes) until the end of the
// stream, on one thread for the whole run, as a client that reads would: a
// peer that never reads would see its session end at the write deadline.
class Drainer {
 public:
  Drainer() : thread_([this] { loop(); }) {}

  void start(int fd) {
    std::lock_guard lock(mu_);
    fd_ = fd;
    cv_.notify_all();
  }
  // Waits until the end of the stream was read.
  void finish() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return fd_ < 0; });
  }

 private:
  [[noreturn]] void loop() {
    for (;;) {
      int fd;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return fd_ >= 0; });
        fd = fd_;
      }
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
      }
      std::lock_guard lock(mu_);
      fd_ = -1;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int fd_ = -1;
  std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  // A small limit, so that the fuzzer reaches it; the rule is the same.
  constexpr uint32_t kLimit = 1024;
  static auto* flusher = new fernwick::Flusher;  // never destroyed: its thread runs until the process ends
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  size_t written = 0;
  while (written < stream.size()) {
    ssize_t n = ::send(fds[1], stream.data() + written, stream.size() - written, MSG_NOSIGNAL);
    FUZZ_CHECK(n > 0, "the stream fits the socket buffer (run with -max_len=16384)");
    written += static_cast<size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  static auto* drainer = new Drainer;  // never destroyed, like the flusher
  drainer->start(fds[1]);
  auto conn = std::make_shared<fernwick::Connection>(fds[0]);
  conn->setFraming(fernwick::Framing::kWebSocket);

  const std::vector<std::string> expected = expectedMessages(stream, kLimit);
  fernwick::MessageReader reader(*conn, *flusher);
  size_t got = 0;
  // Every message takes at least two bytes of the stream.
  for (size_t round = 0; round <= stream.size() / 2 + 1; ++round) {
    auto begun = reader.begin(kLimit);
    auto payload = begun.ok() ? reader.payload() : fernwick::Result<std::string>(begun);
    if (!payload.ok()) {
      const auto code = payload.code();
      FUZZ_CHECK(code == StatusCode::kEndOfStream || code == StatusCode::kUnexpectedEnd ||
                     code == StatusCode::kTooLarge || code == StatusCode::kMalformed,
                 "a failure the session reports as a read error or a clean end");
      FUZZ_CHECK(got == expected.size(), "every message the frames hold was read before the failure");
      break;
    }
    FUZZ_CHECK(payload->size() <= kLimit, "no message above the limit");
    FUZZ_CHECK(got < expected.size() && *payload == expected[got],
               "the message is the frames' payloads joined");
    ++got;
  }
  conn->close();  // the drainer sees the end of the stream
  drainer->finish();
  ::close(fds[1]);
  return 0;
}
