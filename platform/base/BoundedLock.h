// A lock guard for the locks a dying process may still need. Normally it
// takes its mutex like std::lock_guard. Once a thread has been marked as
// dying (the crash handler does so for the thread that faulted), every lock
// that thread takes through BoundedLock is tried for a bounded time and then
// given up, so a crash inside a lock holder never hangs the dying process;
// a lock given up once is afterwards tried without waiting.
// Callers check the guard and skip their work when it does not own the lock
// (the thread-safety analysis takes the lock as held after the guard is
// made: the check is the caller's).
#pragma once

#include <mutex>

#include "platform/base/Mutex.h"

namespace qel {

class SCOPED_CAPABILITY BoundedLock {
 public:
  explicit BoundedLock(Mutex& mu) ACQUIRE(mu);
  ~BoundedLock() RELEASE() {
    if (owned_) mu_.unlock();
  }
  BoundedLock(const BoundedLock&) = delete;
  BoundedLock& operator=(const BoundedLock&) = delete;

  explicit operator bool() const { return owned_; }

  // From now on the calling thread tries each lock for at most waitMs.
  // Async-signal-safe (two atomic stores); there is one dying thread.
  static void MarkThisThreadDying(int waitMs);

 private:
  std::mutex& mu_;
  bool owned_ = false;
};

}  // namespace qel
