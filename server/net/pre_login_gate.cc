/*
 * Counts places under one mutex in a State that the gate and each held Place share, so a place can
 * still be given back after its gate is gone. The per-key counts add up to total.
 */
#include "server/net/pre_login_gate.h"

namespace fernwick {

PreLoginGate::PreLoginGate(size_t perAddress, size_t share)
    : perAddress_(perAddress), share_(share), state_(std::make_shared<State>()) {}

std::optional<PreLoginGate::Place> PreLoginGate::tryEnter(const std::string& key, Refusal& refused) {
  MutexLock lock(state_->mu);
  // Checked before byKey is touched, so a full share adds no entry for a new key, and kShare is
  // the answer when both limits are reached.
  if (state_->total >= share_) {
    refused = Refusal::kShare;
    return std::nullopt;
  }
  size_t& mine = state_->byKey[key];
  if (mine >= perAddress_) {
    refused = Refusal::kAddress;
    return std::nullopt;
  }
  ++mine;
  ++state_->total;
  return Place(state_, key);
}

size_t PreLoginGate::held() const {
  MutexLock lock(state_->mu);
  return state_->total;
}

size_t PreLoginGate::heldBy(const std::string& key) const {
  MutexLock lock(state_->mu);
  auto it = state_->byKey.find(key);
  return it == state_->byKey.end() ? 0 : it->second;
}

PreLoginGate::Place& PreLoginGate::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    key_ = std::move(other.key_);
  }
  return *this;
}

PreLoginGate::Place::~Place() { release(); }

void PreLoginGate::Place::release() {
  if (!state_) return;
  {
    MutexLock lock(state_->mu);
    auto it = state_->byKey.find(key_);
    if (--it->second == 0) state_->byKey.erase(it);
    --state_->total;
  }
  // Makes a second release a no-op; outside the lock's scope, as it may free the mutex.
  state_.reset();
}

size_t preLoginShareOf(size_t cap) { return cap - cap / 2; }

}  // namespace fernwick
