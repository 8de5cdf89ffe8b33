// QelMgr: handing tasks to the download task manager, the sixteen engine
// callbacks, the fork child, and the tracking values of the tasks.
#include <algorithm>
#include <ctime>

#include "app/QelMgr.h"
#include "app/QelNotifyHandler.h"
#include "app/log/CSimpleLog.h"
#include "download/taskmgr/DownloaderManager.h"
#include "platform/CommandLine.h"
#include "platform/Process.h"
#include "sysenv/FileUtil.h"
#include "sysenv/TextUtil.h"
#include "telemetry/AnalyticsEvents.h"
#include "telemetry/TrackRecord.h"
#include "platform/base/Mutex.h"

namespace {

// Whole seconds since the epoch. The start and end fields of the tasks use this unit, with 0
// meaning that it has not happened yet.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// A value of a fork child's "key=value" token: quoted only when splitting
// would otherwise change it. An empty value stays empty ("key=").
std::string ForkValue(const std::string& value) { return value.empty() ? value : qel::QuoteArgument(value); }

}  // namespace

// Does not run for the object behind Get(), which is never deleted, so the exit path has to call
// ShutdownDownloads itself.
QelMgr::~QelMgr() { ShutdownDownloads(); }

// Takes the manager out under the lock but stops it outside, so a callback that reaches
// Downloader() meanwhile does not wait for a lock held by the thread that is stopping it. A second
// call finds no manager and returns. No task may be handed over afterwards, because Downloader()
// would then create a new manager.
void QelMgr::ShutdownDownloads() {
  std::unique_ptr<ns_ZOR::DownloaderManager> manager;
  {
    qel::MutexLock lock(downloaderMu_);
    manager = std::move(downloader_);
  }
  if (!manager) return;
  for (const ProductTask& t : tasks) manager->DeleteTask(t.id);
  manager.reset();  // stops the operator thread and every task before freeing them
}

ns_ZOR::DownloaderManager& QelMgr::Downloader() {
  qel::MutexLock lock(downloaderMu_);
  if (!downloader_) {
    downloader_ = std::make_unique<ns_ZOR::DownloaderManager>();
    // Set before the manager is returned, so no task can be added without a receiver for its
    // notifications.
    downloader_->SetCallback(this);
  }
  return *downloader_;
}

// The pointer goes into the tasks vector and stays valid only while the list keeps its length, so
// tasks must not be added or removed once downloads run. An unknown id gives null, which the
// callers treat as nothing to do.
ProductTask* QelMgr::FindTask(int taskId) {
  for (ProductTask& t : tasks) {
    if (t.id == taskId) return &t;
  }
  return nullptr;
}

void QelMgr::AddTaskToEngine(const ProductTask& t) {
  if (t.refused) {
    // Planning logged why; the failure is final and needs no engine.
    QLOG_WARN("QelMgr task %d refused by planning, not downloaded.", t.id);
    // Runs on the calling thread, so the window's OnFinished can be called before StartDownTask or
    // RestartDownTask returns.
    OnTaskFailed(t.id, kRefusedTaskResult);
    return;
  }
  Downloader().AddTask(t.url.c_str(), t.saveFolder.c_str(), "", t.id, t.expectedVersion.c_str(),
                       t.acceptedDigests.c_str(), 0);
  TrackRecord::Get().CountDownloadUrl(t.url);
}

void QelMgr::StartDownTask(int kind) {
  for (ProductTask& t : tasks) {
    if (t.type != kind) continue;
    QLOG_INFO("QelMgr StartDownTask: %d, %s, %s, %s", t.id, t.saveFolder.c_str(), t.expectedVersion.c_str(),
              t.acceptedDigests.c_str());
    AddTaskToEngine(t);
  }
  // Set even when no task has this type, and only in memory; WriteRunConfig has to be called for a
  // later run to see it.
  runConfig.Status = "1";
}

// The attempt counters are not reset here: OnTaskStarted uses downloadAttempts to send its "begin"
// event only for the first try, and InstallTask uses installAttempts for the .NET rule. A task
// refused by planning fails again at once.
void QelMgr::RestartDownTask(int taskId) {
  ProductTask* t = FindTask(taskId);
  if (!t) return;
  t->totalSize = 0;
  t->downloaded = 0;
  t->speed = 0;
  t->downloadStart = t->downloadEnd = 0;
  t->downloadState = kStateNotStarted;
  t->downloadError = 0;
  t->installStart = t->installEnd = 0;
  t->installState = kStateNotStarted;
  t->installerExitCode = 0;
  // From now on a dependent that was optional counts as required: OnTaskFailed reports its real
  // result to the window, and InstallTask no longer treats its failure as settled.
  t->mustSucceed = true;
  // The accepted digests stay: a repeated download is checked like the
  // first one, so content that never matched is never installed.
  AddTaskToEngine(*t);
}

