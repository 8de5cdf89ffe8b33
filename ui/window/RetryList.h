// The failed tasks waiting for a new download, and the retry counter shared
// by every task of the run: together at most `limit` retries, the failure
// after them is final.
//
// Threads: Add on the engine's and the install thread (the callbacks),
// Take on the install thread; one mutex guards both the list and the counter.
#pragma once
#include <functional>
#include <mutex>
#include <vector>

#include "platform/base/Mutex.h"

class RetryList {
 public:
  explicit RetryList(int limit) : limit_(limit) {}

  // Queues the task for a new download and counts the retry, running
  // `counted` (the task's own counts) under the same lock; the new counter,
  // or 0 when the retries are used up (nothing queued or run then).
  int Add(int taskId, const std::function<void()>& counted = {});
  // The queued task ids, in order; the list is empty afterwards.
  std::vector<int> Take();
  int Count() const;

 private:
  const int limit_;
  mutable qel::Mutex mu_;
  std::vector<int> ids_ GUARDED_BY(mu_);
  int count_ GUARDED_BY(mu_) = 0;
};
