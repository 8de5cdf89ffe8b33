/*
 * Counts retries against one limit and hands over queued ids by swap; Take leaves the counter
 * alone, so spent retries stay spent.
 */
#include "ui/window/RetryList.h"
#include "platform/base/Mutex.h"

int RetryList::Add(int taskId, const std::function<void()>& counted) {
  qel::MutexLock lock(mu_);
  if (count_ >= limit_) return 0;
  ids_.push_back(taskId);
  if (counted) counted();
  return ++count_;
}

std::vector<int> RetryList::Take() {
  qel::MutexLock lock(mu_);
  std::vector<int> out;
  out.swap(ids_);
  return out;
}

int RetryList::Count() const {
  qel::MutexLock lock(mu_);
  return count_;
}
