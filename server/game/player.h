// One logged-in player's record: its name, position and chat read-mark.
// Shared by the registry, the sessions that admitted it and a tick's
// snapshot; any thread may use it, X, Y and the mark only under its lock.
#pragma once

#include <cstdint>
#include <string>

#include "common/mutex.h"
#include "server/wire/codec.h"

namespace fernwick {

class Player {
 public:
  Player(int64_t id, std::string username, int64_t x, int64_t y)
      : ID(id), Username(std::move(username)), usernameIsUtf8(isValidUtf8(Username)), X(x), Y(y) {}
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  Mutex& mutex() RETURN_CAPABILITY(mu_) { return mu_; }

  // Saves of one record go to the store one at a time, each with the position
  // as it stands when its turn comes, so that a slower save of an older
  // position never lands after a newer one (a session that began its save
  // just before a newer login took over, and the newer session's own save;
  // a session displaced before it began leaves without saving). beginSave
  // waits for the save before it to end and gives the position to save;
  // endSave lets the next one go. Called with no lock held; the lock is not
  // held in between.
  struct Position {
    int64_t x, y;
  };
  Position beginSave() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (saving_) saved_.wait(lock);
    saving_ = true;
    return {X, Y};
  }
  void endSave() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      saving_ = false;
    }
    saved_.notifyOne();
  }

  // constant after construction; read without the lock
  const int64_t ID;
  const std::string Username;
  const bool usernameIsUtf8;  // a name that is not cannot be encoded

  int64_t X GUARDED_BY(mu_);
  int64_t Y GUARDED_BY(mu_);
  int64_t LastSeenMsgTimestamp GUARDED_BY(mu_) = 0;
  // Whether the record's last line in the chat said it connected. Sessions
  // post "connected" and "disconnected" holding the lock, deciding by this
  // and by the registry, so the chat ends up saying what the registry does
  // however a takeover and an end interleave.
  bool shownOnline GUARDED_BY(mu_) = false;

 private:
  // They name this lock in their lock order (see docs/threads.md).
  friend class ChatLog;
  friend class Registry;

  Mutex mu_;
  bool saving_ GUARDED_BY(mu_) = false;
  CondVar saved_;
};

}  // namespace fernwick
