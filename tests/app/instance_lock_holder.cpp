// Takes the named single-instance lock, reports it with a "holder.ready"
// file in the runtime folder, and keeps it until standard input closes.
// With a second argument it is a running instance with a log: it opens that
// log first (as qel does), writes one line, and closes the log at its end.
#include <cstdio>
#include <fstream>
#include <string>

#include "app/log/CSimpleLog.h"
#include "platform/InstanceLock.h"
#include "platform/base/Paths.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  if (argc == 3) qel::CSimpleLog::Open(argv[2]);
  qel::InstanceLock lock;
  if (lock.Acquire(argv[1]) != qel::InstanceLock::Result::kAcquired) return 1;
  if (argc == 3) QLOG_INFO("holder running, owner=[%d].", qel::CSimpleLog::IsOwner() ? 1 : 0);
  std::ofstream(qel::RuntimeFolder() + "../holder.ready") << "1";
  while (std::getchar() != EOF) {
  }
  if (argc == 3) qel::CSimpleLog::Close();
  return 0;
}
