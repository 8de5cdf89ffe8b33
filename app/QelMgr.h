// The process-wide manager: it holds the configuration records, the
// config folder and the run configuration path, the mode of this run and
// the host values of a fork child. Start-up fills it; the window and the
// download flow read it.
//
// Fields are written during start-up and planning only (on one thread at a
// time, before the downloads begin) and read afterwards without locking.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/ProductConfig.h"
#include "app/ProductTask.h"
#include "app/QelNotifyHandler.h"
#include "app/RunConfig.h"
#include "app/RuntimeConfig.h"
#include "download/taskmgr/IDownloaderManagerCallBack.h"
#include "platform/base/Event.h"
#include "platform/base/Mutex.h"

namespace ns_ZOR {
class DownloaderManager;
}

class QelMgr : public ns_ZOR::IDownloaderManagerCallBack {
 public:
  static QelMgr& Get();

  // Reads the embedded product description (resource XML 106).
  bool LoadLocalXml();
  // The same from document bytes: everything after finding the resource.
  bool LoadProductXml(std::string_view bytes);
  // Server custom_install_path, else CustomInstallPath; "%localappdata%"
  // (any case) is the user's local data folder; a path whose drive root
  // does not exist gives "".
  std::string ResolveCustomInstallPath() const;

  void ReadRunConfig();
  void WriteRunConfig();

  // --- runtime description and planning (configuration thread) ---
  // The request URL of the runtime description.
  std::string ServerXmlUrl() const;
  // Fetches and reads the runtime description. Reports failure when the
  // transfer failed or the answer was no runtime description, so that
  // PrepareDown asks once more.
  bool LoadServerXml();
  // Builds the task list and the page values; returns the install time.
  int PrepareDown();
  void BuildProductAndDepentTask();
  // Whether a planned task joins the list: one without a URL, or without
  // any digest and offered over plain http, is dropped when it may fail
  // (log line) and kept as refused when it must succeed (log line).
  bool KeepTask(ProductTask* t) const;

  // --- records ---
  ProductConfig productConfig;
  RuntimeConfig runtimeConfig;
  RunConfig runConfig;
  bool resumedRun = false;        // Status read from the file equals 1

  std::string configFolder;       // ends with "/"
  std::string runConfigPath;      // configFolder + "QEL_DOWNTASK_" + ProductID + ".xml"
  std::string installFolder;      // the 32-bit program folder until configuration or planning choose

  // --- planning results, read by the window after the configuration thread ---
  std::vector<ProductTask> tasks; // fixed length once planned
  std::string bannerUrl;
  std::string installPageUrl;
  std::string licenseUrl;
  std::string languageList;
  int installTime = 240;          // seconds
  std::string dotnetMinVersion;
  std::string dotnetUrl;
  int packageBits = 32;
  int startupProductId = 0;
  bool forkInstallNeeded = false;
  bool system64 = false;          // IsWow64(), read once at construction (tests set it)

  // --- mode and host values ---
  bool forkMode = false;
  std::string hostLang;
  std::string hostVersion;
  int hostHwnd = 0;
  int mainWindowHandle = 0;

  // --- downloads (QelMgrDownload.cpp) ---
  // Hands every task of a type to the download task manager; Status := "1".
  void StartDownTask(int kind);
  // Clears the task's download and install state and hands it over again,
  // with the same accepted digests.
  void RestartDownTask(int taskId);
  // Deletes every task from the download task manager.
  void StopAllDownTasks();
  // Stops and frees the download task manager (at exit, before what it
  // uses goes away).
  void ShutdownDownloads();
  // Starts the hidden fork child that installs the fork dependents, when
  // one is needed, this is no fork child and the user agreed.
  bool LaunchForkInstall();
  std::string ForkCommandLine() const;
  // Writes the task values into the tracking record; true when there are
  // tasks.
  bool CollectTrackValues();
  ProductTask* FindTask(int taskId);