void QelMgr::StopAllDownTasks() {
  {
    // Without a manager there is nothing to delete, and calling Downloader() would create one. The
    // lock is given up before the loop because Downloader() takes it itself.
    qel::MutexLock lock(downloaderMu_);
    if (!downloader_) return;
  }
  for (const ProductTask& t : tasks) Downloader().DeleteTask(t.id);
}

// Sums over the whole list, so the total grows as sizes become known. With tasks at 40 of 100, 0
// of 50 and 0 of an unknown size, the window gets total 150, downloaded 40, 3 tasks and 1 with
// data.
void QelMgr::ReportTotals() {
  int64_t total = 0, downloaded = 0;
  int withData = 0;
  for (const ProductTask& t : tasks) {
    // Each atomic is read once, so the sums and the test below use the same values even while
    // other threads update the task.
    const int64_t size = t.totalSize.load(), done = t.downloaded.load();
    total += size;
    downloaded += done;
    if (size > 0 && done > 0) ++withData;
  }
  if (QelNotifyHandler* h = notifyHandler_.load()) h->OnTotalProgress(total, downloaded, static_cast<int>(tasks.size()), withData);
}

// --- the engine's callbacks ---

void QelMgr::OnFileName(int taskId, const std::string& fileName) {
  // The name the engine saved the package under, inside the save folder;
  // anything that could name another place is refused.
  if (fileName.empty() || fileName == "." || fileName == ".." || fileName.find('/') != std::string::npos ||
      fileName.find('\0') != std::string::npos) {
    QLOG_ERROR("QelMgr OnFileName: %d, file name=[%s] refused.", taskId, fileName.c_str());
    return;
  }
  if (ProductTask* t = FindTask(taskId)) {
    t->fileName = fileName;
    std::string folder = t->saveFolder;
    // "/a/b" and "/a/b/" both give "/a/b/name". OnTaskSucceeded reads the version from this path
    // and the installer runs from it, so the name has to arrive before the success.
    if (!folder.empty() && folder.back() != '/') folder.push_back('/');
    t->installerPath = folder + fileName;
  }
}

void QelMgr::OnFileSize(int taskId, int64_t size) {
  if (ProductTask* t = FindTask(taskId)) t->totalSize = size;
}

void QelMgr::OnTaskProgress(int taskId, int64_t downloaded, int64_t total, int64_t speed) {
  ProductTask* t = FindTask(taskId);
  if (!t) return;
  t->downloaded = downloaded;
  // Replaces the size that OnFileSize stored, so the latest notification decides.
  t->totalSize = total;
  t->speed = speed;
  ReportTotals();
}

void QelMgr::OnTaskStarted(int taskId) {
  ProductTask* t = FindTask(taskId);
  if (!t) return;
  // Tested before the state changes below; a repeated start notification finds the task running
  // and sends no second event.
  if (t->downloadAttempts == 0 && t->downloadState.load() == kStateNotStarted) {
    AnalyticsEvents::Get().TrackDownload(TaskKindName(t->type), "begin", UrlHostPart(t->url), resumedRun ? 1 : 0, 1,
                                         0, 0, 0);
  }
  t->downloadStart = Now();
  t->downloadState = kStateRunning;
}

// Sets downloaded to the full size first, so a last progress call that stopped short cannot keep
// the totals below from matching. The version is read from the saved file and is empty when it has
// none that can be read.
void QelMgr::OnTaskSucceeded(int taskId) {
  ProductTask* t = FindTask(taskId);
  if (!t) return;
  // Every field is written before the state: the install thread reads them
  // once it sees the state.
  t->downloaded = t->totalSize.load();
  t->downloadEnd = Now();
  std::string version;
  t->packageVersion = GetFileVersionText(t->installerPath, &version) ? version : std::string();
  t->downloadState.store(kStateDone, std::memory_order_release);
  if (QelNotifyHandler* h = notifyHandler_.load()) h->OnFinished(*t, 0);
  if (t->type == kTaskDependent) {
    TrackRecord::Get().SetBoundProductValue(t->id, BoundField::kPackageVersion, t->packageVersion);
  }
  ReportTotals();
  int64_t total = 0, downloaded = 0;
  for (const ProductTask& each : tasks) {
    total += each.totalSize.load();
    downloaded += each.downloaded.load();
  }
  // With tasks of 100 and 50 bytes, the first finished and the second at 20, the sums are 120 and
  // 150 and no child starts; when the second succeeds both are 150.
  if (downloaded == total) LaunchForkInstall();
}

