// How frames leave for clients without blocking: what the kernel takes at
// once, and the rest through the flusher. The tick holds one for its life;
// trySend is safe from many sender threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/status.h"
#include "server/net/connection.h"
#include "server/net/flusher.h"

namespace fernwick {

class FrameSender {
 public:
  virtual ~FrameSender() = default;
  // As Connection::trySend: a frame that fails once this has returned is
  // reported to failures, with tag.
  virtual Result<Connection::SendOutcome> trySend(Connection& conn, std::shared_ptr<const std::string> frame,
                                                  FrameFailures& failures, int64_t tag) = 0;
};

// The server's: the connection's own non-blocking send, then the flusher.
class FlushingSender final : public FrameSender {
 public:
  explicit FlushingSender(Flusher& flusher) : flusher_(flusher) {}
  Result<Connection::SendOutcome> trySend(Connection& conn, std::shared_ptr<const std::string> frame,
                                          FrameFailures& failures, int64_t tag) override {
    return conn.trySend(std::move(frame), flusher_, &failures, tag);
  }

 private:
  Flusher& flusher_;
};

}  // namespace fernwick
