// The task list: one node per task id, each owning its segmented download.
// Changes (insert, erase, pause, resume) are made by the operator thread
// only (CTaskOperator); the queries may come from any thread, including the
// downloads' own threads inside a callback.
//
// While a change runs on a task (its start or stop may wait for the
// download's threads) the list is "not ready": the queries that read a
// download answer false or "" instead of waiting. The list lock itself is
// held only briefly, never across a start or stop, so a download that is
// being stopped may still call the queries from its last callbacks.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "download/IObserver.h"
#include "download/taskmgr/IDownloaderManager.h"
#include "platform/base/Mutex.h"

class CDownloadManager;

namespace ns_ZOR {

class CTaskManager {
 public:
  // Every new task's download reports to `observer` (may be null).
  explicit CTaskManager(IObserver* observer);
  // Stops and frees every task.
  ~CTaskManager();
  CTaskManager(const CTaskManager&) = delete;
  CTaskManager& operator=(const CTaskManager&) = delete;

  // Replaces any task with the same id, appends a new one (it becomes the
  // current task) and starts its download. Returns pid, or -1 when it could
  // not start (the node stays; the failure is reported as result 5).
  int InsertTask(const std::optional<std::string>& url, const std::optional<std::string>& saveFolder,
                 const std::string& fileName, int pid, const std::string& expectedVersion,
                 const std::string& digestList, int redownload);
  // Stops the task's download (it may still report result 13), frees it and
  // removes the node. True (also when there is no such task).
  bool EraseTask(int taskId);
  // Silences the task's download and stops it; the node stays. True.
  bool PauseTask(int taskId);
  // Restarts a stopped task from its partial file; true without doing
  // anything while its download still runs. False when there is no such
  // task or the download could not start again.
  bool ResumeTask(int taskId);
  // Stops and frees every task; false when there was none.
  bool EraseAllTasks();
  // Connections of the tasks inserted from now on (1 to 63; by default
  // CDownloadManager::DefaultThreadCount()).
  void SetThreadCount(int count);

  // Any thread. False while a change runs or when there is no such task.
  bool QueryTaskInfo(int taskId, TaskInfo* info) const;
  int TaskCount() const;
  bool HasTask(int taskId) const;
  // The current task's partial file path; "" when there is none or a change runs.
  std::string CurrentPartialPath() const;
  // Why the task's last attempt failed, in words (CDownloadManager::
  // FailureText); "" when unknown, when a change runs or there is no such task.
  std::string TaskFailure(int taskId) const;

 private:
  struct TaskNode {
    std::unique_ptr<CDownloadManager> download;
    std::string url;
    std::string saveFolder;
    std::string fileName;
    int taskId = 0;
  };
  using List = std::list<std::unique_ptr<TaskNode>>;

  // Under mu_: the node of an id, or end().
  List::iterator Find(int taskId) REQUIRES(mu_);
  List::const_iterator Find(int taskId) const REQUIRES(mu_);
  // Reports that a task ended without running (result 5), as its download would.
  void ReportFailed(int taskId, int result);
  // Marks a change as running (queries answer "not ready") or finished.
  void SetBusy(bool busy);

  IObserver* const observer_;
  mutable qel::Mutex mu_;
  List list_ GUARDED_BY(mu_);
  TaskNode* current_ GUARDED_BY(mu_) = nullptr;  // a node of list_ or null
  bool busy_ GUARDED_BY(mu_) = false;  // the "ready" flag, inverted
  int threadCount_ GUARDED_BY(mu_);
};

}  // namespace ns_ZOR
