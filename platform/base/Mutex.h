// A mutex the thread-safety analysis knows (platform/base/ThreadAnnotations.h)
// and its scoped lock. Members it guards say so with GUARDED_BY(mu_);
// condition variables wait on MutexLock::Native(), with the predicate
// declared REQUIRES(mu_).
#pragma once

#include <mutex>

#include "platform/base/ThreadAnnotations.h"

namespace qel {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // The standard mutex underneath, for what takes one (BoundedLock, a
  // condition variable through MutexLock).
  std::mutex& Native() RETURN_CAPABILITY(this) { return mu_; }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.Native()) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Gives the mutex up for a while (work that must not hold it) and takes
  // it again.
  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  // What a std::condition_variable waits with; the wait gives the mutex up
  // and has it again when it returns.
  std::unique_lock<std::mutex>& Native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace qel
