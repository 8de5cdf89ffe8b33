// Manual- and auto-reset events, the stand-in for Windows event objects.
// Wait() with a bound returns whether the event was signalled; an auto-reset
// event is reset again by the wait that it releases.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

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
      std::lock_guard<std::mutex> lock(mu_);
      set_ = true;
    }
    if (autoReset_) cv_.notify_one(); else cv_.notify_all();
  }
  void ResetEvent() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = false;
  }
  bool IsSet() const {
    std::lock_guard<std::mutex> lock(mu_);
    return set_;
  }
  // Waits until set or until the bound passes; true when set.
  bool WaitFor(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, bound, [this] { return set_; })) return false;
    if (autoReset_) set_ = false;
    return true;
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return set_; });
    if (autoReset_) set_ = false;
  }

 private:
  const bool autoReset_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_;  // guarded by mu_
};

}  // namespace qel
