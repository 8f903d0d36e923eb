#include "server/wire/framing.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "common/mutex.h"
#include "protocol/frame.h"
#include "server/net/flusher.h"
#include "server/wire/codec.h"
#include "server/wire/websocket.h"

namespace fernwick {

Status BufferedReader::readFull(char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (start_ < end_) {
      size_t take = std::min(n - got, end_ - start_);
      std::memcpy(out + got, buf_ + start_, take);
      start_ += take;
      got += take;
      continue;
    }
    // Large remainders go straight to their destination.
    bool direct = n - got >= sizeof buf_;
    auto r = direct ? conn_.read(out + got, n - got) : conn_.read(buf_, sizeof buf_);
    if (!r.ok()) return r.status();
    if (*r == 0) {
      return got == 0 ? Status::error(StatusCode::kEndOfStream, "EOF")
                      : Status::error(StatusCode::kUnexpectedEnd, "unexpected EOF");
    }
    if (direct) {
      got += *r;
    } else {
      start_ = 0;
      end_ = *r;
    }
  }
  return {};
}

Status BufferedReader::startFrame(std::chrono::nanoseconds within) {
  conn_.clearReadDeadline();
  if (start_ == end_) {
    auto r = conn_.read(buf_, sizeof buf_);
    if (!r.ok()) return r.status();
    if (*r == 0) return Status::error(StatusCode::kEndOfStream, "EOF");
    start_ = 0;
    end_ = *r;
  }
  conn_.setReadDeadline(std::chrono::steady_clock::now() + within);
  return {};
}

Result<uint32_t> readLength(BufferedReader& reader, uint32_t maxLength) {
  unsigned char prefix[kFrameHeaderSize];
  if (auto read = reader.readFull(reinterpret_cast<char*>(prefix), sizeof prefix); !read.ok()) return read;
  uint32_t length = readFrameLength(prefix);
  if (length > maxLength) {
    return Status::error(StatusCode::kTooLarge,
                         fmt::format("frame length {} exceeds the limit of {} bytes", length, maxLength));
  }
  return length;
}

// Every arriving payload, in a list, so that the one holding the most can be
// found when all of them together pass the budget. Its lock is a leaf: under
// it only the list, the counts and Connection::close (which takes no lock).
struct ArrivingRegistry {
  Mutex mu;
  ArrivingPayload* head GUARDED_BY(mu) = nullptr;
  size_t frames GUARDED_BY(mu) = 0;
  size_t bytes GUARDED_BY(mu) = 0;
  // Bytes of payloads whose connections the budget closed: still held until
  // their readers let go, but no longer counted against the budget.
  size_t closedBytes GUARDED_BY(mu) = 0;
  std::atomic<size_t> budget{kArrivingPayloadBudget};

  static ArrivingRegistry& get() {
    static ArrivingRegistry registry;
    return registry;
  }

  void add(ArrivingPayload& p) EXCLUDES(mu) {
    MutexLock lock(mu);
    p.next_ = head;
    if (head) head->prev_ = &p;
    head = &p;
    ++frames;
  }

  void remove(ArrivingPayload& p) EXCLUDES(mu) {
    MutexLock lock(mu);
    if (p.prev_) p.prev_->next_ = p.next_;
    else head = p.next_;
    if (p.next_) p.next_->prev_ = p.prev_;
    --frames;
    bytes -= p.bytes_;
    if (p.closedAtBytes_ > 0) closedBytes -= p.bytes_;
  }

  void grow(ArrivingPayload& p, size_t to) EXCLUDES(mu) {
    MutexLock lock(mu);
    bytes += to - p.bytes_;
    if (p.closedAtBytes_ > 0) closedBytes += to - p.bytes_;
    p.bytes_ = to;
    const size_t limit = budget.load(std::memory_order_relaxed);
    while (bytes - closedBytes > limit) {
      ArrivingPayload* most = nullptr;
      for (ArrivingPayload* q = head; q; q = q->next_) {
        if (q->closedAtBytes_ == 0 && q->bytes_ > 0 && (!most || q->bytes_ > most->bytes_)) most = q;
      }
      if (!most) break;
      most->closedAtBytes_ = most->bytes_;
      closedBytes += most->bytes_;
      most->conn_.close();
    }
  }
};

std::string bytesText(size_t n) {
  if (n >= (size_t{1} << 20) && n % (size_t{1} << 20) == 0) return fmt::format("{} MiB", n >> 20);
  return fmt::format("{} bytes", n);
}

ArrivingPayload::ArrivingPayload(Connection& conn) : conn_(conn) { ArrivingRegistry::get().add(*this); }

