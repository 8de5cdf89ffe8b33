/*
 * Keeps a list of download tasks, each owning its CDownloadManager, and starts, stops, resumes and
 * removes them by id. mu_ guards the list, current_, busy_ and the thread count. Starting and
 * stopping run outside the mutex with busy_ set, and the queries that look into a download return
 * an empty or false answer during that time instead of waiting. These operations are meant for a
 * single operator thread, since they keep using a node after releasing the mutex; queries may come
 * from other threads.
 */
#include "download/taskmgr/CTaskManager.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/log/CSimpleLog.h"
#include "download/CDownloadManager.h"
#include "platform/base/Paths.h"
#include "platform/base/Utf8.h"
#include "platform/base/Mutex.h"

namespace ns_ZOR {
namespace {

constexpr size_t kMaxTempFolderChars = 1040;

// Changes only a to z, whatever the locale, so the bytes of multi-byte UTF-8 characters stay as
// they are.
std::string AsciiUpper(std::string text) {
  for (char& ch : text)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return text;
}

}  // namespace

CTaskManager::CTaskManager(IObserver* observer)
    : observer_(observer), threadCount_(CDownloadManager::DefaultThreadCount()) {}

// Downloads are stopped while the mutex and the other members still exist.
CTaskManager::~CTaskManager() { EraseAllTasks(); }

// The caller must hold mu_, also while it uses the iterator. An unknown id gives list_.end().
CTaskManager::List::iterator CTaskManager::Find(int taskId) {
  return std::find_if(list_.begin(), list_.end(), [&](const auto& n) { return n->taskId == taskId; });
}

CTaskManager::List::const_iterator CTaskManager::Find(int taskId) const {
  return std::find_if(list_.begin(), list_.end(), [&](const auto& n) { return n->taskId == taskId; });
}

// Takes mu_ itself, so operations call it after their own locked block has ended.
void CTaskManager::SetBusy(bool busy) {
  qel::MutexLock lock(mu_);
  busy_ = busy;
}

// Reports a failure that arises before there is a download to report it. Without an observer
// nothing is sent.
void CTaskManager::ReportFailed(int taskId, int result) {
  if (!observer_) return;
  auto record = std::make_unique<NotifyRecord>();
  record->taskId = taskId;
  record->type = kNotifyFinished;
  record->a = result;
  observer_->Notify(std::move(record), 0);
}

// pid serves as the task id and is also the return value on success. The download is fully
// configured before its node enters the list.
int CTaskManager::InsertTask(const std::optional<std::string>& url, const std::optional<std::string>& saveFolder,
                             const std::string& fileName, int pid, const std::string& expectedVersion,
                             const std::string& digestList, int redownload) {
  // Checked before EraseTask, so a null url leaves an existing task with this id in place.
  if (!url) {
    QLOG_ERROR("insert task, url is null, taskid=[%d].", pid);
    ReportFailed(pid, kResultSiteInfo);
    return -1;
  }
  // A task with the same id is stopped and removed first, which keeps ids unique in the list; Find
  // returns just the first match.
  EraseTask(pid);

  auto node = std::make_unique<TaskNode>();
  node->download = std::make_unique<CDownloadManager>();
  CDownloadManager& download = *node->download;
  download.SetObserver(observer_);
  download.SetMd5Check(true);
  download.SetDigestList(AsciiUpper(digestList));
  download.SetExpectedVersion(expectedVersion);
  int threads = 0;
  {
    qel::MutexLock lock(mu_);
    // The count is copied at insertion, so a later SetThreadCount affects only tasks inserted
    // after it.
    threads = threadCount_;
  }
  download.SetThreadCount(threads);
  node->taskId = pid;
  node->url = *url;
  node->fileName = fileName;

  if (saveFolder) {
    node->saveFolder = *saveFolder;
  } else {
    node->saveFolder = qel::PrivateTempFolder();
    // A folder path that is too long is treated like a missing one.
    if (qel::Utf8Length(node->saveFolder) > kMaxTempFolderChars) node->saveFolder.clear();
    // An empty folder makes Start fail, which reports the failure.
    if (node->saveFolder.empty()) QLOG_ERROR("insert task, no temporary folder, taskid=[%d].", pid);
  }

  // The node lives on the heap, so this pointer stays valid after the move into the list and when
  // other nodes come or go.
  TaskNode* added = node.get();
  {
    qel::MutexLock lock(mu_);
    list_.push_back(std::move(node));
    current_ = added;
    // Set in the same locked block that adds the node, so no query looks into the download before
    // Start has returned.
    busy_ = true;
  }
  // A download that cannot start has reported result 5 itself.
  const bool started = download.Start(added->url, added->saveFolder, added->fileName, pid, redownload != 0);
  SetBusy(false);
  // The node stays in the list even when Start failed, so TaskFailure can still be asked about it
  // and ResumeTask can try again.
  return started ? pid : -1;
}

// Returns true for an unknown id as well, which lets InsertTask call it unconditionally.
bool CTaskManager::EraseTask(int taskId) {
  std::unique_ptr<TaskNode> node;
  {
    qel::MutexLock lock(mu_);
    auto it = Find(taskId);
    if (it == list_.end()) return true;
    busy_ = true;
    // The node leaves the list under the mutex but is stopped and destroyed outside it, so a slow
    // Stop does not block queries.
    node = std::move(*it);
    // The following task becomes current, or the preceding one at the end.
    auto next = list_.erase(it);
    // With tasks 1, 2 and 3, erasing 2 makes 3 current; erasing 3 next makes 1 current.
    if (next != list_.end()) {
      current_ = next->get();
    } else if (!list_.empty()) {
      current_ = list_.back().get();
    } else {
      current_ = nullptr;
    }
  }
  // Its notifications stay on: a running download reports result 13.
  node->download->Stop();
  node.reset();
  SetBusy(false);
  return true;
}

// Unlike EraseTask, this turns notifications off before stopping, so the stop is not announced as
// a finished download, and it keeps the node for ResumeTask.
bool CTaskManager::PauseTask(int taskId) {
  CDownloadManager* download = nullptr;
  {
    qel::MutexLock lock(mu_);
    auto it = Find(taskId);
    if (it == list_.end()) return true;
    busy_ = true;
    download = (*it)->download.get();
  }
  // Only the operator thread removes nodes, so the download stays alive.
  download->EnableNotifications(false);
  download->Stop();
  SetBusy(false);
  return true;
}

bool CTaskManager::ResumeTask(int taskId) {
  TaskNode* node = nullptr;
  {
    qel::MutexLock lock(mu_);
    auto it = Find(taskId);
    if (it == list_.end()) return false;
    busy_ = true;
    node = it->get();
  }
  CDownloadManager& download = *node->download;
  // Notifications come back before Start, so that a failure to start can reach the observer.
  download.EnableNotifications(true);
  bool ok = false;
  switch (download.EnsureEndEvent()) {
    case 0:  // still running
      ok = true;
      break;
    case 1:
      // The stored url, folder and name are used again, with the redownload argument false.
      ok = download.Start(node->url, node->saveFolder, node->fileName, taskId, false);
      break;
    default:
      break;
  }
  SetBusy(false);
  return ok;
}

// Returns false when there was nothing to erase. Otherwise the whole list is swapped out at once,
// so lookups find no task while the downloads are stopped one after another.
bool CTaskManager::EraseAllTasks() {
  List all;
  {
    qel::MutexLock lock(mu_);
    if (list_.empty()) return false;
    busy_ = true;
    all.swap(list_);
    current_ = nullptr;
  }
  for (auto& node : all) {
    node->download->Stop();
    node.reset();
  }
  SetBusy(false);
  return true;
}

void CTaskManager::SetThreadCount(int count) {
  qel::MutexLock lock(mu_);
  // A count outside 1 to 63, the segment limit of the partial file, is ignored and the previous
  // value stays.
  if (count >= 1 && count <= 63) threadCount_ = count;
}

// False means either an unknown task or an operation in progress. The mutex is held to the end, so
// the node cannot be removed meanwhile.
bool CTaskManager::QueryTaskInfo(int taskId, TaskInfo* info) const {
  qel::MutexLock lock(mu_);
  if (busy_) return false;
  auto it = Find(taskId);
  if (it == list_.end()) return false;
  const TaskNode& node = **it;
  const CDownloadManager& download = *node.download;

  info->taskId = taskId;
  const int64_t size = download.RemoteSize();
  const int64_t downloaded = size > 0 ? download.DownloadedBytes() : -1;
  // With the size or progress unknown the call still succeeds, but only the id and the two -1
  // values are set; speed, url and names keep what the caller had in them.
  if (size <= 0 || downloaded < 0) {
    info->fileSize = -1;
    info->downloaded = -1;
    return true;
  }
  const uint64_t total = download.TotalBytes();
  const int64_t elapsedMs = CDownloadManager::NowTick() - download.StartTick();
  info->fileSize = size;
  info->downloaded = downloaded;
  // The average uses whole seconds: 1,000,000 bytes in 2500 ms give 1,000,000 / 2 = 500,000 per
  // second. Below 1000 ms the divisor would be 0, so the speed is 0.
  info->speed = elapsedMs >= 1000 ? static_cast<int64_t>(total / static_cast<uint64_t>(elapsedMs / 1000)) : 0;
  info->url = node.url;
  info->saveFolder = node.saveFolder;
  info->fileName = node.fileName;
  return true;
}

int CTaskManager::TaskCount() const {
  qel::MutexLock lock(mu_);
  return static_cast<int>(list_.size());
}

bool CTaskManager::HasTask(int taskId) const {
  qel::MutexLock lock(mu_);
  return Find(taskId) != list_.end();
}

std::string CTaskManager::CurrentPartialPath() const {
  qel::MutexLock lock(mu_);
  // During an operation current_ may point to a download that is just starting or stopping, so it
  // is not asked.
  if (busy_ || !current_) return "";
  return current_->download->PartialFilePath();
}

// An empty text can also mean an unknown task or an operation in progress, not just the absence of
// a failure.
std::string CTaskManager::TaskFailure(int taskId) const {
  qel::MutexLock lock(mu_);
  if (busy_) return "";
  auto it = Find(taskId);
  return it == list_.end() ? std::string() : (*it)->download->FailureText();
}

}  // namespace ns_ZOR
