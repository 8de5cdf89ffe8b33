// Manual- and auto-reset events, the stand-in for Windows event objects.
// Wait() with a bound returns whether the event was signalled; an auto-reset
// event is reset again by the wait that it releases.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/base/Mutex.h"

namespace qel {

class Event {
 public:
  enum class Reset { kManual, kAuto };
  explicit Event(Reset mode = Reset::kManual, bool initiallySet = false)
      : autoReset_(mode == Reset::kAuto), set_(initiallySet) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set() {
    {
      qel::MutexLock lock(mu_);
      set_ = true;
    }
    if (autoReset_) cv_.notify_one(); else cv_.notify_all();
  }
  void ResetEvent() {
    qel::MutexLock lock(mu_);
    set_ = false;
  }
  bool IsSet() const {
    qel::MutexLock lock(mu_);
    return set_;
  }
  // Waits until set or until the bound passes; true when set.
  bool WaitFor(std::chrono::milliseconds bound) {
    qel::MutexLock lock(mu_);
    if (!cv_.wait_for(lock.Native(), bound, [this]() REQUIRES(mu_) { return set_; })) return false;
    if (autoReset_) set_ = false;
    return true;
  }
  void Wait() {
    qel::MutexLock lock(mu_);
    cv_.wait(lock.Native(), [this]() REQUIRES(mu_) { return set_; });
    if (autoReset_) set_ = false;
  }

 private:
  const bool autoReset_;
  mutable qel::Mutex mu_;
  std::condition_variable cv_;
  bool set_ GUARDED_BY(mu_);
};

}  // namespace qel