  // The engine's notifications, on its threads.
  void OnFileName(int taskId, const std::string& fileName) override;
  void OnFileSize(int taskId, int64_t size) override;
  void OnTaskProgress(int taskId, int64_t downloaded, int64_t total, int64_t speed) override;
  void OnTaskSucceeded(int taskId) override;
  void OnTaskFailed(int taskId, int result) override;
  void OnConnectionEvent(int taskId, int index, int kind, int64_t value) override;
  void OnTaskStarted(int taskId) override;
  void OnServerAddress(int taskId, const std::string& address) override;
  void OnRetry(int taskId, int attempt) override;
  void OnAttemptEnd(int taskId, int attempt, int result) override;
  void OnFileMd5(int taskId, const std::string& md5) override;
  void OnMd5Matched(int taskId) override;
  void OnPackageOptionFailed(int taskId, int kind, int error) override;
  void OnGetPackageInfoFailed(int taskId, int code) override;
  void OnClearDnsCache(int taskId, int error) override;
  void OnQueryDns(int taskId, const std::string& domain, const std::string& addresses) override;

 private:
  ns_ZOR::DownloaderManager& Downloader();  // created on first use
  void AddTaskToEngine(const ProductTask& t);
  void ReportTotals();
  qel::Mutex downloaderMu_;
  std::unique_ptr<ns_ZOR::DownloaderManager> downloader_ GUARDED_BY(downloaderMu_);

 public:

  // --- installers, product start and landing pages ---
  // (QelMgrInstall.cpp, QelMgrLanding.cpp; the browser opener is app/Browser.h)
  // The window's notifications; set by the window before its threads start.
  void SetNotifyHandler(QelNotifyHandler* handler) { notifyHandler_.store(handler); }
  QelNotifyHandler* NotifyHandler() const { return notifyHandler_.load(); }
  // Fills the install command line, startup folder and startup exe path of
  // every task; langCode is the installer language code. Download thread,
  // before the downloads start.
  void BuildInstallPara(const std::string& langCode);
  // Starts the startup product as the acting user; true when it started.
  bool LaunchProduct();
  // Starts the companion product in its float mode.
  void LaunchKpx();
  // Writes the host information file for the companion installer of a fork
  // run; returns its path (also when it could not be written).
  std::string WriteHostInfoFile();
  // Runs the downloaded, not yet installed installers of one task type in
  // list order, one at a time, and tells the window each outcome. True when
  // every task of that type is settled (installed, or an optional dependent
  // that failed). Install thread. Returns false at once after
  // StopInstallers().
  bool InstallTask(int kind);
  // Runs one installer elevated and waits for it: its exit code, or -1 when
  // it could not be opened or started, or when StopInstallers() ended the
  // wait (the installer is killed then). The file must be a regular file
  // with one link that only root (the effective user) may change; its digest
  // is taken again over the descriptor that runs and must be one of
  // `acceptedDigests` (comma-separated; none given accepts any).
  int RunExe(const std::string& installerPath, const std::string& commandLine,
             const std::string& acceptedDigests = "");
  // The window's exit: a RunExe wait under way returns within
  // timings.installerPollMs and no further installer starts. Any thread.
  void StopInstallers() { installStop_.Set(); }
  bool InstallersStopped() const { return installStop_.IsSet(); }
  // The window's exit outside a signal: a RunExe wait under way returns
  // within timings.installerPollMs and leaves the installer running to
  // its end; no further installer starts. Any thread.
  void LeaveInstallers() { installLeave_.Set(); }
  // Opens the jump pages and the thank-you page; the result of opening the
  // thank-you page (false when there is none).
  bool OpenLandingPages();
  bool OpenPackagePage();
  bool OpenInstallErrorPage();
  std::string GetInstallErrorUrl() const;
  // "client_sign=...&m_nProductID=...&installtime=...&product_version=...".
  std::string LandingParameters() const;

 private:
  std::atomic<QelNotifyHandler*> notifyHandler_{nullptr};  // not owned
  qel::Event installStop_;
  qel::Event installLeave_;
  // RunExe, telling whether StopInstallers() ended the wait.
  int RunInstaller(const std::string& installerPath, const std::string& commandLine,
                   const std::string& acceptedDigests, bool* stopped);

 private:
  QelMgr();
  ~QelMgr();
  void ChooseConfigFolder();
};
