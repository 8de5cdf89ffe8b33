#include "ui/window/RetryList.h"

int RetryList::Add(int taskId, const std::function<void()>& counted) {
  std::lock_guard<std::mutex> lock(mu_);
  if (count_ >= limit_) return 0;
  ids_.push_back(taskId);
  if (counted) counted();
  return ++count_;
}

std::vector<int> RetryList::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<int> out;
  out.swap(ids_);
  return out;
}

int RetryList::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}
