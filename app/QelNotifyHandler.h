// What QelMgr tells the window (implemented by the window). QelMgr calls
// these operations on the thread that caused them, never marshalled: the
// download engine's threads for OnFinished and OnTotalProgress, the install
// thread for OnInstall. Implementations must be safe to call from several
// threads at once.
#pragma once

#include <cstdint>

struct ProductTask;

class QelNotifyHandler {
 public:
  virtual ~QelNotifyHandler() = default;

  // A download task ended; result 0 is success. A task that planning
  // refused (ProductTask::refused) fails at once and for good: retrying it
  // cannot help, so its failure is final.
  virtual void OnFinished(ProductTask& task, int result) = 0;
  // Byte sums over all tasks, the number of tasks and the number of tasks
  // whose downloaded count and total size are both above 0.
  virtual void OnTotalProgress(int64_t total, int64_t downloaded, int taskCount, int tasksWithData) = 0;
  // An installer ended; result 0 is success (a .NET installer accepted
  // after repeated failures reports 0 too).
  virtual void OnInstall(ProductTask& task, int result) = 0;
};