// The error and end time are stored before the state, so a thread that sees the failed state also
// sees them. Besides the engine, AddTaskToEngine calls this for refused tasks.
void QelMgr::OnTaskFailed(int taskId, int result) {
  ProductTask* t = FindTask(taskId);
  if (!t) return;
  t->downloadError = result;
  t->downloadEnd = Now();
  t->downloadState.store(kStateFailed, std::memory_order_release);
  int reported = result;
  // The failure of an optional dependent goes to the tracking record, while the window is told 0
  // so that it does not count as an error of the run. The task's own state still says failed,
  // which InstallTask accepts as settled.
  if (t->type == kTaskDependent && !t->mustSucceed) {
    TrackRecord::Get().SetBoundProductValue(t->id, BoundField::kDownResult, result);
    reported = 0;
  }
  if (QelNotifyHandler* h = notifyHandler_.load()) h->OnFinished(*t, reported);
}

void QelMgr::OnConnectionEvent(int, int, int, int64_t) {}

void QelMgr::OnServerAddress(int, const std::string& address) { TrackRecord::Get().CountCdnAddress(address); }

void QelMgr::OnRetry(int, int attempt) { TrackRecord::Get().SetValue("retrytips", attempt); }

void QelMgr::OnAttemptEnd(int, int, int) {}

void QelMgr::OnFileMd5(int taskId, const std::string& md5) {
  // This key carries no task id and is shared by all tasks; the note below keeps the digests
  // apart, as in "filemd5_7" for task 7.
  TrackRecord::Get().SetValue("downpackagemd5", md5);
  TrackRecord::Get().AddNote("filemd5_" + std::to_string(taskId), md5, true);
}

void QelMgr::OnMd5Matched(int taskId) { TrackRecord::Get().AddNote("matchmd5_" + std::to_string(taskId), "1", false); }

void QelMgr::OnPackageOptionFailed(int taskId, int kind, int error) {
  // Both numbers go into one text: kind 2 with error 5 is noted as "2-5".
  TrackRecord::Get().AddNote("pkg_opt_failed_" + std::to_string(taskId),
                             std::to_string(kind) + "-" + std::to_string(error), true);
}

void QelMgr::OnGetPackageInfoFailed(int taskId, int error) {
  QLOG_INFO("get pkg info failed! task_id=[%d], err=[%d].", taskId, error);
  TrackRecord::Get().AddNote("get_pkg_info_failed_" + std::to_string(taskId), std::to_string(error), false);
}

void QelMgr::OnClearDnsCache(int taskId, int error) {
  QLOG_INFO("clear dns cache, task_id=[%d], err=[%d].", taskId, error);
  TrackRecord::Get().AddNote("clear_dns_cache_" + std::to_string(taskId), std::to_string(error), false);
}

void QelMgr::OnQueryDns(int, const std::string& domain, const std::string& addresses) {
  QLOG_INFO("query dns, domain=[%s], ips=[%s].", domain.c_str(), addresses.c_str());
  AnalyticsEvents::Get().TrackDns(domain, addresses);
}

// --- the fork child ---

std::string QelMgr::ForkCommandLine() const {
  // packageVersion is filled when the main package has been downloaded; before that the child gets
  // an empty "HostVersion=".
  std::string hostVersionText;
  for (const ProductTask& t : tasks) {
    if (t.type == kTaskMain) {
      hostVersionText = t.packageVersion;
      break;
    }
  }
  // The child splits its command line by the Windows rules: a value with a
  // blank ("Bahasa Indonesia") or a double quote is quoted, the others go
  // as they are.
  return "\"" + GetModulePath() + "\" OnlyForkInstallDependent=1 HostLang=" + ForkValue(runConfig.SelectLang) +
         " HostVersion=" + ForkValue(hostVersionText) + " HostHwnd=" + std::to_string(mainWindowHandle);
}

