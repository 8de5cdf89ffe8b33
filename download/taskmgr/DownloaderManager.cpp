/*
 * Turns task requests into commands for the operator thread and passes the downloads'
 * notifications on to the owner. Changes to tasks go through operator_ to tasks_, while the info,
 * count and path queries read tasks_ directly. Notifications come back through Notify, which hands
 * each record to the window poster or, by way of DeliverNotification, to the callback. Notify and
 * ReplaceSink share a pair of in-flight counters, so that a setter returns only after the old
 * target has drained.
 */
#include "download/taskmgr/DownloaderManager.h"

#include <utility>

#include "app/log/CSimpleLog.h"
#include "platform/base/Mutex.h"

namespace ns_ZOR {
namespace {

// One poster serves every manager in the process, so it has its own lock instead of a manager's
// sinkMu_.
qel::Mutex g_posterMu;
NotifyPoster g_poster GUARDED_BY(g_posterMu);

}  // namespace

void SetNotifyPoster(NotifyPoster poster) {
  qel::MutexLock lock(g_posterMu);
  g_poster = std::move(poster);
}

bool DeliverNotification(const NotifyRecord& r, IDownloaderManagerCallBack& cb) {
  const int id = r.taskId;
  switch (r.type) {
    case kNotifyFileName:
      cb.OnFileName(id, r.text);
      return true;
    case kNotifyFileSize:
      cb.OnFileSize(id, r.a);
      return true;
    case kNotifyFinished:
      QLOG_INFO("finished, task_id=[%d], result=[%d]", id, static_cast<int>(r.a));
      if (r.a == kResultOk) {
        cb.OnTaskSucceeded(id);
      } else {
        cb.OnTaskFailed(id, static_cast<int>(r.a));
      }
      return true;
    case kNotifyProgress:
      cb.OnTaskProgress(id, r.progress.downloaded, r.progress.remoteSize, r.progress.speed);
      return true;
    case kNotifySegmentLength:
      // Three record types share this operation; the third argument, 0, 1 or 2, tells them apart.
      cb.OnConnectionEvent(id, r.index, 0, r.a);
      return true;
    case kNotifyConnectionBytes:
      cb.OnConnectionEvent(id, r.index, 1, r.a);
      return true;
    case kNotifyBuffered:
      cb.OnConnectionEvent(id, r.index, 2, r.a);
      return true;
    case kNotifyStarted:
      cb.OnTaskStarted(id);
      return true;
    case kNotifyServerAddress:
      cb.OnServerAddress(id, r.text);
      return true;
    case kNotifyAttempt:
      cb.OnRetry(id, static_cast<int>(r.a));
      return true;
    case kNotifyAttemptEnd:
      cb.OnAttemptEnd(id, static_cast<int>(r.b), static_cast<int>(r.c));
      return true;
    case kNotifyFileMd5:
      cb.OnFileMd5(id, r.text);
      return true;
    case kNotifyMd5Matched:
      cb.OnMd5Matched(id);
      return true;
    case kNotifyFileError:
      cb.OnPackageOptionFailed(id, static_cast<int>(r.b), static_cast<int>(r.c));
      return true;
    case kNotifySiteInfoFailed:
      cb.OnGetPackageInfoFailed(id, static_cast<int>(r.a));
      return true;
    case kNotifyClearDnsCache:
      cb.OnClearDnsCache(id, static_cast<int>(r.a));
      return true;
    case kNotifyDnsInfo: {
      // Only the first colon splits: "host:x,y" has it at 4 and gives "host" and "x,y". A colon at
      // the very end gives an empty address text, not an error.
      const size_t colon = r.text.find(':');
      if (colon == std::string::npos) return false;
      cb.OnQueryDns(id, r.text.substr(0, colon), r.text.substr(colon + 1));
      return true;
    }
    default:
      return false;
  }
}

// The declaration order of the members matters here: the sink state exists before tasks_ receives
// this object as observer, and operator_ comes last because its thread uses tasks_ as soon as it
// starts.
DownloaderManager::DownloaderManager() : tasks_(this), operator_(&tasks_) {
  if (!operator_.Start()) QLOG_ERROR("create download main thread failed!");
}

DownloaderManager::~DownloaderManager() {
  // The operator thread first, so nothing else touches the list; then every
  // task, each stopped and joined before its download is freed.
  operator_.Shutdown();
  tasks_.EraseAllTasks();
}

bool DownloaderManager::StopTask(int taskId) {
  TaskCommand c;
  c.type = kHandleStop;
  c.taskId = taskId;
  return operator_.Queue(std::move(c));
}

bool DownloaderManager::RestartTask(int taskId) {
  TaskCommand c;
  c.type = kHandleRestart;
  c.taskId = taskId;
  return operator_.Queue(std::move(c));
}

int DownloaderManager::AddTask(const char* url, const char* saveFolder, const char* fileName, int taskId,
                               const char* expectedVersion, const char* digestList, int redownload) {
  // Refuses early, before any text is copied. Queue tests the state again, since a shutdown may
  // begin in between.
  if (!operator_.Running()) return -1;
  // A null url passes with a positive id: null with 7 is queued, null with 0 gives -1.
  if (!url && taskId <= 0) return -1;
  TaskCommand c;
  c.type = kHandleAdd;
  c.pid = taskId;
  c.flag = redownload;
  // A null url or folder stays absent, which differs from an empty text. For the three plain
  // strings below, null and "" end up the same.
  if (url) c.url = url;
  if (saveFolder) c.saveFolder = saveFolder;
  if (fileName) c.fileName = fileName;
  if (expectedVersion) c.expectedVersion = expectedVersion;
  if (digestList) c.digestList = digestList;
  return operator_.Queue(std::move(c)) ? taskId : -1;
}

bool DownloaderManager::DeleteTask(int taskId) {
  TaskCommand c;
  c.type = kHandleDelete;
  c.taskId = taskId;
  return operator_.Queue(std::move(c));
}

bool DownloaderManager::QueryTaskInfo(int taskId, TaskInfo* info) {
  if (!info) return false;
  return tasks_.QueryTaskInfo(taskId, info);
}

bool DownloaderManager::DeleteTaskIfExists(int taskId) {
  // Looks at the list as it stands, not at the queue, so a task whose add is still waiting is not
  // found and no delete is queued.
  if (!tasks_.HasTask(taskId)) return false;
  return DeleteTask(taskId);
}

void DownloaderManager::SetNotifyWindow(int window, unsigned message) { ReplaceSink(nullptr, window, message); }

void DownloaderManager::SetCallback(IDownloaderManagerCallBack* callback) { ReplaceSink(callback, 0, 0); }

std::string DownloaderManager::GetCurrentPartialPath() { return tasks_.CurrentPartialPath(); }

int DownloaderManager::TaskCount() { return tasks_.TaskCount(); }

std::string DownloaderManager::TaskFailure(int taskId) { return tasks_.TaskFailure(taskId); }

bool DownloaderManager::DeleteAllTasks() {
  if (tasks_.TaskCount() <= 0) return false;
  TaskCommand c;
  c.type = kHandleDeleteAll;
  return operator_.Queue(std::move(c));
}

// Applied at once instead of queued, so it can overtake commands still waiting.
void DownloaderManager::SetConnectionCount(int count) { tasks_.SetThreadCount(count); }

bool DownloaderManager::WaitUntilIdle(std::chrono::milliseconds bound) { return operator_.WaitUntilIdle(bound); }

void DownloaderManager::Notify(std::unique_ptr<NotifyRecord> record, int /*param*/) {
  if (!record) return;
  IDownloaderManagerCallBack* callback = nullptr;
  int window = 0;
  unsigned message = 0;
  size_t slot = 0;
  {
    // Target and slot are read under one lock, so each delivery is counted in the slot that
    // ReplaceSink will wait on when it retires that target.
    qel::MutexLock lock(sinkMu_);
    callback = callback_;
    window = window_;
    message = message_;
    slot = sinkGeneration_ & 1;
    ++inFlight_[slot];
  }
  // The window needs both numbers. With window 5 and message 0 the callback branch is tried, but
  // SetNotifyWindow has cleared the callback, so the record is just freed.
  if (window != 0 && message != 0) {
    NotifyPoster poster;
    {
      qel::MutexLock posterLock(g_posterMu);
      // Copied so that the poster runs without g_posterMu held.
      poster = g_poster;
    }
    if (poster) poster(window, message, std::move(record));
  } else if (callback) {
    // No lock of this class is held here, so other deliveries can run at the same time.
    DeliverNotification(*record, *callback);
  }
  qel::MutexLock lock(sinkMu_);
  if (--inFlight_[slot] == 0) sinkDrained_.notify_all();
}

void DownloaderManager::ReplaceSink(IDownloaderManagerCallBack* callback, int window, unsigned message) {
  // If two replacements overlapped, the second would flip the parity back and send new deliveries
  // into the slot the first is still waiting on.
  qel::MutexLock serial(replaceMu_);
  qel::MutexLock lock(sinkMu_);
  callback_ = callback;
  window_ = window;
  message_ = message;
  // Deliveries that began before this point count in the old slot; new
  // ones count in the other, so the wait below cannot be starved.
  const size_t old = sinkGeneration_++ & 1;
  // With generation 4, old is 0 and later deliveries count in slot 1. The wait releases sinkMu_,
  // which Notify needs to count down. Called from inside a callback, it would wait for its own
  // delivery and never return.
  sinkDrained_.wait(lock.Native(), [&]() REQUIRES(sinkMu_) { return inFlight_[old] == 0; });
}

}  // namespace ns_ZOR
