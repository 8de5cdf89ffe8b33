// The download task manager's front door, in slot order. Every request but
// QueryTaskInfo (and the counting and path queries of DownloaderManager) is
// queued and executed in order on the manager's operator thread; outcomes
// arrive later through IDownloaderManagerCallBack. All texts are UTF-8.
#pragma once

#include <cstdint>
#include <string>

namespace ns_ZOR {

class IDownloaderManagerCallBack;

// Filled by QueryTaskInfo.
struct TaskInfo {
  int taskId = 0;
  int reserved = 0;
  int64_t fileSize = -1;    // remote size; -1 while not known
  int64_t downloaded = -1;  // bytes of the file present; -1 while the size is not known
  int64_t speed = 0;        // bytes per second over the current attempt, 0 in its first second
  std::string url;          // as given to AddTask
  std::string saveFolder;   // as given, or the temporary folder
  std::string fileName;     // as given; empty when the name comes from the URL
};

class IDownloaderManager {
 public:
  // Stops every task and the operator thread before anything they use is freed.
  virtual ~IDownloaderManager() = default;

  // Queues a stop (pause) of the task: it ends quietly, keeping its partial
  // file, and reports nothing more. False only when commands cannot run.
  virtual bool StopTask(int taskId) = 0;
  // Queues a restart of a stopped task (nothing happens while it still runs);
  // it resumes from its partial file. False only when commands cannot run.
  virtual bool RestartTask(int taskId) = 0;
  // Queues a new task: url (null: none), save folder (null: the temporary
  // folder), file name (null or empty: the name comes from the URL), the
  // caller's positive id (a task with the same id is stopped and replaced),
  // the minimum version of an already present file (may be empty), the
  // accepted MD5 digests separated by "," (may be empty), and whether to
  // delete what is there and download afresh. Returns the id at once, or -1
  // when commands cannot run or when there is neither url nor a positive id.
  // A task that cannot start reports OnTaskFailed with result 5.
  virtual int AddTask(const char* url, const char* saveFolder, const char* fileName, int taskId,
                      const char* expectedVersion, const char* digestList, int redownload) = 0;
  // Queues a delete: a running task is stopped (and reports result 13), then
  // removed. False only when commands cannot run.
  virtual bool DeleteTask(int taskId) = 0;
  // Synchronous: false while a command runs or when there is no such task.
  virtual bool QueryTaskInfo(int taskId, TaskInfo* info) = 0;
  // Queues a delete only when the task exists; false otherwise.
  virtual bool DeleteTaskIfExists(int taskId) = 0;
  // From now on notifications are posted to the window (a window handle:
  // a positive number, 0 none) with this message number (see
  // DownloaderManager); clears the callback.
  virtual void SetNotifyWindow(int window, unsigned message) = 0;
  // From now on notifications are delivered to the callback (not owned; it
  // must outlive this object or be replaced first); clears the window.
  // Both setters return once no delivery to the old target is in progress;
  // neither may be called from inside a callback operation.
  virtual void SetCallback(IDownloaderManagerCallBack* callback) = 0;
  // The partial file path of the current (most recently added) task, or "".
  virtual std::string GetCurrentPartialPath() = 0;
};

}  // namespace ns_ZOR
