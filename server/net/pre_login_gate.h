// The places of connections that have not logged in yet, across every
// listener: at most a few per address key (address_key.h), and all of them
// together at most a share of the connection cap, so that one address cannot
// hold the cap and logged-in players and new logins always find room. The
// accept thread takes a place with each connection; the place is given back
// when the session logs in or the connection ends, whichever comes first.
// Safe from any thread; places may outlive the gate that gave them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/mutex.h"

namespace fernwick {

class PreLoginGate {
  struct State;

 public:
  // perAddress: places one key may hold; share: places all keys may hold.
  PreLoginGate(size_t perAddress, size_t share);

  // Why a place was refused.
  enum class Refusal {
    kAddress,  // the key holds perAddress places
    kShare,    // every place of the share is taken
  };

  // A taken place; an empty one (default-made) holds nothing. Given back
  // once, by release() or the destructor.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept = default;
    Place& operator=(Place&& other) noexcept;
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    void release();
    bool held() const { return state_ != nullptr; }

   private:
    friend class PreLoginGate;
    Place(std::shared_ptr<State> state, std::string key) : state_(std::move(state)), key_(std::move(key)) {}

    std::shared_ptr<State> state_;
    std::string key_;
  };

  // A place for key, or none, and then why in refused.
  std::optional<Place> tryEnter(const std::string& key, Refusal& refused);

  size_t perAddress() const { return perAddress_; }
  size_t share() const { return share_; }
  // Places held now, in all and by key.
  size_t held() const;
  size_t heldBy(const std::string& key) const;

 private:
  // A leaf lock: nothing else is taken while it is held.
  struct State {
    mutable Mutex mu;
    size_t total GUARDED_BY(mu) = 0;
    std::unordered_map<std::string, size_t> byKey GUARDED_BY(mu);
  };

  const size_t perAddress_;
  const size_t share_;
  const std::shared_ptr<State> state_;
};

// The share of a connection cap that connections not logged in may hold:
// half, rounded up, so that a cap of one still lets a client in.
size_t preLoginShareOf(size_t cap);

}  // namespace fernwick
