// What the download task manager reports to its owner: one operation per
// notification of a download (download/IObserver.h), in this slot order.
//
// Threads: every operation is called on a thread of the download engine
// (the download's main thread or a connection's worker), concurrently across
// connections and tasks, never on the thread that called AddTask and never
// before AddTask has queued the task. Implementations must be thread-safe.
// While a stop or delete of a task runs, that task may still deliver its
// last operations; an implementation may call QueryTaskInfo, TaskCount and
// GetCurrentPartialPath from inside an operation (they answer without
// waiting for the running command), but must not wait for a command it
// queued itself.
//
// Texts are UTF-8 and valid only for the duration of the call.
#pragma once

#include <cstdint>
#include <string>

namespace ns_ZOR {

class IDownloaderManagerCallBack {
 public:
  // 0: the information connection learned the size; the name comes from the URL.
  virtual void OnFileName(int taskId, const std::string& fileName) = 0;
  // 1: right after OnFileName; the remote size in bytes.
  virtual void OnFileSize(int taskId, int64_t size) = 0;
  // 2: at most every progress interval while data arrives; speed in bytes per second.
  virtual void OnTaskProgress(int taskId, int64_t downloaded, int64_t total, int64_t speed) = 0;
  // 3: the download ended with result 0.
  virtual void OnTaskSucceeded(int taskId) = 0;
  // 4: the download ended with another result code (download/IObserver.h DownloadResult).
  virtual void OnTaskFailed(int taskId, int result) = 0;
  // 5: per connection. kind 0: its segment length was set; 1: its downloaded
  // count; 2: its buffered count.
  virtual void OnConnectionEvent(int taskId, int index, int kind, int64_t value) = 0;
  // 6: the download's main thread started.
  virtual void OnTaskStarted(int taskId) = 0;
  // 7: a connection started receiving from this dotted IPv4 address.
  virtual void OnServerAddress(int taskId, const std::string& address) = 0;
  // 8: an attempt starts (0 ...).
  virtual void OnRetry(int taskId, int attempt) = 0;
  // 9: an attempt failed and is retried; and once at the very end.
  virtual void OnAttemptEnd(int taskId, int attempt, int result) = 0;
  // 10: the finished file's digest: 32 upper-case hexadecimal digits, or "".
  virtual void OnFileMd5(int taskId, const std::string& md5) = 0;
  // 11: the digest matched an entry of the list.
  virtual void OnMd5Matched(int taskId) = 0;
  // 12: a file error: kind 1 partial file not created, 2 rename failed,
  // 3 not enough disk space, 4 truncation failed; error is the errno.
  virtual void OnPackageOptionFailed(int taskId, int kind, int error) = 0;
  // 13: code 1 the host could not be resolved or vetted, 2 the site
  // information failed every try.
  virtual void OnGetPackageInfoFailed(int taskId, int code) = 0;
  // 14: never sent by this engine.
  virtual void OnClearDnsCache(int taskId, int error) = 0;
  // 15: the host was resolved: its domain and the comma-separated addresses.
  virtual void OnQueryDns(int taskId, const std::string& domain, const std::string& addresses) = 0;

 protected:
  // Not owned by the task manager: never deleted through this interface.
  ~IDownloaderManagerCallBack() = default;
};

}  // namespace ns_ZOR
