// The download task manager: a queue of add, stop, restart and delete
// commands executed in order by one operator thread against the task list,
// one segmented download (CDownloadManager) per task, and the delivery of
// every download notification as one IDownloaderManagerCallBack operation.
//
//   ns_ZOR::DownloaderManager engine;
//   engine.SetCallback(&myCallback);
//   engine.AddTask(url.c_str(), folder.c_str(), "", 7, "", digests.c_str(), 0);
//   ... OnTaskSucceeded(7) or OnTaskFailed(7, code) arrive on engine threads ...
//   engine.DeleteTask(7);
//
// Destruction stops the operator thread (queued commands are dropped), then
// stops and frees every task; a running task may still report result 13 to
// the callback while that happens. Nothing is called after it returned.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "download/IObserver.h"
#include "download/taskmgr/CTaskManager.h"
#include "download/taskmgr/CTaskOperator.h"
#include "download/taskmgr/IDownloaderManager.h"
#include "download/taskmgr/IDownloaderManagerCallBack.h"
#include "platform/base/Mutex.h"

namespace ns_ZOR {

// How a record reaches a window set with SetNotifyWindow: the window side
// registers it once (the UI toolkit's message queue). It takes the record
// (the window then owns it) and returns false when it could not be posted.
using NotifyPoster = std::function<bool(int window, unsigned message, std::unique_ptr<NotifyRecord> record)>;
void SetNotifyPoster(NotifyPoster poster);

// Delivers one record to the callback operation of its type: the texts of
// types 0, 8 and 11 as they are, type 16 split at its first ":" into domain
// and addresses (no call without one); unknown types reach nothing.
// Returns false when no operation was called.
bool DeliverNotification(const NotifyRecord& record, IDownloaderManagerCallBack& callback);

class DownloaderManager : public IDownloaderManager, public IObserver {
 public:
  DownloaderManager();
  ~DownloaderManager() override;
  DownloaderManager(const DownloaderManager&) = delete;
  DownloaderManager& operator=(const DownloaderManager&) = delete;

  bool StopTask(int taskId) override;
  bool RestartTask(int taskId) override;
  int AddTask(const char* url, const char* saveFolder, const char* fileName, int taskId,
              const char* expectedVersion, const char* digestList, int redownload) override;
  bool DeleteTask(int taskId) override;
  bool QueryTaskInfo(int taskId, TaskInfo* info) override;
  bool DeleteTaskIfExists(int taskId) override;
  void SetNotifyWindow(int window, unsigned message) override;
  void SetCallback(IDownloaderManagerCallBack* callback) override;
  std::string GetCurrentPartialPath() override;

  // Number of tasks in the list.
  int TaskCount();
  // Why the task's download last failed, in words ("404 Not Found from every
  // address", "connection refused", the TLS or resolver error, ...); "" when
  // it did not fail or nothing more than the result code is known.
  std::string TaskFailure(int taskId);
  // Queues a delete of every task when there is at least one; false otherwise.
  bool DeleteAllTasks();

  // Connections (and segments) of every task added from now on, 1 to 63
  // (by default the setting timings.downloadConnections).
  void SetConnectionCount(int count);

  // Waits until every queued command has been executed; false when the
  // bound passed first. For callers that must know a stop has taken effect
  // (a command-line tool before it exits, tests).
  bool WaitUntilIdle(std::chrono::milliseconds bound);

  // IObserver: called by the downloads on their threads; delivers the record
  // (see DeliverNotification) and frees it, or hands it to the window.
  void Notify(std::unique_ptr<NotifyRecord> record, int param) override;

 private:
  // Sets where notifications go and waits until no delivery to the old
  // target is in progress (so a replaced callback is never called again).
  void ReplaceSink(IDownloaderManagerCallBack* callback, int window, unsigned message);

  qel::Mutex replaceMu_;  // one ReplaceSink at a time
  qel::Mutex sinkMu_;     // guards the members below, held only briefly
  std::condition_variable sinkDrained_;
  IDownloaderManagerCallBack* callback_ = nullptr;
  int window_ = 0;
  unsigned message_ = 0;
  uint64_t sinkGeneration_ = 0;   // bumped by every ReplaceSink
  size_t inFlight_[2] = {0, 0};  // deliveries in progress, by generation parity

  CTaskManager tasks_;      // its downloads report to this object
  CTaskOperator operator_;  // drives tasks_
};

}  // namespace ns_ZOR