bool QelMgr::LaunchForkInstall() {
  // The forkMode test keeps a child from starting a child of its own.
  if (!forkInstallNeeded || forkMode || runConfig.AgreeExtInstall.empty()) return false;
  const std::string commandLine = ForkCommandLine();
  QLOG_INFO("Fork install dependent: \n %s", commandLine.c_str());
  qel::Process child;
  // Nothing waits for the child; the process object reaps it when it ends.
  return qel::CreateProcess(commandLine, {}, &child) == 0;
}

// --- tracking values ---

bool QelMgr::CollectTrackValues() {
  // One pass over the tasks writes their values and finds the earliest start and latest end, from
  // which the durations are worked out afterwards.
  TrackRecord& record = TrackRecord::Get();
  int64_t firstDown = 0, firstInstall = 0, lastDown = 0, lastInstall = 0;
  uint32_t bytes = 0;
  for (const ProductTask& t : tasks) {
    const bool bound = t.type == kTaskDependent;
    // In a fork run the dependents are what is being installed, so they report under the keys that
    // the main product uses in a normal run.
    if (t.type == kTaskMain || (forkMode && bound)) {
      record.SetValue("packagesize", t.totalSize.load());
      record.SetValue("downstart", t.downloadStart);
      record.SetValue("downend", t.downloadEnd);
      record.SetValue("installstart", t.installStart);
      record.SetValue("installend", t.installEnd);
      record.SetValue("downstatus", t.downloadState.load());
      record.SetValue("downcode", t.downloadError);
      record.SetValue("installstatus", t.installState.load());
      record.SetValue("installcode", t.installerExitCode);
      record.SetValue("downspeed", t.speed.load());
      record.SetValue("prodcutver", t.packageVersion);
      record.SetValue("xmlprodcutver", t.expectedVersion);
    }
    // Chosen by id and not by type, independently of the branches around it.
    if (t.id == kDotNetTaskId) {
      record.SetValue("dotnetdownstate", t.downloadState.load());
      record.SetValue("dotnetinstallstate", t.installState.load());
      record.SetValue("dotnetdowncode", t.downloadError);
      record.SetValue("dotnetinstallcode", t.installerExitCode);
    }
    // In a normal run the dependents report under their own ids, which keeps them apart from the
    // main product's values.
    if (!forkMode && bound) {
      record.SetBoundProductValue(t.id, BoundField::kDownStart, t.downloadStart);
      record.SetBoundProductValue(t.id, BoundField::kDownEnd, t.downloadEnd);
      record.SetBoundProductValue(t.id, BoundField::kInstallStart, t.installStart);
      record.SetBoundProductValue(t.id, BoundField::kInstallEnd, t.installEnd);
    }
    // A start of 0 means not started and must not win the minimum: starts of 0, 50 and 30 give 30.
    if (t.downloadStart != 0 && (firstDown == 0 || t.downloadStart < firstDown)) firstDown = t.downloadStart;
    if (t.installStart != 0 && (firstInstall == 0 || t.installStart < firstInstall)) firstInstall = t.installStart;
    lastDown = std::max(lastDown, t.downloadEnd);
    lastInstall = std::max(lastInstall, t.installEnd);
    bytes += static_cast<uint32_t>(t.downloaded.load());
  }
  const int64_t now = Now();
  // Something has started but nothing has ended, so the time up to now is counted. Once any task
  // has ended, the latest end is used instead.
  if (firstDown != 0 && lastDown == 0) lastDown = now;
  if (firstInstall != 0 && lastInstall == 0) lastInstall = now;
  // The span from first start to last end, not the sum over the tasks: downloads from 10 to 40 and
  // from 20 to 70 give 60. A clock set back meanwhile gives 0 instead of a negative time.
  const int64_t downtime = firstDown != 0 && lastDown > firstDown ? lastDown - firstDown : 0;
  const int64_t installtime = firstInstall != 0 && lastInstall > firstInstall ? lastInstall - firstInstall : 0;
  record.SetValue("downtime", downtime);
  record.SetValue("installtime", installtime);
  // The average over all tasks in bytes per second: 6000000 bytes in 120 seconds give 50000. A
  // zero time gives 0 and avoids the division. The loop sets the same key from a single task's
  // speed, so this call has to come after it.
  record.SetValue("downspeed", downtime != 0 ? bytes / static_cast<uint32_t>(downtime) : 0u);
  return !tasks.empty();
}
