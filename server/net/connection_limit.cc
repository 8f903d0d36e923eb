/*
 * Counts open client connections against a fixed cap, in an atomic counter that the limit and its
 * slots share through a shared_ptr. tryTake() adds one, and a Slot takes it off again when it is
 * destroyed or assigned over.
 */
#include "server/net/connection_limit.h"

#include <algorithm>

#include "server/limits.h"

namespace fernwick {

ConnectionLimit::ConnectionLimit(size_t cap) : cap_(cap), open_(std::make_shared<std::atomic<size_t>>(0)) {}

std::optional<ConnectionLimit::Slot> ConnectionLimit::tryTake() {
  // A failed exchange reloads open, so the cap is tested again before each new try.
  size_t open = open_->load(std::memory_order_relaxed);
  do {
    if (open >= cap_) return std::nullopt;
  } while (!open_->compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
  return Slot(open_);
}

ConnectionLimit::Slot& ConnectionLimit::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    open_ = std::move(other.open_);
  }
  return *this;
}

ConnectionLimit::Slot::~Slot() { release(); }

void ConnectionLimit::Slot::release() {
  if (open_) open_->fetch_sub(1, std::memory_order_relaxed);
  open_.reset();
}

// Unlimited counts as 2^30. With a reserve of 128, a limit of 257 gives 129 and 256 gives 128, so
// the two formulas meet.
size_t connectionCapFor(rlim_t openFiles) {
  if (openFiles == RLIM_INFINITY) openFiles = rlim_t{1} << 30;
  if (openFiles > 2 * kDescriptorReserve) return static_cast<size_t>(openFiles) - kDescriptorReserve;
  return static_cast<size_t>(openFiles / 2);
}

size_t connectionCapForThisProcess() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = RLIM_INFINITY;  // no limit known
  return connectionCapFor(limit.rlim_cur);
}

}  // namespace fernwick
