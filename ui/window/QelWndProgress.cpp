// QelWnd: the download and install threads, the progress timer, the
// reactions to QelMgr's notifications (retries, final failures), the
// completion and the exit sequence.
//
// The threads and the notifications decide; what they change of the
// controls goes through the toolkit's thread-safe setters, and what they
// change of the window (pages, visibility, the tray, the end) is posted to
// the UI thread as a message. Nothing here needs a display.
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "app/QelMgr.h"
#include "app/log/CSimpleLog.h"
#include "platform/Registry.h"
#include "platform/Settings.h"
#include "platform/WindowHandles.h"
#include "platform/base/ThreadSignalStack.h"
#include "sysenv/ClientIdentity.h"
#include "sysenv/FileUtil.h"
#include "sysenv/TextUtil.h"
#include "telemetry/AnalyticsEvents.h"
#include "telemetry/TrackRecord.h"
#include "ui/CLangManager.h"
#include "ui/toolkit/CCheckBoxUI.h"
#include "ui/toolkit/CProgressUI.h"
#include "ui/window/QelWnd.h"
#include "platform/base/Mutex.h"

namespace {

const qel::Timings& T() { return qel::Settings::Get().timings; }

constexpr const char* kInternetSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr uint32_t kTls11 = 0x200;
constexpr uint32_t kTls12 = 0x800;

std::string ReplaceFirstOf(std::string text, const std::string& what, const std::string& with) {
  const size_t at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

}  // namespace

bool QelWnd::SleepOrExit(int ms) {
  if (exitRequested_.load()) return true;
  return exitEvent_.WaitFor(std::chrono::milliseconds(std::max(0, ms)));
}

// ---------------------------------------------------------------------------
// The download thread

void QelWnd::StartDownloadThread() {
  if (downloadStarted_.exchange(true)) return;
  downloadThread_ = std::thread([this] { DownloadThreadMain(); });
}

void QelWnd::DownloadThreadMain() {
  qel::SetUpThreadSignalStack();
  // 1.
  QLOG_INFO("QelWnd Download");
  TrackRecord::Get().SetValue("preinstalled", IsProductInstalled(productBrand_, productId_) ? "1" : "0");
  SetVisible("Lbl_IEDefault", true);
  // 2.
  while (!WaitConfigThread(T().windowThreadCheckMs) || exitRequested_.load()) {
    if (exitRequested_.load()) {
      QLOG_WARN("QelWnd Download, stop.");
      return;
    }
  }
  QLOG_INFO("QelWnd Download, call qel mgr.");
  // 3. - 4.
  if (mgr_.forkInstallNeeded) {
    const bool agreed = cbxExtInstall_ && cbxExtInstall_->GetCheck();
    qel::MutexLock lock(mu_);
    mgr_.runConfig.AgreeExtInstall = agreed ? "1" : "";
  }
  mgr_.BuildInstallPara(lang_.GetLangCode(lang_.GetCurLang()));
  for (int kind : {kTaskDotNet, kTaskDependent, kTaskMain}) mgr_.StartDownTask(kind);
  {
    qel::MutexLock lock(mu_);
    mgr_.WriteRunConfig();
  }
  if (mgr_.tasks.empty()) {
    // Nothing was planned: nothing could ever complete.
    QLOG_WARN("QelWnd Download, no task planned.");
    if (mgr_.forkMode) {
      SetCloseType(kCloseForkFailed);
      shell_->PostMessage(kMsgExit);
    } else {
      shell_->PostMessage(kMsgFinalFailure);
    }
    return;
  }
  // 5.
  if (progress_ && !exitRequested_.load()) {
    timerRunning_.store(true);
    pm_->SetTimer(progress_, kTimerProgress, static_cast<uint32_t>(std::max(1, T().progressTimerMs)));
  }
  // 6.
  if (!installStarted_.exchange(true)) {
    QLOG_INFO("QelWnd Download, create install thread.");
    installThread_ = std::thread([this] { InstallThreadMain(); });
  }
  // 7. The banner; its page may need the newer TLS versions switched on.
  std::string url = mgr_.bannerUrl;
  QLOG_INFO("QelWnd Download, banner url=[%s].", url.c_str());
  // Without a banner from the server the URL is only its time parameter
  // ("?_t=..."): no page to show, the default picture stays.
  if (!IsHttpUrl(url)) url.clear();
  qel::RegKey settings = qel::RegKey::Open(qel::RegHive::CurrentUser, kInternetSettingsKey);
  const uint32_t protocols = settings ? settings.GetDword("SecureProtocols").value_or(0) : 0;
  bool widened = false;
  if (!url.empty() && (protocols & (kTls11 | kTls12)) == 0) {
    QLOG_INFO("add support tls1.1 & tls1.2.");
    widened = settings && settings.SetDword("SecureProtocols", protocols | kTls11 | kTls12);
    SleepOrExit(T().tlsSettingWaitMs);
  }
  StartBanner(url);
  // 8.
  bool stopped = false;
  while (!bannerLoaded_.load()) {
    if (SleepOrExit(T().bannerCheckMs)) {
      stopped = true;
      break;
    }
  }
  if (!stopped && page_.load() == kPageProgress) {
    if (!bannerFailed_.load()) shell_->PostMessage(kMsgBannerInvoke);
    FinishBanner();
  }
  // 9. The user's setting comes back as it was.
  if (widened) {
    QLOG_INFO("recover tls.");
    settings.SetDword("SecureProtocols", protocols);
  }
}

// ---------------------------------------------------------------------------
// The install thread

void QelWnd::InstallThreadMain() {
  qel::SetUpThreadSignalStack();
  bool allDone = false;
  while (!exitRequested_.load()) {
    if (mgr_.InstallTask(kTaskDotNet) && mgr_.InstallTask(kTaskDependent) && mgr_.InstallTask(kTaskMain)) {
      allDone = true;
      break;
    }
    for (int id : retries_.Take()) {
      QLOG_WARN("QelWnd Install, retry down task, task_id=[%d]", id);
      mgr_.RestartDownTask(id);
    }
    if (SleepOrExit(T().installLoopMs)) break;
  }
  if (allDone) {
    QLOG_INFO("QelWnd Install success.");
    if (!mgr_.forkMode && !mgr_.runConfigPath.empty() && unlink(mgr_.runConfigPath.c_str()) != 0 && errno != ENOENT) {
      QLOG_WARN("QelWnd Install, delete [%s] failed, err=[%d].", mgr_.runConfigPath.c_str(), errno);
    }
    shell_->PostMessage(kMsgAllDone);
  }
  StopProgressTimer();
}

void QelWnd::StopProgressTimer() {
  if (progress_ && timerRunning_.exchange(false)) pm_->KillTimer(progress_, kTimerProgress);
}

// ---------------------------------------------------------------------------
// The progress timer

void QelWnd::OnProgressTimer() {
  const ProgressMeter::Reading r = meter_.Tick(mgr_.installTime, messageBoxOpen_.load());
  ShowProgressValue(r.highest);
}

void QelWnd::ShowProgressValue(int value) {
  // The bar and its texts show the highest value reached, so nothing the
  // user sees moves backwards when a retry restarts a download.
  const std::string shown = std::to_string(value);
  if (qel::ui::CControlUI* tip = Ctl("Lbl_ProgressTip")) {
    tip->SetText(ReplaceFirstOf(ReplaceFirstOf(lang_.GetText("Lbl_ProgressTip"), "%d", shown), "%s", "%"));
  }
  if (progress_) progress_->SetValue(value);
  UpdateTrayTip(FormatWindowText(lang_.GetText("TrayIconTip2"), {productName_, shown, "%"}));
}

// ---------------------------------------------------------------------------
// QelMgr's notifications

void QelWnd::OnTotalProgress(int64_t total, int64_t downloaded, int taskCount, int tasksWithData) {
  const int p = meter_.SetDownload(total, downloaded, taskCount, tasksWithData);
  if (p >= 0) TrackRecord::Get().SetValue("downgrogress", p);
}

bool QelWnd::QueueRetry(ProductTask& task, bool install) {
  const int count = retries_.Add(task.id, [&task, install] {
    ++task.downloadAttempts;
    if (install) ++task.installAttempts;
  });
  if (count == 0) return false;
  if (install) {
    QLOG_INFO("QelWnd OnInstall, retry=[%d].", count);
  } else {
    QLOG_INFO("QelWnd OnFinished, retry=[%d].", count);
  }
  TrackRecord::Get().SetValue("retry", std::to_string(count));
  return true;
}

void QelWnd::FinalFailure(ProductTask& task, bool install) {
  if (trayExit_.load()) {
    if (!install) QLOG_INFO("QelWnd OnFinished, tray exit.");
    SetCloseType(kCloseTrayExit);
    shell_->PostMessage(kMsgExit);
    return;
  }
  const char* kind = TaskKindName(task.type);
  if (install) {
    QLOG_WARN("QelWnd OnInstall, last retry failed!");
    AnalyticsEvents::Get().TrackInstall(kind, "finish", task.installAttempts + 1, 0, task.installEnd - task.installStart,
                                        task.installerExitCode);
  } else {
    QLOG_WARN("QelWnd OnFinished, last retry failed!");
    AnalyticsEvents::Get().TrackDownload(kind, "finish", UrlHostPart(task.url), mgr_.resumedRun ? 1 : 0,
                                         task.downloadAttempts + 1, 0, task.downloadEnd - task.downloadStart,
                                         task.downloadError);
  }
  // One failed page (or one end of a fork run), however many tasks fail.
  if (finalFailureShown_.exchange(true)) return;
  if (mgr_.forkMode) {
    SetCloseType(kCloseForkFailed);
    shell_->PostMessage(kMsgExit);
  } else {
    shell_->PostMessage(kMsgFinalFailure);
  }
}

void QelWnd::OnFinished(ProductTask& task, int result) {
  QLOG_INFO("QelWnd OnFinished, result=[%d].", result);
  if (result == 0) return;
  // A task planning refused fails the same way every time.
  if (!task.refused && QueueRetry(task, false)) return;
  FinalFailure(task, false);
}

void QelWnd::OnInstall(ProductTask& task, int result) {
  QLOG_INFO("QelWnd OnInstall, code=[%d].", result);
  if (result == 0) return;
  if (QueueRetry(task, true)) return;
  if (trayExit_.load() || task.mustSucceed) {
    FinalFailure(task, true);
    return;
  }
  // An optional product: its result is recorded and the run goes on.
  TrackRecord::Get().SetBoundProductValue(task.id, BoundField::kInstallResult, result);
}

void QelWnd::OnCopyData(const std::string& text) {
  if (!text.empty()) TrackRecord::Get().AddInstallerEvent(text);
}

// ---------------------------------------------------------------------------
// Completion, failure and the exit (UI thread)

void QelWnd::OnAllDone() {
  if (exitRequested_.load()) return;
  if (mgr_.forkMode) {
    bool companion = false;
    for (const DependentItem& d : mgr_.productConfig.Dependent) {
      companion = companion || (d.ProductID == std::to_string(kKpxTaskId) && d.ForkInstall == "1");
    }
    const qel::WindowHandle host = static_cast<qel::WindowHandle>(mgr_.hostHwnd);
    if (companion && (!qel::IsWindow(host) || qel::GetClassName(host) != "QEL")) mgr_.LaunchKpx();
    SetCloseType(kCloseRun);
    shell_->PostMessage(kMsgExit);
    return;
  }
  ShowFinishPage();
  RemoveTrayIcon();
  shell_->ShowWindow(true);
}

void QelWnd::OnFinalFailure() {
  if (exitRequested_.load()) return;
  RemoveTrayIcon();
  shell_->ShowWindow(true);
  shell_->CenterWindow();
  ShowFailedPage();
}

void QelWnd::CloseQEL() {
  const int page = page_.load();
  QLOG_INFO("QelWnd CloseQEL, page=[%d].", page);
  // An interrupted installation can be taken up again from the desktop.
  if (page == kPageFinished) {
    RemoveOwnDesktopShortcut();
  } else if (!mgr_.forkMode) {
    CreateOwnDesktopShortcut();
  }
  mgr_.StopAllDownTasks();
  std::string selected;
  {
    qel::MutexLock lock(mu_);
    selected = mgr_.runConfig.SelectLang;
  }
  TrackRecord::Get().SetValue("selectlang", lang_.GetLangCode(selected));
  if (mgr_.CollectTrackValues()) TrackRecord::Get().SendTrackRecord();
  AnalyticsEvents::Get().Stop();
}

void QelWnd::OnExitMessage() {
  if (exitDone_.exchange(true)) return;
  // 1. The threads end at their next check; a running installer is left
  // to finish unless a signal asked for the end.
  exitRequested_.store(true);
  exitEvent_.Set();
  if (signalExit_.load()) {
    mgr_.StopInstallers();
  } else {
    mgr_.LeaveInstallers();
  }
  StopProgressTimer();
  // 2. - 3.
  CloseQEL();
  RemoveTrayIcon();
  shell_->QuitMessageLoop();
}

bool QelWnd::WatchExitSignals() {
  return exitSignals_.Start([this](int sig) { shell_->PostMessage(kMsgSignalExit, static_cast<uintptr_t>(sig)); });
}

void QelWnd::JoinThreads() {
  exitSignals_.Stop();
  exitRequested_.store(true);
  exitEvent_.Set();
  if (!exitDone_.load()) mgr_.LeaveInstallers();
  if (configThread_.joinable()) configThread_.join();
  if (downloadThread_.joinable()) downloadThread_.join();
  // The download thread started the install thread; it has ended now.
  if (installThread_.joinable()) installThread_.join();
  // The engine's threads call this window: they end before it does.
  if (mgr_.NotifyHandler() == this) mgr_.SetNotifyHandler(nullptr);
  mgr_.ShutdownDownloads();
}