ArrivingPayload::~ArrivingPayload() { ArrivingRegistry::get().remove(*this); }

void ArrivingPayload::grewTo(size_t bytes) { ArrivingRegistry::get().grow(*this, bytes); }

std::string ArrivingPayload::closedForBudget() const {
  auto& registry = ArrivingRegistry::get();
  size_t held = 0;
  {
    MutexLock lock(registry.mu);
    held = closedAtBytes_;
  }
  if (held == 0) return {};
  return fmt::format(
      "its partly received frame holds {} bytes, the most while partly received frames exceed {}", held,
      bytesText(registry.budget.load(std::memory_order_relaxed)));
}

ArrivingPayloads arrivingPayloads() {
  auto& registry = ArrivingRegistry::get();
  MutexLock lock(registry.mu);
  return {registry.frames, registry.bytes};
}

void setArrivingPayloadBudget(size_t bytes) {
  ArrivingRegistry::get().budget.store(bytes, std::memory_order_relaxed);
}

Status appendArriving(BufferedReader& reader, std::string& payload, size_t n, ArrivingPayload& arriving) {
  // A length costs the client a few bytes; the memory for it must follow what
  // actually arrives, or a few thousand half-sent frames hold gigabytes.
  const size_t target = payload.size() + n;
  size_t got = payload.size();
  const size_t from = got;
  while (got < target) {
    size_t next = std::min(target, std::max(got + kPayloadFirstStep, 2 * got));
    // Memory may run out here first (an address-space limit, a full
    // machine): the frame is refused, the process goes on.
    try {
      payload.resize(next);
    } catch (const std::bad_alloc&) {
      std::string().swap(payload);
      return Status::error(StatusCode::kResourceExhausted,
                           fmt::format("no memory for its partly received frame of {} bytes", next));
    }
    arriving.grewTo(payload.capacity());
    if (auto read = reader.readFull(payload.data() + got, next - got); !read.ok()) {
      payload.resize(got);
      if (auto why = arriving.closedForBudget(); !why.empty()) {
        // The budget is memory the process holds, not just what its frames
        // count: the buffer goes back at once, and with it the pages that the
        // growth of every arriving frame left free in the heap.
        std::string().swap(payload);
        malloc_trim(0);
        return Status::error(StatusCode::kResourceExhausted, std::move(why));
      }
      if (got > from && read.code() == StatusCode::kEndOfStream) {
        return Status::error(StatusCode::kUnexpectedEnd, "unexpected EOF");
      }
      return read;
    }
    got = next;
  }
  return {};
}

Result<std::string> readPayload(BufferedReader& reader, uint32_t length) {
  std::string payload;
  if (length == 0) return payload;
  ArrivingPayload arriving(reader.connection());
  if (auto read = appendArriving(reader, payload, length, arriving); !read.ok()) return read;
  return payload;
}

Status skipArriving(BufferedReader& reader, size_t n, SkipPacer& pacer) {
  char scratch[kReaderBufferSize];
  for (size_t done = 0; done < n;) {
    auto allowed = pacer.allow(std::min(n - done, sizeof scratch));
    if (!allowed.ok()) return allowed.status();
    const size_t take = std::min({*allowed, n - done, sizeof scratch});
    if (auto read = reader.readFull(scratch, take); !read.ok()) {
      if (done > 0 && read.code() == StatusCode::kEndOfStream) {
        return Status::error(StatusCode::kUnexpectedEnd, "unexpected EOF");
      }
      return read;
    }
    done += take;
  }
  return {};
}

Result<std::string> readMessage(BufferedReader& reader, uint32_t maxLength) {
  auto length = readLength(reader, maxLength);
  if (!length.ok()) return length.status();
  return readPayload(reader, *length);
}

void appendFrameHeader(std::string& out, Framing framing, size_t n) {
  if (framing == Framing::kWebSocket) {
    ws::appendHeader(out, ws::kBinary, n);
  } else {
    appendFrameLength(out, n);
  }
}

std::shared_ptr<const std::string> framed(Framing framing, std::string_view payload) {
  auto frame = std::make_shared<std::string>();
  frame->reserve(ws::kMaxHeaderSize + payload.size());
  appendFrameHeader(*frame, framing, payload.size());
  *frame += payload;
  return frame;
}

Status writeMessage(Connection& conn, const google::protobuf::Message& message, Flusher& flusher) {
  auto encoded = encodeMessage(message);
  if (!encoded.ok()) return encoded.status();
  return conn.sendAndWait(framed(conn.framing(), *encoded), flusher);
}

}  // namespace fernwick
