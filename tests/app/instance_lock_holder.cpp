// Takes the named single-instance lock, reports it with a "holder.ready"
// file in the runtime folder, and keeps it until standard input closes.
#include <cstdio>
#include <fstream>

#include "platform/InstanceLock.h"
#include "platform/base/Paths.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  qel::InstanceLock lock;
  if (lock.Acquire(argv[1]) != qel::InstanceLock::Result::kAcquired) return 1;
  std::ofstream(qel::RuntimeFolder() + "../holder.ready") << "1";
  while (std::getchar() != EOF) {
  }
  return 0;
}
