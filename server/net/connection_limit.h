// The cap on client connections open at once. The accept thread takes a slot
// for each connection it serves; the slot goes back when the connection's
// socket is closed, on whichever thread lets go of the handle last. Safe from
// any thread; slots may outlive the ConnectionLimit that gave them.
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace fernwick {

class ConnectionLimit {
 public:
  explicit ConnectionLimit(size_t cap);

  // A taken slot; an empty one (default-made) counts nothing.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    friend class ConnectionLimit;
    explicit Slot(std::shared_ptr<std::atomic<size_t>> open) : open_(std::move(open)) {}
    void release();

    std::shared_ptr<std::atomic<size_t>> open_;
  };

  // A slot, or none when cap connections are open.
  std::optional<Slot> tryTake();
  size_t cap() const { return cap_; }
  size_t open() const { return open_->load(std::memory_order_relaxed); }

 private:
  const size_t cap_;
  const std::shared_ptr<std::atomic<size_t>> open_;
};

// The cap for a process whose open-file limit is openFiles: that limit less
// the descriptors kept for everything but client connections
// (kDescriptorReserve), or half the limit when it is too small for that.
size_t connectionCapFor(rlim_t openFiles);

// connectionCapFor the process's open-file limit now.
size_t connectionCapForThisProcess();

}  // namespace fernwick
