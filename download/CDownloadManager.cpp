/*
 * Downloads one file over several HTTP connections, with retries, resume and an MD5 check. Start
 * validates its arguments and launches the main thread, whose attempts fetch the site info, choose
 * the paths, split the file into segments and start one worker connection per segment. Workers
 * report through the OnConnection callbacks and OnWorkerEnded; the main thread joins them, hands
 * out leftover ranges, saves the resume table and finally renames the partial file to its target.
 * signalMu_ guards the cancel, save and ended signals, connsMu_ the published connections.
 * EnsureEndEvent has to arm the manager before each Start; Stop cancels and joins.
 */
#include "download/CDownloadManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "app/log/CSimpleLog.h"
#include "download/HostAddressPool.h"
#include "download/MD5.h"
#include "net/HttpParse.h"
#include "platform/Resolver.h"
#include "platform/Resources.h"
#include "platform/Settings.h"
#include "platform/base/Utf8.h"
#include "platform/base/ThreadSignalStack.h"

using namespace ns_ZOR;

namespace {

// Types listed here reach the observer only while notify_ is set. The rest, such as
// kNotifyFileError, are delivered whenever an observer exists, so a new type is ungated until it
// is added to this list.
bool IsGated(int type) {
  switch (type) {
    case kNotifyFileName:
    case kNotifyFileSize:
    case kNotifyFinished:
    case kNotifyProgress:
    case kNotifyConnectionBytes:
    case kNotifyBuffered:
    case kNotifyStarted:
    case kNotifyAttemptEnd:
      return true;
    default:
      return false;
  }
}

// Empty entries are kept: "a,,b" gives "a", "" and "b", and an empty list gives one empty entry.
// The result therefore has at least one element, and the first one is what stands before the first
// comma.
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    out.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Both separators are among the replaced characters, so the result is a single path component:
// "a/b:c" becomes "a_b_c". Names such as ".." pass unchanged and are refused later in
// ComposeTargetPath.
std::string CleanName(std::string part) {
  for (char& c : part) {
    if (c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|') {
      c = '_';
    }
  }
  return part;
}

// Sets aside the parts in which a colon or an outer slash is legitimate, cleans the rest and joins
// them again. "C:/x?/" is split into head "C:/", rest "x?" and tail "/", and comes back as
// "C:/x_/". Separators inside the folder stay as they are.
std::string CleanFolder(const std::string& folder) {
  std::string rest = folder;
  std::string tail;
  if (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) {
    tail.push_back(rest.back());
    rest.pop_back();
  }
  std::string head;
  if (rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    head = rest.substr(0, 2);
    rest.erase(0, 2);
  }
  if (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) {
    head.push_back(rest.front());
    rest.erase(0, 1);
  }
  for (char& c : rest) {
    if (c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|') c = '_';
  }
  return head + rest + tail;
}

// Reads at most the first 255 characters. A part that does not begin with a number counts as 0, as
// atoi returns it: "1.2.x" gives 1, 2, 0.
std::vector<int> VersionNumbers(const std::string& text) {
  std::vector<int> out;
  const std::string t = text.substr(0, 255);
  size_t start = 0;
  for (;;) {
    size_t dot = t.find('.', start);
    const std::string part = t.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    out.push_back(std::atoi(part.c_str()));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

CDownloadManager::CDownloadManager() = default;

// Stop joins the main thread, since destroying a std::thread that is still joinable ends the
// process. Stop refuses to run on the main thread itself, so the object must be destroyed from
// another one.
CDownloadManager::~CDownloadManager() { Stop(); }

// Milliseconds of the steady clock, which changes to the system time do not move. The values only
// make sense as differences between two ticks of the same process.
int64_t CDownloadManager::NowTick() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool CDownloadManager::NotificationsEnabled() const {
  return notify_.load(std::memory_order_acquire) && observer_.load(std::memory_order_acquire) != nullptr;
}

// A configured count outside 1 to kMaxSegments is replaced by the built-in default of qel::Timings
// rather than clamped to the nearest bound.
int CDownloadManager::DefaultThreadCount() {
  const int n = qel::Settings::Get().timings.downloadConnections;
  return n >= 1 && n <= kMaxSegments ? n : qel::Timings{}.downloadConnections;
}

bool CDownloadManager::SetThreadCount(int n) {
  if (n < 1 || n > kMaxSegments) return false;
  if (n == requestedThreads_.load(std::memory_order_acquire)) return true;
  QLOG_INFO("set thread count=[%d].", n);
  requestedThreads_.store(n, std::memory_order_release);
  // A running download keeps its count, because connections, segment records and the size of the
  // partial file are all laid out for it. The request is stored in either case and Run picks it up
  // at its next start.
  if (!running_.load(std::memory_order_acquire)) threadCount_.store(n, std::memory_order_release);
  return true;
}

std::string CDownloadManager::PartialFilePath() const {
  qel::MutexLock lock(pathMu_);
  return partial_;
}

std::string CDownloadManager::FailureText() const {
  qel::MutexLock lock(pathMu_);
  return failureText_;
}

void CDownloadManager::SetFailureText(const std::string& text) {
  qel::MutexLock lock(pathMu_);
  failureText_ = text;
}

std::string CDownloadManager::TargetPath() const {
  qel::MutexLock lock(pathMu_);
  return target_;
}

void CDownloadManager::SetPaths(const std::string& target) {
  qel::MutexLock lock(pathMu_);
  target_ = target;
  // An empty target clears the partial path too. The leading :: is needed: the member function of
  // the same name would otherwise hide the free function that derives the path.
  partial_ = target.empty() ? std::string() : ::PartialFilePath(target);
}

int64_t CDownloadManager::RemoteSize() const {
  qel::MutexLock lock(connsMu_);
  return info_ ? info_->RemoteSize() : -1;
}

// Counts backwards from what the connections still miss: of 1000 bytes, with 100 and 250 remaining
// on two connections, 650 are downloaded. Bytes resumed from an earlier run are thus included. The
// answer is -1 while the size is unknown.
int64_t CDownloadManager::DownloadedBytes() const {
  qel::MutexLock lock(connsMu_);
  const int64_t remote = info_ ? info_->RemoteSize() : -1;
  if (remote < 0) return -1;
  if (finished_.load(std::memory_order_acquire) || conns_.empty()) return remote;
  int64_t missing = 0;
  for (const auto& c : conns_) missing += c->RemainingBytes();
  return remote - missing;
}

// --- notifications ---

void CDownloadManager::Deliver(std::unique_ptr<NotifyRecord> record) {
  // Runs on whichever thread raised the event: a worker, the main thread, or the caller of Start
  // when it fails. The observer has to cope with calls from several threads.
  IObserver* observer = observer_.load(std::memory_order_acquire);
  if (!observer) return;
  if (IsGated(record->type) && !notify_.load(std::memory_order_acquire)) return;
  observer->Notify(std::move(record), 0);
}

std::unique_ptr<NotifyRecord> CDownloadManager::Record(NotifyType type, int index) const {
  auto record = std::make_unique<NotifyRecord>();
  record->index = index;
  record->taskId = TaskId();
  record->type = type;
  return record;
}

void CDownloadManager::NotifyStarted() { Deliver(Record(kNotifyStarted)); }

void CDownloadManager::NotifyAttempt(int attempt) {
  auto record = Record(kNotifyAttempt);
  record->a = attempt;
  Deliver(std::move(record));
}

void CDownloadManager::NotifyAttemptEnd(int attempt, int result) {
  auto record = Record(kNotifyAttemptEnd);
  record->b = attempt;
  record->c = result;
  Deliver(std::move(record));
}

void CDownloadManager::NotifyFinished(int result) {
  auto record = Record(kNotifyFinished);
  record->a = result;
  Deliver(std::move(record));
}

void CDownloadManager::NotifyFileError(FileErrorKind kind, int error) {
  auto record = Record(kNotifyFileError);
  record->b = kind;
  record->c = error;
  Deliver(std::move(record));
}

void CDownloadManager::NotifyFileMd5(const std::string& digest) {
  auto record = Record(kNotifyFileMd5);
  record->text = digest;
  Deliver(std::move(record));
}

void CDownloadManager::NotifyMd5Matched() { Deliver(Record(kNotifyMd5Matched)); }

void CDownloadManager::NotifyConnectionBytes(int index, int64_t downloaded) {
  auto record = Record(kNotifyConnectionBytes, index);
  record->a = downloaded;
  Deliver(std::move(record));
}

void CDownloadManager::NotifyProgress(int64_t now, uint64_t total) {
  const int64_t remote = RemoteSize();
  // A percentage needs a size, so nothing is reported while the remote size is unknown or zero.
  if (remote <= 0) return;
  auto record = Record(kNotifyProgress);
  record->progress.taskId = record->taskId;
  record->progress.remoteSize = remote;
  record->progress.downloaded = DownloadedBytes();
  const int64_t elapsed = now - StartTick();
  record->progress.speed = elapsed > 0 ? static_cast<int64_t>(total * 1000 / static_cast<uint64_t>(elapsed)) : 0;
  Deliver(std::move(record));
}

void CDownloadManager::OnConnectionNotify(std::unique_ptr<NotifyRecord> record) {
  record->taskId = TaskId();
  uint32_t address = 0;
  // Only data connections, with index 0 and up, are recorded; the information connection has index
  // -1. Several workers may report at once, hence the lock, and each address is kept once. Run
  // copies the list to avoid_ when the digest turns out wrong.
  if (record->type == kNotifyServerAddress && record->index >= 0 && qel::ParseIpv4(record->text, &address)) {
    qel::MutexLock lock(usedMu_);
    if (std::find(used_.begin(), used_.end(), address) == used_.end()) used_.push_back(address);
  }
  if (record->type == kNotifyFileName && record->index == -1) {
    // The information connection reports the name its URL gives; the
    // observer gets the name the file is saved under (or none).
    const std::string target = ComposeTargetPath(saveFolder_, fileName_, info_->Path(), record->text);
    if (target.empty()) {
      QLOG_ERROR("download file name=[%s] refused.", record->text.c_str());
      return;
    }
    // ComposeTargetPath puts a slash between folder and name, so a non-empty target contains one
    // and the text after the last slash is the file name alone.
    record->text = target.substr(target.rfind('/') + 1);
  }
  Deliver(std::move(record));
}

void CDownloadManager::OnConnectionProgress(int index, int64_t downloaded, int64_t written) {
  if (index < 0 || index >= ThreadCount() || downloaded < 0) return;
  // fetch_add returns the value before the addition, so the same amount is added again to get a
  // total that includes this report. A negative count is taken as 0 in both places.
  const uint64_t total = totalBytes_.fetch_add(static_cast<uint64_t>(written < 0 ? 0 : written),
                                               std::memory_order_relaxed) +
                         static_cast<uint64_t>(written < 0 ? 0 : written);
  // A kill loses what was written since the last saved table: ask the main
  // thread for a save every few MiB, not only every interval.
  uint64_t due = nextSaveBytes_.load(std::memory_order_relaxed);
  const int kib = qel::Settings::Get().timings.stateSaveKiB;
  // The exchange succeeds for a single worker per threshold, so one crossing asks for one save.
  // With 4096 KiB and a total of 10 MiB the next request is due at 14 MiB. A setting of 0 or less
  // turns these requests off and leaves the timed saves.
  if (kib > 0 && total >= due &&
      nextSaveBytes_.compare_exchange_strong(due, total + static_cast<uint64_t>(kib) * 1024u,
                                             std::memory_order_relaxed)) {
    {
      qel::MutexLock lock(signalMu_);
      saveWanted_ = true;
    }
    signalCv_.notify_all();
  }
  if (!NotificationsEnabled()) return;
  NotifyConnectionBytes(index, downloaded);
  const int64_t now = NowTick();
  int64_t last = lastProgressTick_.load(std::memory_order_relaxed);
  if (now - last <= qel::Settings::Get().timings.progressIntervalMs) return;
  // One connection of many reports the interval's progress.
  if (!lastProgressTick_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  NotifyProgress(now, total);
}

// Called by a worker, which cannot join itself. It queues its index instead, and
// WaitForConnections joins it and looks at how it ended.
void CDownloadManager::OnWorkerEnded(int index) {
  {
    qel::MutexLock lock(signalMu_);
    ended_.push_back(index);
  }
  signalCv_.notify_all();
}

// Measures the file system of the folder that holds the partial file, as the file itself may not
// exist yet. f_bavail counts the blocks open to unprivileged users. The result is -1 when the
// query fails, which RunAttempt treats as no information and not as a full disk.
int64_t CDownloadManager::FreeSpace(const std::string& partial) const {
  const size_t slash = partial.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : partial.substr(0, slash + 1);
  struct statvfs vfs {};
  if (statvfs(folder.c_str(), &vfs) != 0) return -1;
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

// Run calls this after WaitForConnections has stopped the workers. The descriptor is closed before
// the file is removed, because the system frees the blocks of a removed file only once its last
// descriptor is closed.
int CDownloadManager::DiskFull(int error) {
  QLOG_ERROR("disk space not enough! err=[%d]", error);
  SetFailureText("not enough disk space");
  NotifyFileError(kFileErrorDiskFull, error);
  // What was written cannot be finished on this disk: give the space back.
  partialFd_.Reset();
  const std::string partial = PartialFilePath();
  RemovePartialFile(partial);
  return kResultDiskFull;
}

// --- end event ---

bool CDownloadManager::Cancelled() const { return cancelFlag_.load(std::memory_order_acquire); }

// Serves as a pause that a stop can cut short. The result is true when the download was cancelled,
// at once if that happened before the call, and false when the time ran out. A negative time
// counts as zero.
bool CDownloadManager::WaitCancel(int ms) {
  qel::MutexLock lock(signalMu_);
  return signalCv_.wait_for(lock.Native(), std::chrono::milliseconds(ms < 0 ? 0 : ms),
                            [this]() REQUIRES(signalMu_) { return cancelled_; });
}

void CDownloadManager::CloseEndEvent() {
  qel::MutexLock lock(signalMu_);
  endValid_ = false;
}

// Arms the manager for a new run and clears an old cancel. While the event is still valid nothing
// changes and 0 is returned, so a cancel already set on it is kept; 1 means it was armed anew.
int CDownloadManager::EnsureEndEvent() {
  qel::MutexLock lock(signalMu_);
  if (endValid_) return 0;
  endValid_ = true;
  cancelled_ = false;
  cancelFlag_.store(false, std::memory_order_release);
  return 1;
}

// --- start and stop ---

void CDownloadManager::FailStart(int taskId) {
  // Closing the event first means that a failed Start also has to be followed by EnsureEndEvent
  // before the next one. The task id is stored before the notification because Record copies it
  // from there.
  CloseEndEvent();
  taskId_.store(taskId, std::memory_order_relaxed);
  NotifyFinished(kResultSiteInfo);
}

bool CDownloadManager::Start(const std::string& url, const std::string& saveFolder, const std::string& fileName,
                             int taskId, bool redownload) {
  if (running_.load(std::memory_order_acquire)) {
    QLOG_WARN("download is running, start ignored. pid=[%d]", taskId);
    return false;
  }
  bool endValid = false;
  {
    qel::MutexLock lock(signalMu_);
    endValid = endValid_;
  }
  if (!endValid) {
    QLOG_ERROR("end event is invalid.");
    FailStart(taskId);
    return false;
  }
  // A finished thread stays joinable until it is joined, and assigning a new std::thread over a
  // joinable one would end the process. Run clears running_ before its last notifications, so this
  // join may wait for those.
  if (main_.joinable()) main_.join();  // the previous run has ended (or is delivering its last notification)
  if (saveFolder.empty()) {
    QLOG_ERROR("save file path is empty.");
    FailStart(taskId);
    return false;
  }
  if (taskId <= 0) {
    QLOG_ERROR("pid=[%d] error.", taskId);
    FailStart(taskId);
    return false;
  }
  if (url.empty()) {
    QLOG_ERROR("download url is empty.");
    FailStart(taskId);
    return false;
  }
  // Sent as given: decoding would change what the server is asked for
  // ("%3F", "%2B", "%25"); only the file name is decoded (UrlFileName).
  qel::http::UrlParts parts;
  if (!SplitUrl(url, &parts)) {
    QLOG_ERROR("parse url diy failed!");
    FailStart(taskId);
    return false;
  }
  saveFolder_ = saveFolder;
  fileName_ = fileName;
  redownload_ = redownload;
  lastWrongDigest_.clear();
  avoid_.clear();
  finalFailure_ = false;
  taskId_.store(taskId, std::memory_order_relaxed);
  url_ = url;
  QLOG_INFO("download url=[%s].", url_.c_str());

  auto info = std::make_unique<CDownloadHttp>();
  // Index -1 marks the information connection; the callbacks use it to tell this connection from
  // the segment workers, numbered from 0.
  info->SetIndex(-1);
  info->SetTaskId(taskId);
  info->SetOwner(this);
  if (!info->SetUrl(url_)) {
    QLOG_ERROR("create download pub info failed!");
    FailStart(taskId);
    return false;
  }
  {
    qel::MutexLock lock(connsMu_);
    // The previous object moves into the local pointer and is destroyed after the lock is
    // released, so its destructor does not run with connsMu_ held.
    info_.swap(info);
  }
  info.reset();
  finished_.store(false, std::memory_order_release);
  lastProgressTick_.store(0, std::memory_order_relaxed);
  QLOG_INFO("create download main thread.");
  // Set before the thread exists, as is the reset of mainDone_. Done afterwards, they could
  // overwrite what a quickly ending Run had already stored and leave the manager marked as running
  // for good.
  running_.store(true, std::memory_order_release);
  mainDone_.ResetEvent();
  try {
    main_ = std::thread(&CDownloadManager::Run, this);
  } catch (const std::system_error&) {
    running_.store(false, std::memory_order_release);
    QLOG_ERROR("create download main thread failed!");
    FailStart(taskId);
    return false;
  }
  return true;
}

void CDownloadManager::Stop() {
  // The main thread can get here from an observer callback. Joining itself would never return, so
  // the call is ignored and nothing is cancelled.
  if (main_.joinable() && std::this_thread::get_id() == main_.get_id()) {
    QLOG_ERROR("download stop called on its own thread, ignored.");
    return;
  }
  {
    qel::MutexLock lock(signalMu_);
    // The flag is set before the connections are aborted. AssignSegments publishes its connections
    // first and checks the flag afterwards, so either this thread finds them in conns_ or the main
    // thread sees the cancel; no connection slips between the two.
    cancelled_ = true;
    cancelFlag_.store(true, std::memory_order_release);
  }
  signalCv_.notify_all();
  {
    qel::MutexLock lock(connsMu_);
    if (info_) info_->Abort();
    for (const auto& c : conns_) c->Abort();
  }
  if (main_.joinable()) {
    // The bound only decides when a warning is logged. The join that follows waits as long as it
    // takes, because the members freed below are still in use by the main thread until it ends.
    const int bound = qel::Settings::Get().timings.downloadStopMs;
    if (!mainDone_.WaitFor(std::chrono::milliseconds(bound))) {
      QLOG_WARN("download main thread still running after %d ms, waiting.", bound);
    }
    main_.join();
  }
  FreeConnections();
  std::unique_ptr<CDownloadHttp> info;
  {
    qel::MutexLock lock(connsMu_);
    // Taken out under the lock but destroyed outside it, since callbacks of a connection may ask
    // for RemoteSize, which needs connsMu_.
    info.swap(info_);
  }
  info.reset();
  CloseEndEvent();
}

// --- the main thread ---

void CDownloadManager::Run() {
  qel::SetUpThreadSignalStack();
  const qel::Timings& t = qel::Settings::Get().timings;
  NotifyStarted();
  // Restores the requested count for this run: AssignSegments lowers threadCount_ to 1 when a file
  // cannot be split, and that must not carry over to the next download.
  const int requested = requestedThreads_.load(std::memory_order_acquire);
  if (requested != threadCount_.load(std::memory_order_acquire)) QLOG_INFO("set thread count=[%d].", requested);
  threadCount_.store(requested, std::memory_order_release);

  const int attempts = std::max(1, t.downloadAttempts);
  int result = kResultSiteInfo;
  int attempt = 0;
  bool giveUp = false;
  for (attempt = 0; attempt < attempts; ++attempt) {
    QLOG_INFO("start download, retry=[%d]", attempt);
    NotifyAttempt(attempt);
    const int ret = RunAttempt();
    QLOG_INFO("start download, retry=[%d] result=[%d]", attempt, ret);
    // The target is already there and accepted, so there is nothing to wait for or rename, and the
    // run ends as a success.
    if (ret == kResultPresent) {
      finished_.store(true, std::memory_order_release);
      result = kResultOk;
      break;
    }
    if (ret != kResultOk) {
      result = ret;
      // Part of the connections may already be running when an attempt fails to start. They are
      // stopped before HandleAttemptEnd saves the segment table, so the saved counts no longer
      // move.
      StopConnections();
      HandleAttemptEnd(ret);
      // No attempt finds more space, and a stop is final.
      if (ret == kResultDiskFull || ret == kResultCancelled) break;
      giveUp = giveUp || finalFailure_;
    } else {
      QLOG_INFO("wait for download finished.");
      result = WaitForConnections();
      if (result == kResultOk) {
        bool all = true;
        // conns_ is read without connsMu_ here and in the other steps of the main thread. Only
        // this thread changes the list while it runs, and Stop does so after joining it; the lock
        // is for readers on other threads.
        for (const auto& c : conns_) all = all && c->Finished();
        if (ThreadCount() > 0 && !all) {
          QLOG_ERROR("download failed!");
          result = kResultIncomplete;
        } else {
          QLOG_INFO("download finished.");
          finished_.store(true, std::memory_order_release);
        }
      }
      if (result == kResultDiskFull) {
        result = DiskFull(diskError_);
        break;
      }
      // May turn a success into another result: the rename can fail, the digest can be wrong, or a
      // stop can arrive during the hashing. The tests below must look at the returned value.
      result = HandleAttemptEnd(result);
      if (result == kResultCancelled) break;
    }
    if (result == kResultDigest) {
      // Another attempt from the same servers would give the same file:
      // pass over them while the host has others; the same wrong digest
      // twice in a row means no server has the right one.
      std::vector<uint32_t> used;
      {
        qel::MutexLock lock(usedMu_);
        used = used_;
      }
      for (uint32_t a : used) {
        if (std::find(avoid_.begin(), avoid_.end(), a) == avoid_.end()) avoid_.push_back(a);
      }
      // Example: attempt 0 yields digest X and is refused, attempt 1 yields X again, and the run
      // gives up. Any other result in between clears lastWrongDigest_, so the two must come from
      // consecutive attempts.
      if (!lastDigest_.empty() && lastDigest_ == lastWrongDigest_) {
        QLOG_ERROR("download finished, the same wrong md5 twice, retry=[%d], result=[%d].", attempt, result);
        giveUp = true;
      }
      lastWrongDigest_ = lastDigest_;
    } else {
      lastWrongDigest_.clear();
    }
    // After these results the data on disk is of no use for a resume. Without the partial file
    // ResumeState refuses, and the next attempt begins from byte 0.
    if (result == kResultDigest || result == kResultOversize) {
      partialFd_.Reset();
      const std::string target = TargetPath();
      if (!target.empty()) {
        unlink(target.c_str());
        RemovePartialFile(::PartialFilePath(target));
      }
    }
    FreeConnections();
    digest_.reset();
    if (attempt == attempts - 1 || result == kResultOk || giveUp) {
      QLOG_INFO("download finished, retry=[%d], result=[%d].", attempt, result);
      break;
    }
    // Both pauses between attempts end early on a stop, and the run then reports kResultCancelled
    // in place of the failure of the last attempt.
    if (WaitCancel(t.downloadCheckMs)) {
      QLOG_WARN("download delay retry, cancel.");
      result = kResultCancelled;
      break;
    }
    NotifyAttemptEnd(attempt, result);
    if (WaitCancel(t.attemptPauseMs)) {
      QLOG_WARN("download delay retry, cancel.");
      result = kResultCancelled;
      break;
    }
  }
  if (attempt >= attempts) attempt = attempts - 1;
  // The loop can be left from several places, some of them with workers or the descriptor still
  // open, so everything is released here again. Repeating the calls after an attempt that already
  // cleaned up does no harm.
  StopConnections();
  FreeConnections();
  digest_.reset();
  partialFd_.Reset();
  // Closed before the last notifications, so that a restart asked for in
  // reaction to them finds the download ended.
  running_.store(false, std::memory_order_release);
  CloseEndEvent();
  NotifyAttemptEnd(attempt, result);
  NotifyFinished(result);
  // Set last, after the observer has returned from its final notification, so Stop does not take
  // the thread as done while callbacks are still being delivered.
  mainDone_.Set();
}

int CDownloadManager::RunAttempt() {
  const qel::Timings& t = qel::Settings::Get().timings;
  startTick_.store(NowTick(), std::memory_order_relaxed);
  // Everything that belongs to one attempt is cleared here. Indices left in ended_ by the previous
  // attempt would otherwise be taken for connections of this one.
  segments_.BeginAttempt();
  partialFd_.Reset();
  {
    qel::MutexLock lock(signalMu_);
    ended_.clear();
  }
  {
    qel::MutexLock lock(usedMu_);
    used_.clear();
  }
  lastDigest_.clear();
  SetFailureText(std::string());
  info_->SetUrl(url_);
  SiteInfoOutcome outcome;
  if (!FetchRemoteSiteInfo(info_.get(), &outcome)) {
    // A stop also makes the request fail, so it is checked first; otherwise it would be reported
    // as a site failure and retried.
    if (Cancelled()) return kResultCancelled;
    QLOG_ERROR("get remote site info failed!");
    SetFailureText(outcome.cause);
    if (outcome.final) {
      QLOG_ERROR("get remote site info failed for good: %s; no further attempts.", outcome.cause.c_str());
      finalFailure_ = true;
    }
    return kResultSiteInfo;
  }
  const int64_t remote = info_->RemoteSize();
  const bool ranges = info_->ResumeSupported();
  const std::string target = ComposeTargetPath(saveFolder_, fileName_, info_->Path(), info_->UrlFileName());
  if (target.empty()) {
    QLOG_ERROR("download file name is empty.");
    // Clears the paths of an earlier attempt or download, so that later steps cannot act on a file
    // this attempt did not choose.
    SetPaths(std::string());
    return kResultFile;
  }
  SetPaths(target);
  const std::string partial = ::PartialFilePath(target);
  if (WaitCancel(t.downloadCheckMs)) {
    QLOG_WARN("cancel download.");
    return kResultCancelled;
  }

  bool resumable = false;
  if (redownload_) {
    unlink(target.c_str());
    RemovePartialFile(partial);
    // Applies to the first attempt that gets this far. Later attempts of the same run may then
    // resume what that one wrote instead of deleting it again.
    redownload_ = false;
  } else {
    bool complete = false;
    if (CheckPresentFile(&complete) == kResultCancelled) return kResultCancelled;
    if (complete) return kResultPresent;
    // Without ranges a partial file cannot be continued.
    if (ranges) resumable = ResumeState();
  }
  // A value of -1 means no limit. It is replaced below only when the size is unknown and the free
  // space could be measured.
  writeLimit_ = -1;
  if (!resumable) {
    segments_.Clear();
    // Space is reserved only when the size is known and ranges work. The reserved size depends on
    // the thread count too, as the segment table is stored behind the data. A size of 0 leaves the
    // file to grow as it is written.
    const int64_t size = remote >= 0 && ranges ? PartialFileSize(remote, ThreadCount()) : 0;
    // A file whose size is known but is not reserved (no ranges) must fit
    // all the same; one of unknown size may use the free space less a margin.
    const int64_t margin = static_cast<int64_t>(std::max(0, t.downloadFreeMarginMiB)) << 20;
    const int64_t free = size == 0 ? FreeSpace(partial) : -1;
    if (free >= 0 && remote >= 0 && remote > free) {
      QLOG_ERROR("disk space not enough! size=[%lld], free=[%lld]", static_cast<long long>(remote),
                 static_cast<long long>(free));
      NotifyFileError(kFileErrorDiskFull, ENOSPC);
      SetFailureText("not enough disk space");
      return kResultDiskFull;
    }
    if (free >= 0 && remote < 0) {
      // With 500 MiB free and a margin of 50 MiB, at most 450 MiB are written. If the margin takes
      // up all the free space, the attempt ends as disk full before anything is created.
      writeLimit_ = free - margin;
      QLOG_INFO("file size unknown, at most [%lld] bytes are written.", static_cast<long long>(writeLimit_));
      if (writeLimit_ <= 0) {
        QLOG_ERROR("disk space not enough! free=[%lld]", static_cast<long long>(free));
        NotifyFileError(kFileErrorDiskFull, ENOSPC);
        SetFailureText("not enough disk space");
        return kResultDiskFull;
      }
    }
    int error = 0;
    const PartialFileCreation code = CreatePartialFile(partial, size, &error);
    QLOG_INFO("create null file=[%s], ret=[%d][%d].", partial.c_str(), static_cast<int>(code), error);
    if (code == kPartialNoSpace) {
      QLOG_ERROR("disk space not enough!");
      NotifyFileError(kFileErrorDiskFull, error);
      SetFailureText("not enough disk space");
      return kResultDiskFull;
    }
    if (code != kPartialCreated) {
      QLOG_ERROR("create null file failed!");
      NotifyFileError(kFileErrorCreate, error);
      return kResultFile;
    }
    // What the server said of this file, for a later resume to compare.
    WriteValidators(partial, info_->ETag(), info_->LastModifiedText());
  }
  // Kept open for SaveState, which writes the segment table through it. If the open fails the
  // download still goes on, but no table is saved. O_NOFOLLOW refuses a symbolic link in place of
  // the file.
  partialFd_.Reset(open(partial.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  // The digest check runs beside the download, over the bytes written in
  // order from byte 0 (the file as resumed included).
  digest_.reset();
  digestRestarts_ = 0;
  if (md5Check_ && digests_.size() >= 4) {
    digest_ = std::make_unique<qel::PrefixMd5>();
    // A failed start is no error: with digest_ empty, TargetDigest reads the whole finished file
    // instead.
    if (!digest_->Start(partial)) digest_.reset();
  }
  if (!AssignSegments()) {
    if (Cancelled()) return kResultCancelled;
    QLOG_ERROR("assign download task failed!");
    return kResultAssign;
  }
  // Set a second time, so that the site info request and the checks of present files do not count
  // as download time in the reported speed.
  startTick_.store(NowTick(), std::memory_order_relaxed);
  return kResultOk;
}

int CDownloadManager::CheckPresentFile(bool* complete) {
  *complete = false;
  // The strongest test configured decides alone: the digest, else the version, else the size. A
  // present file with a wrong digest is not given a second chance by its version. The return value
  // tells only of a cancel; the verdict is in complete, which stays false for a missing or
  // irregular target.
  const std::string target = TargetPath();
  struct stat st {};
  {
    const qel::UniqueFd fd(open(target.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return kResultOk;
  }
  if (md5Check_ && !digests_.empty() && digests_[0] != ',') {
    // Only the current digest (the first entry) accepts a present file: the
    // later entries name earlier releases, which only a fresh download of
    // this run may give.
    const std::string md5 = FileMd5(target, [this] { return Cancelled(); });
    if (md5.empty() && Cancelled()) return kResultCancelled;
    if (!md5.empty() && MatchDigest(md5, digests_, true)) {
      QLOG_INFO("check file md5 ok.");
      NotifyMd5Matched();
      *complete = true;
    }
  } else if (!expectedVersion_.empty()) {
    if (IsVersionSufficient(target, expectedVersion_)) {
      QLOG_INFO("check file verison ok.");
      *complete = true;
    }
  } else if (CheckCdnFileSize(url_, st.st_size, [this] { return Cancelled(); })) {
    QLOG_INFO("check file size ok.");
    *complete = true;
  }
  return kResultOk;
}

// A resume needs a regular file of exactly the size RunAttempt would reserve now, so a change of
// the remote size or thread count can rule it out. lstat looks at a link itself and so rejects it.
// If no validators can be read, the comparison is skipped and the segment table decides. On false
// the caller creates the file anew.
bool CDownloadManager::ResumeState() {
  QLOG_INFO("check file resume.");
  const int64_t remote = info_->RemoteSize();
  const int n = ThreadCount();
  const std::string partial = PartialFilePath();
  struct stat st {};
  if (remote < 0 || lstat(partial.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != PartialFileSize(remote, n)) {
    return false;
  }
  std::string etag, modified;
  if (ReadValidators(partial, &etag, &modified) &&
      (etag != info_->ETag() || modified != info_->LastModifiedText())) {
    QLOG_INFO("check file resume, the file changed on the server, etag=[%s], last-modified=[%s].",
              info_->ETag().c_str(), info_->LastModifiedText().c_str());
    return false;
  }
  std::vector<SegmentRecord> records;
  if (!ReadSegmentTable(partial, remote, n, &records)) return false;
  segments_.Load(std::move(records));
  QLOG_INFO("check file resume ok.");
  return true;
}

// Builds the whole list locally and publishes it in one step, so other threads see either no
// connections or the full set. If one URL is refused, the half-built list is dropped and conns_
// stays empty.
bool CDownloadManager::CreateConnections() {
  FreeConnections();
  const std::string partial = PartialFilePath();
  if (partial.empty()) return false;
  const std::string& url = info_->RedirectUrl().empty() ? url_ : info_->RedirectUrl();
  ConnectionList list;
  for (int i = 0; i < ThreadCount(); ++i) {
    auto c = std::make_unique<CDownloadHttp>();
    c->SetTaskId(TaskId());
    c->SetIndex(i);
    c->SetOwner(this);
    if (!c->SetUrl(url)) return false;
    c->SetSavePath(partial);
    // All connections write to the same partial file and share this one mutex, which therefore has
    // to outlive them.
    c->SetFileLock(&fileMu_);
    c->SetAvoidAddresses(avoid_);
    c->SetIfRange(info_->IfRangeValidator());
    list.push_back(std::move(c));
  }
  qel::MutexLock lock(connsMu_);
  conns_ = std::move(list);
  return true;
}

bool CDownloadManager::AssignSegments() {
  const int64_t remote = info_->RemoteSize();
  const bool ranges = info_->ResumeSupported();
  if (!ranges) segments_.Clear();
  if (remote <= 0 || !ranges) {
    QLOG_WARN("assign download task, file size=[%lld], support resume=[%d]", static_cast<long long>(remote),
              ranges ? 1 : 0);
    // Without ranges or a size there is nothing to split: one connection
    // reads the whole body.
    if (ThreadCount() != 1) {
      QLOG_INFO("set thread count=[%d].", 1);
      threadCount_.store(1, std::memory_order_release);
    }
  }
  const int n = ThreadCount();
  // The loop below indexes the table from 0 to n - 1, so the plan has to be made with the final
  // thread count, after the possible drop to 1 above.
  const std::vector<SegmentRecord> table = segments_.Plan(remote, n);
  if (!CreateConnections()) {
    QLOG_ERROR("assign download task, %p, %p", static_cast<const void*>(conns_.data()),
               static_cast<const void*>(table.data()));
    return false;
  }
  // Connections published before this check are aborted by a Stop that set it.
  if (Cancelled()) return false;
  for (int i = 0; i < n; ++i) {
    CDownloadHttp* c = conns_[static_cast<size_t>(i)].get();
    const SegmentRecord& r = table[static_cast<size_t>(i)];
    c->SetExpectedSize(remote > 0 ? remote : -1);
    // An answer with the whole file in place of a range fits only when a single connection starts
    // at byte 0. With several, or on a resume further in, its bytes would belong at other offsets.
    c->SetWholeFileAllowed(n == 1 && r.start == 0);
    // A negative length means that the end is unknown. Only such a segment needs the limit, as the
    // others are bounded by their length.
    c->SetWriteLimit(r.length < 0 ? writeLimit_ : -1);
    if (!c->StartDownload(r.start, r.length, r.downloaded)) {
      QLOG_ERROR("assign download task, call download failed! index=[%d]", i);
      // Connections started earlier in the loop keep running here; Run stops them when it sees
      // that the attempt failed.
      return false;
    }
  }
  segments_.MarkStarted(n);
  return true;
}

int CDownloadManager::WaitForConnections() {
  const qel::Timings& t = qel::Settings::Get().timings;
  const int interval = std::max(1, t.stateSaveIntervalMs);
  auto nextSave = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval);
  // Stands for undecided. The test after the inner loop relies on every real result being 0 or
  // more.
  int result = -1;
  for (;;) {
    std::deque<int> ended;
    bool saveNow = false;
    {
      qel::MutexLock lock(signalMu_);
      // Wakes for a stop, a requested save or an ended worker, and at nextSave at the latest, so
      // the timed save and the retry of takeovers happen even when nothing is signalled.
      signalCv_.wait_until(lock.Native(), nextSave,
                           [this]() REQUIRES(signalMu_) { return cancelled_ || saveWanted_ || !ended_.empty(); });
      if (cancelled_) {
        result = kResultCancelled;
        break;
      }
      // The queue is taken over under the lock and worked off without it. Join may block, and
      // workers need signalMu_ to report their own end.
      ended.swap(ended_);
      saveNow = saveWanted_;
      saveWanted_ = false;
    }
    for (int index : ended) {
      if (index < 0 || index >= static_cast<int>(conns_.size())) {
        result = kResultWait;
        break;
      }
      CDownloadHttp* c = conns_[static_cast<size_t>(index)].get();
      c->Join();
      // These three endings concern the whole file, so each ends the wait for all connections.
      // Another failure leaves only that segment open, and a finished connection may take it over.
      if (CDownloadBase::IsDiskFull(c->WriteError())) {
        diskError_ = c->WriteError();
        result = kResultDiskFull;
        break;
      }
      if (c->Oversize()) {
        result = kResultOversize;
        break;
      }
      if (c->Stale()) {
        // The partial data belongs to another file: it goes, as after a
        // size overrun, and the next attempt starts from scratch.
        QLOG_ERROR("download, the server file changed, the partial file is dropped.");
        result = kResultOversize;
        break;
      }
      // Only a connection that completed its own range takes more work. One that failed keeps its
      // missing bytes and becomes a possible donor.
      if (c->Finished()) ReassignSegment(index);
    }
    if (result >= 0) break;
    // A connection done with its part tries again to take over a share of
    // another's: one refused before, while the donor's asked bytes were on
    // their way, may find them stalled now.
    for (size_t i = 0; i < conns_.size(); ++i) {
      const CDownloadHttp* c = conns_[i].get();
      if (!c->HasWorker() && c->Finished()) ReassignSegment(static_cast<int>(i));
    }
    // Runs after the reassignments, so the digest sees the retired ranges and the new ones in the
    // same pass.
    AdvanceDigest();
    if (saveNow || std::chrono::steady_clock::now() >= nextSave) {
      SaveState();
      nextSave = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval);
    }
    bool anyWorker = false;
    for (const auto& c : conns_) anyWorker = anyWorker || c->HasWorker();
    if (!anyWorker) {
      const int64_t have = DownloadedBytes();
      const int64_t remote = RemoteSize();
      // With an unknown size both values are -1 and equal, so the result is kResultOk and Run
      // decides by whether the connection finished. With 1000 bytes expected and 200 still
      // missing, have is 800 and the result is kResultMissingBytes.
      if (have == remote) return kResultOk;
      result = have < remote ? kResultMissingBytes : kResultOversize;
      break;
    }
  }
  StopConnections();
  return result;
}

// Takes one snapshot for planning. Workers go on writing meanwhile, so ReassignSegment has to
// check the planned share against the donor again.
std::vector<SegmentTable::Slot> CDownloadManager::Slots() const {
  std::vector<SegmentTable::Slot> slots;
  for (const auto& c : conns_) {
    slots.push_back({c->StartOffset(), c->SegmentLength(), c->RemainingBytes(), c->IsWorkerRunning(), c->Finished()});
  }
  return slots;
}

bool CDownloadManager::ReassignSegment(int index) {
  const std::vector<SegmentTable::Slot> slots = Slots();
  const SegmentTable::Takeover plan = SegmentTable::PlanTakeover(slots, index);
  if (plan.donor < 0) return false;
  CDownloadHttp* taker = conns_[static_cast<size_t>(index)].get();
  CDownloadHttp* donor = conns_[static_cast<size_t>(plan.donor)].get();
  // As planned: a donor seen stopped gives all it misses and is done.
  const bool running = slots[static_cast<size_t>(plan.donor)].running;
  const int64_t oldLength = donor->SegmentLength();
  // The donor keeps at least what it has written or is writing, so the
  // share may come out smaller than planned.
  const int64_t kept = donor->ShrinkSegment(oldLength - plan.share.length);
  // Example: the donor holds 1000 bytes and 300 are planned, so it is asked to shrink to 700. If
  // it has already got to 750 it keeps those, and the share is the 250 bytes from its offset 750
  // on.
  const int64_t share = oldLength - kept;
  if (share <= 0) return false;
  // Recorded before the taker is reset, as its new range replaces the old one. Without this the
  // saved table and the digest would no longer know that the old range was written.
  segments_.Retire({taker->StartOffset(), taker->SegmentLength(), taker->Downloaded()});
  QLOG_INFO("reassign segment, index=[%d] takes [%lld] bytes at [%lld] from index=[%d].", index,
            static_cast<long long>(share), static_cast<long long>(donor->StartOffset() + kept), plan.donor);
  taker->Reset();
  taker->SetExpectedSize(RemoteSize());
  taker->SetWholeFileAllowed(false);
  // A taker that cannot start keeps its new range as a failed segment,
  // which another connection then takes over.
  if (!taker->StartDownload(donor->StartOffset() + kept, share, 0, false)) return false;
  // A stopped donor gave all it missed: nothing of its segment is left to it.
  if (!running) donor->SetFinished(true);
  return true;
}

// Feeds the digest the unbroken run of written bytes from byte 0. With segments of 400, 400 and
// 200 bytes holding 400, 100 and 200, that run is 500 bytes; the last 200 wait until the gap
// before them is closed.
void CDownloadManager::AdvanceDigest() {
  if (!digest_) return;
  std::vector<SegmentRecord> owned;
  int restarts = 0;
  for (const auto& c : conns_) {
    restarts += c->Restarts();
    owned.push_back({c->StartOffset(), c->SegmentLength(), c->Downloaded()});
  }
  // A connection that went back to its start writes its bytes anew.
  if (restarts != digestRestarts_) {
    int64_t from = -1;
    // The sum of restarts does not tell which connection went back, so the digest is rewound to
    // the lowest start of them all. That may hash some bytes twice but leaves out none that were
    // rewritten.
    for (const auto& c : conns_) from = from < 0 ? c->StartOffset() : std::min(from, c->StartOffset());
    digest_->Rewind(std::max<int64_t>(0, from));
    digestRestarts_ = restarts;
  }
  digest_->Advance(qel::WrittenPrefix(owned, segments_.Retired()));
}

// Uses up digest_, so it gives the running result once per attempt. An empty string means that the
// size or digest could not be obtained, or that a stop came in between; the caller tells these
// apart through Cancelled.
std::string CDownloadManager::TargetDigest() {
  const std::string target = TargetPath();
  if (!digest_) return FileMd5(target, [this] { return Cancelled(); });
  // Every byte below the size is written by now.
  struct stat st {};
  // Without a remote size the length of the target is used. That is right only after
  // FinalizePartialFile has renamed the file, so the order in HandleAttemptEnd matters.
  const int64_t size = RemoteSize() >= 0 ? RemoteSize() : (stat(target.c_str(), &st) == 0 ? st.st_size : -1);
  std::string md5 = size >= 0 ? digest_->Finish(size, [this] { return Cancelled(); }) : std::string();
  digest_.reset();
  return md5;
}

std::vector<SegmentRecord> CDownloadManager::CurrentTable() const {
  std::vector<SegmentRecord> owned;
  for (const auto& c : conns_) owned.push_back({c->StartOffset(), c->SegmentLength(), c->Downloaded()});
  // The connections know only their current ranges. Cover joins them with what segments_ holds
  // from earlier ones, so that bytes from retired segments stay marked as present.
  return segments_.Cover(owned);
}

bool CDownloadManager::SaveState() {
  const int64_t remote = RemoteSize();
  // A table is of use only if a later run can ask for ranges of a file of known size. The
  // connection count must match as well: after a failed CreateConnections the list is empty, and
  // saving then would describe no progress.
  if (!info_ || !info_->ResumeSupported() || remote <= 0 || !segments_.Saveable() || !partialFd_.Valid() ||
      static_cast<int>(conns_.size()) != ThreadCount()) {
    return false;
  }
  if (!WriteSegmentTable(partialFd_.Get(), remote, CurrentTable())) {
    QLOG_WARN("save download info failed!");
    return false;
  }
  return true;
}

// Cuts the file to its real size, then renames it, so the target name does not appear on a file
// that still carries the table. partialFd_ is closed first, which also keeps SaveState from
// writing a table again.
int CDownloadManager::FinalizePartialFile() {
  partialFd_.Reset();
  const std::string target = TargetPath();
  const std::string partial = PartialFilePath();
  const int64_t remote = RemoteSize();
  bool ok = false;
  int error = 0;
  {
    // The segment table at the end goes before the file gets its name.
    const qel::UniqueFd fd(open(partial.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    ok = fd.Valid() && (remote < 0 || ftruncate(fd.Get(), remote) == 0);
    // errno is read inside the block, because the close done by the destructor of fd could change
    // it.
    error = ok ? 0 : errno;
  }
  if (!ok) {
    QLOG_ERROR("handle download finished, read size failed! error=[%d].", error);
    NotifyFileError(kFileErrorTruncate, error);
    return kResultFile;
  }
  QLOG_INFO("handle download finished, check file size ok.");
  if (rename(partial.c_str(), target.c_str()) != 0) {
    error = errno;
    QLOG_ERROR("handle download finished, rename failed! error=[%d].", error);
    NotifyFileError(kFileErrorRename, error);
    return kResultFile;
  }
  // The validators describe a partial file for a later resume, and after the rename there is none.
  // On the failure paths above they are kept.
  unlink(ValidatorsFilePath(partial).c_str());
  return kResultOk;
}

int CDownloadManager::HandleAttemptEnd(int result) {
  QLOG_INFO("handle download finished, begin result=[%d]", result);
  if (result != kResultOk) {
    // What this attempt wrote stays resumable, by the next attempt or run.
    SaveState();
  } else if (FinalizePartialFile() != kResultOk) {
    result = kResultFile;
  } else if (md5Check_ && digests_.size() >= 4) {
    // Reads the counts of the connections one last time, so it has to come before FreeConnections
    // empties the list.
    AdvanceDigest();
    FreeConnections();  // their buffers are not needed while the digest is finished
    const std::string target = TargetPath();
    const std::string md5 = TargetDigest();
    // An empty digest after a stop says nothing about the file, so it is neither reported nor
    // treated as a mismatch, and the target stays in place.
    if (md5.empty() && Cancelled()) {
      QLOG_WARN("handle download finished, check md5 cancelled.");
      result = kResultCancelled;
    } else {
      QLOG_INFO("handle download finished, check md5, download_pkg_md5=[%s].", md5.c_str());
      lastDigest_ = md5;
      NotifyFileMd5(md5);
      // Any entry of the list accepts a fresh download, while CheckPresentFile lets only the first
      // one accept a file that was already there.
      if (!md5.empty() && MatchDigest(md5, digests_, false)) {
        NotifyMd5Matched();
      } else {
        QLOG_ERROR("handle download finished, check file md5 failed!");
        SetFailureText(md5.empty() ? std::string("the file's MD5 could not be computed")
                                   : "the file's MD5 " + md5 + " matches no expected digest");
        result = kResultDigest;
        unlink(target.c_str());
      }
    }
  }
  QLOG_INFO("handle download finished, end result=[%d]", result);
  return result;
}

// All are told to stop before the first is waited for, so they wind down side by side and the wait
// is about that of the slowest one, not the sum.
void CDownloadManager::StopConnections() {
  for (const auto& c : conns_) c->Abort();
  for (const auto& c : conns_) c->Join();
}

void CDownloadManager::FreeConnections() {
  ConnectionList old;
  {
    qel::MutexLock lock(connsMu_);
    // The list is emptied under the lock and destroyed outside it. A worker being joined may be in
    // a callback that asks for RemoteSize or DownloadedBytes, and would wait forever if this
    // thread held connsMu_ during the join.
    old.swap(conns_);
  }
  old.clear();  // each destructor stops and joins its worker
}

// --- pure helpers ---

bool CDownloadManager::MatchDigest(const std::string& digest, const std::string& list, bool firstOnly) {
  // An empty digest stands for a failed computation. Without this test it would equal an empty
  // entry, as in "a,,b", and count as a match.
  if (digest.empty()) return false;
  if (firstOnly && !list.empty() && list[0] == ',') return false;
  const std::vector<std::string> entries = SplitList(list);
  for (const std::string& entry : entries) {
    if (entry == digest) return true;
    if (firstOnly) return false;
  }
  return false;
}

std::string CDownloadManager::ComposeTargetPath(const std::string& folder, const std::string& name,
                                                const std::string& urlPath, const std::string& urlFileName) {
  std::string dir = folder;
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  // If the path has no slash, rfind gives npos, and adding 1 wraps it to 0, so the whole path is
  // taken as the last part.
  const std::string last = PercentDecode(urlPath.substr(urlPath.rfind('/') + 1));
  std::string base, ext;
  // A given name equal to the last part of the URL, apart from case, adds nothing, so the name
  // taken from the URL is used in that case.
  if (!name.empty() && !qel::EqualsIgnoreAsciiCase(name, last)) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
      base = name;
    } else {
      base = name.substr(0, dot);
      // The extension ends at the first character that is neither letter nor digit:
      // "report.pdf?v=2" gives base "report" and extension "pdf". Only the last dot splits, so
      // "a.tar.gz" gives "a.tar" and "gz".
      size_t e = dot + 1;
      while (e < name.size() && std::isalnum(static_cast<unsigned char>(name[e]))) ++e;
      ext = name.substr(dot + 1, e - dot - 1);
    }
  }
  std::string file;
  // Also reached for a name that has its only dot in front, such as ".cfg": its base is empty, and
  // the name from the URL takes its place.
  if (base.empty()) {
    file = CleanName(urlFileName);
  } else if (!ext.empty()) {
    file = CleanName(base) + "." + CleanName(ext);
  } else {
    file = CleanName(base);
  }
  // What cleaning leaves unsafe as a name in the folder.
  if (file.empty() || file == "." || file == ".." || file.find('\0') != std::string::npos) return std::string();
  return CleanFolder(dir) + file;
}

bool CDownloadManager::IsVersionSufficient(const std::string& path, const std::string& expected) {
  uint16_t v[4] = {0, 0, 0, 0};
  // A file without a readable version is never sufficient, so CheckPresentFile does not accept it
  // and the download goes ahead.
  if (!qel::ReadFileVersion(path, v)) return false;
  char text[64];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
  const std::vector<int> have = VersionNumbers(text);
  const std::vector<int> want = VersionNumbers(expected);
  // Three numbers are needed on both sides. An expected version such as "2.1" gives only two, and
  // the present file is then not accepted.
  if (have.size() < 3 || want.size() < 3) return false;
  for (int i = 0; i < 3; ++i) {
    if (have[static_cast<size_t>(i)] < want[static_cast<size_t>(i)]) return false;
  }
  return true;
}
