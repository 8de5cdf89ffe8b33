/*
 * Takes a mutex by blocking or, on the one thread marked as dying, by polling try_lock up to a
 * deadline. MarkThisThreadDying publishes a wait and a thread id in atomics that the constructor
 * reads; the address of a lock that times out goes into a fixed table, which later constructors
 * consult to choose the deadline.
 */
#include "platform/base/BoundedLock.h"

#include <time.h>
#include <unistd.h>

#include <atomic>

namespace qel {
namespace {

std::atomic<pid_t> dyingThread{0};
std::atomic<int> dyingWaitMs{0};

// Locks the dying thread gave up on once: later tries do not wait again,
// so many operations on one busy lock stay within one wait.
constexpr int kGivenUpSlots = 16;
std::atomic<const void*> givenUp[kGivenUpSlots];

bool GivenUpBefore(const void* mu) {
  for (const auto& slot : givenUp) {
    if (slot.load(std::memory_order_relaxed) == mu) return true;
  }
  return false;
}

void RememberGivenUp(const void* mu) {
  for (auto& slot : givenUp) {
    const void* empty = nullptr;
    if (slot.compare_exchange_strong(empty, mu)) return;
  }
}

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

BoundedLock::BoundedLock(Mutex& mu) NO_THREAD_SAFETY_ANALYSIS : mu_(mu.Native()) {
  const pid_t dying = dyingThread.load(std::memory_order_acquire);
  if (dying == 0 || dying != gettid()) {
    mu_.lock();
    owned_ = true;
    return;
  }
  // For a remembered lock the deadline is the current time, yet the loop still tries once before
  // it gives up.
  const int64_t deadline = MonotonicMs() + (GivenUpBefore(&mu_) ? 0 : dyingWaitMs.load(std::memory_order_relaxed));
  for (;;) {
    if (mu_.try_lock()) {
      owned_ = true;
      return;
    }
    if (MonotonicMs() >= deadline) {
      RememberGivenUp(&mu_);
      return;
    }
    const timespec pause{0, 1000000};  // 1 ms
    nanosleep(&pause, nullptr);
  }
}

void BoundedLock::MarkThisThreadDying(int waitMs) {
  dyingWaitMs.store(waitMs, std::memory_order_relaxed);
  // Stored last with release order, so whoever reads the id with acquire also sees the wait.
  dyingThread.store(gettid(), std::memory_order_release);
}

}  // namespace qel
