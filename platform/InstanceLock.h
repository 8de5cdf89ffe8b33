// The named single-instance lock (a named semaphore of count 1): an
// exclusive flock on a file in the runtime folder. The kernel drops the
// lock when the holder dies; the descriptor is close-on-exec, so no child
// ever holds it. Locks are per open file: two objects in one process
// exclude each other too.
#pragma once

#include <string>

namespace qel {

class InstanceLock {
 public:
  enum class Result {
    kAcquired,       // this object holds the lock now
    kAlreadyExists,  // another holder has it
    kFailed,         // no runtime folder, empty name, or the file cannot be opened (logged)
  };

  InstanceLock() = default;
  ~InstanceLock() { Release(); }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock `name` without waiting; a lock this object held before
  // is released first.
  Result Acquire(const std::string& name);
  void Release();
  bool Held() const { return fd_ >= 0; }

  // The lock file for `name`: RuntimeFolder() + the name with every byte
  // other than A-Z a-z 0-9 "_" "-" "." written as %XX, + ".lock". Distinct
  // names give distinct files, and none leaves the folder.
  static std::string FileName(const std::string& name);
  static std::string FilePath(const std::string& name);

 private:
  int fd_ = -1;
};

}  // namespace qel
