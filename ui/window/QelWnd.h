// QEL's only window: a skinned 640-pixel-wide window showing one of four
// pages (start, progress, finished, failed) that grows downwards to show the
// extension area (language, install folder, companion offer) or the licence
// text. It reacts to the toolkit's notifications and to QelMgr's
// (QelNotifyHandler); what it needs of the native window goes through
// IWindowShell, so its decisions run without a display.
//
// Threads: construct, InitWindow, notifications, clicks and messages on the
// UI thread. The configuration thread fills the start page: it sets control
// properties (the toolkit posts their redraws to the UI thread) and the view
// state below under mu_. QelNotifyHandler operations arrive on QelMgr's
// threads. The exit-requested and message-box-open flags are atomics read by
// every thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/QelNotifyHandler.h"
#include "platform/base/Event.h"
#include "ui/toolkit/CDialogBuilder.h"
#include "ui/toolkit/CPaintManagerUI.h"
#include "ui/toolkit/TNotifyUI.h"
#include "ui/browser/CWebBrowserExUI.h"
#include "ui/window/CWebBrowserEventHandlerEx.h"
#include "ui/window/ExitSignals.h"
#include "ui/window/IWindowShell.h"
#include "ui/window/ProgressMeter.h"
#include "ui/window/QelPages.h"
#include "ui/window/RetryList.h"
#include "platform/base/Mutex.h"

class CLangManager;
class QelMgr;
namespace qel::ui {
class CButtonUI;
class CCheckBoxUI;
class CComboUI;
class CEditUI;
class CProgressUI;
}  // namespace qel::ui

// The window's private messages.
inline constexpr uint32_t kMsgConfigThread = 0x8064;
inline constexpr uint32_t kMsgStartDownload = 0x8065;
inline constexpr uint32_t kMsgExit = 0x81BC;
// All tasks are done (the install thread): the finished page, or the end
// of a fork run.
inline constexpr uint32_t kMsgAllDone = 0x8066;
// The configuration thread, then the progress page and the download.
inline constexpr uint32_t kMsgConfigThenDownload = 0x8067;
// The banner page may show its content: its "ZXAppInvoke" gets the notice.
inline constexpr uint32_t kMsgBannerInvoke = 0x8068;
// Private to the window: a final failure outside a fork run (the tray icon
// goes, the window comes back with the failed page), posted from the
// threads that see it.
inline constexpr uint32_t kMsgFinalFailure = 0x8110;
// Private to the window: SIGTERM or SIGHUP arrived (wParam: its number).
inline constexpr uint32_t kMsgSignalExit = 0x8111;
// The tray icon's callback: wParam the icon id (kTrayIconId), lParam the
// mouse or balloon event (kTrayEvent*).
inline constexpr uint32_t kMsgTrayCallback = 0x87C0;
// A menu command (WM_COMMAND): wParam the item id.
inline constexpr uint32_t kMsgCommand = 0x0111;

inline constexpr int kTrayIconId = 101;
inline constexpr int kTrayMenuExit = 520;
inline constexpr intptr_t kTrayEventLeftUp = 0x0202;         // WM_LBUTTONUP
inline constexpr intptr_t kTrayEventLeftDouble = 0x0203;     // WM_LBUTTONDBLCLK
inline constexpr intptr_t kTrayEventRightUp = 0x0205;        // WM_RBUTTONUP
inline constexpr intptr_t kTrayEventRightDouble = 0x0206;    // WM_RBUTTONDBLCLK
inline constexpr intptr_t kTrayEventBalloonClick = 0x0405;   // NIN_BALLOONUSERCLICK
// Limits of the tray texts, in characters.
inline constexpr size_t kTrayTipChars = 127;
inline constexpr size_t kBalloonTextChars = 254;
inline constexpr size_t kBalloonTitleChars = 62;
inline constexpr unsigned kBalloonTimeoutMs = 1000;

inline constexpr uint32_t kTimerProgress = 1982;
inline constexpr uint32_t kTimerLicense = 1988;

// Window heights.
inline constexpr int kHeightCollapsed = 440;
inline constexpr int kHeightExtension = 536;
inline constexpr int kHeightExtensionOffer = 568;
inline constexpr int kHeightLicense = 576;

// Extension views (ShowExtendAera) and licence views.
inline constexpr int kViewClose = 0;
inline constexpr int kViewExtension = 1;
inline constexpr int kViewLicense = 2;
inline constexpr int kViewPrivacy = 3;

// Close types (tracking field "closetype").
inline constexpr int kCloseForkFailed = 8;
inline constexpr int kCloseRun = 0;
inline constexpr int kCloseTrayExit = 1;
inline constexpr int kCloseSystem = 2;
inline constexpr int kCloseStartPage = 3;
inline constexpr int kCloseFinishedPage = 4;
inline constexpr int kCloseDownloadPackage = 8;
inline constexpr int kCloseFailedPage = 9;

// `pattern` with each "%s" or "%d" replaced, in order, by the next of
// `args` (nothing once they run out); nothing else is interpreted.
std::string FormatWindowText(const std::string& pattern, const std::vector<std::string>& args);

class QelWnd : public qel::ui::INotifyUI,
               public qel::ui::IDialogBuilderCallback,
               public qel::ui::CWebBrowserEventHandler,
               public QelNotifyHandler {
 public:
  // Both not owned; they outlive the window. Registers the window as the
  // manager's notification target.
  QelWnd(QelMgr& mgr, CLangManager& lang);
  ~QelWnd() override;  // ends the configuration thread's wait (it joins)
  QelWnd(const QelWnd&) = delete;
  QelWnd& operator=(const QelWnd&) = delete;

  // --- window class answers ---
  std::string GetWindowClassName() const { return "QEL"; }
  std::string GetSkinFile() const { return "skin.xml"; }
  std::string GetSkinFolder() const { return {}; }
  std::string GetZIPFileName() const { return {}; }
  // "WebBrowserEx" (any case): the recording browser control for a window
  // without a display (QelGtkWindow makes the real one).
  std::unique_ptr<qel::ui::CControlUI> CreateControl(std::string_view tag) override;

  // --- the banner browser's events (UI thread) ---
  // Sets the banner-loaded flag when `url` is exactly the banner URL.
  void DocumentComplete(qel::ui::CWebBrowserExUI* browser, const std::string& url) override;
  // The banner's main resource failed: sets the banner-failed flag.
  void NavigateError(qel::ui::CWebBrowserExUI* browser, const std::string& url) override;
  // The banner shows no context menu.
  bool ShowContextMenu(qel::ui::CWebBrowserExUI* browser) override;

  // --- the banner (for the download thread; any thread) ---
  // A non-empty `url`: clears both banner flags and navigates AdvertisingIE
  // to it. An empty one sets both flags.
  void StartBanner(const std::string& url);
  // After the banner-loaded flag is set: on the progress page, shows
  // AdvertisingIE and hides Lbl_IEDefault unless the banner failed;
  // otherwise shows Lbl_IEDefault.
  void FinishBanner();
  bool BannerLoaded() const { return bannerLoaded_.load(); }
  bool BannerFailed() const { return bannerFailed_.load(); }

  // The native window and its paint manager (skin built, root attached);
  // before InitWindow. Neither is owned.
  void Attach(qel::ui::CPaintManagerUI* manager, IWindowShell* shell);
  // Once after the skin is built.
  void InitWindow();

  // --- the native window's hooks ---
  void Notify(qel::ui::TNotifyUI& msg) override;
  void OnClick(qel::ui::TNotifyUI& msg);
  void HandleCustomMessage(uint32_t message, uintptr_t wParam, intptr_t lParam, bool& bHandled);
  // SC_CLOSE (system menu, Alt+F4, the window manager's close).
  void OnSysCommand(uint32_t command, bool& bHandled);
  // HTCAPTION on the dragging areas, else the caption strip, else HTCLIENT.
  int OnNcHitTest(qel::ui::UiPoint point) const;
  // True when the key is swallowed: Escape.
  bool ResponseDefaultKeyEvent(qel::ui::UiKey key) const;

  // --- pages and views (UI thread; ShowExtendAera also from the
  // configuration thread) ---
  void ShowStartPage();
  void ShowProgressPage();
  void ShowFinishPage();
  void ShowFailedPage();
  void ShowExtendAera(int view);
  // Keeps the language list's items named in `list` (comma-separated).
  void FilterLanglist(const std::string& list);

  // An unattended run ends here without the window's own questions or
  // pages: the close type, then the exit message.
  void EndUnattended(int closeType);

  // The message box: text of `key` (with "%s" replaced by `arg` when
  // given), caption "information", "error" or "warning" by the icon.
  int QelMessageBox(const std::string& key, unsigned type, const std::string* arg = nullptr);

  // --- the tray (UI thread) ---
  // Btn_Minimal and Caption_Minimal: adds the icon with the page's text as
  // balloon and hides the window once the icon is present.
  void HideToTray();
  // The tooltip, while the icon is present (cut to kTrayTipChars).
  void UpdateTrayTip(const std::string& text);
  void RemoveTrayIcon();
  bool TrayIconPresent() const { return trayPresent_; }
  // The text of the tray menu's one item ("TrayMenuTxt").
  std::string TrayMenuText() const;
  // The number the progress page shows: the highest reached so far.
  int DisplayedPercent() const { return meter_.Highest(); }
  bool TrayExitChosen() const { return trayExit_.load(); }
  // The icon was clicked (or its balloon): the window comes back, centred,
  // and the icon goes.
  void OnTrayActivate();
  // The tray menu's item (kTrayMenuExit): hides the window during the
  // installation, else closes with close type 1.
  void OnTrayMenuCommand(int id);

  // --- QelNotifyHandler (QelMgr's threads) ---
  // These run on the calling thread; what they change of the controls and
  // the window is posted to the UI thread.
  void OnFinished(ProductTask& task, int result) override;
  void OnTotalProgress(int64_t total, int64_t downloaded, int taskCount, int tasksWithData) override;
  void OnInstall(ProductTask& task, int result) override;

  // --- progress (UI thread) ---
  // One tick of the progress timer: the creep, the bar, its text and the
  // tray tip. The timer calls it every timings.progressTimerMs; tests may
  // call it themselves.
  void OnProgressTimer();
  // Retries used so far (shared by every task).
  int RetryCount() const { return retries_.Count(); }
  bool ProgressTimerRunning() const { return timerRunning_.load(); }
  bool DownloadThreadStarted() const { return downloadStarted_.load(); }

  // An installer's copy-data text (any thread): kept, condensed and bounded,
  // in the tracking record; an empty one is ignored.
  void OnCopyData(const std::string& text);

  // SIGTERM and SIGHUP from now on close the window like the system menu
  // outside the progress page (close type 2), on the UI thread, with a
  // running installer stopped and the partial download and the run
  // configuration left for the next start. False when another window
  // watches them already.
  bool WatchExitSignals();
  // Ends and joins the window's threads (the exit-requested flag makes them
  // stop at their next check), then stops the download engine, whose
  // threads call the window. After the message loop; also the destructor.
  void JoinThreads();

  // --- state, any thread ---
  int CurrentPage() const { return page_.load(); }
  int CurrentHeight() const;
  int LicenseView() const;
  std::string OfferText() const;
  bool ExitRequested() const { return exitRequested_.load(); }
  bool MessageBoxOpen() const { return messageBoxOpen_.load(); }
  // Waits up to `ms` for the configuration thread; true when it ended (or
  // never started).
  bool WaitConfigThread(int ms);
  bool ConfigThreadStarted() const { return configStarted_.load(); }

 private:
  void StartConfigThread();
  void ConfigThreadMain();
  void ApplyPage(int page);
  void ApplyTexts();
  void MoveBottom(int height) REQUIRES(mu_);
  void SetHeight(int height) REQUIRES(mu_);
  bool ForkOfferShown() const REQUIRES(mu_);
  bool CheckSystemFolder(const std::string& folder);
  std::string PlannedFolderText() const;
  void SetCloseType(int type);

  void OnClose();
  void OnInstallClick();
  void OnExtButton();
  void OnLicenseToggle(int view, const char* button);
  void OnSelectFolder();
  void OnRun();
  void OnSendReport();
  void OnExitMessage();
  // The exit sequence's closing steps (launcher, downloads, "selectlang",
  // tracking record, analytics).
  void CloseQEL();
  void OnAllDone();
  void OnFinalFailure();
  // A failed download or installation: queued for a new download while
  // retries remain (true), else false.
  bool QueueRetry(ProductTask& task, bool install);
  // The failure after the last retry (what both notifications share).
  void FinalFailure(ProductTask& task, bool install);
  void StartDownloadThread();
  void DownloadThreadMain();
  void InstallThreadMain();
  void StopProgressTimer();
  // The bar, its text and the tray tip at `value` percent.
  void ShowProgressValue(int value);
  // Sleeps up to `ms` or until the exit is requested; true when requested.
  bool SleepOrExit(int ms);
  // "TrayIconTip1/2/3" of the current page with the product name (and the
  // displayed percentage on the progress page).
  std::string TrayText(int percent) const;

  qel::ui::CControlUI* Ctl(const char* name) const;
  // Any thread: navigates whichever browser control `browser` is.
  static void NavigateBrowser(qel::ui::CControlUI* browser, const std::string& url);
  static void SetBrowserHandler(qel::ui::CControlUI* browser, qel::ui::CWebBrowserEventHandler* handler);
  void SetVisible(const char* name, bool visible) const;

  QelMgr& mgr_;
  CLangManager& lang_;
  qel::ui::CPaintManagerUI* pm_ = nullptr;  // not owned
  IWindowShell* shell_ = nullptr;           // not owned
  CWebBrowserEventHandlerEx licenseHandler_;

  int productId_ = 0;
  std::string productBrand_;
  std::string productName_;
  qel::ui::UiRect initialRect_;

  // Controls, looked up once in InitWindow (nullptr when the skin lacks one).
  // The browsers: qel::ui::CWebBrowserExUI on a display, RecordingBrowserUI
  // without one (see NavigateBrowser).
  qel::ui::CControlUI* advertisingIE_ = nullptr;
  qel::ui::CControlUI* licenseIE_ = nullptr;
  qel::ui::CComboUI* langList_ = nullptr;
  qel::ui::CEditUI* editInstallFolder_ = nullptr;
  qel::ui::CEditUI* editContact_ = nullptr;
  qel::ui::CEditUI* editRemark_ = nullptr;
  qel::ui::CCheckBoxUI* cbxExtInstall_ = nullptr;
  qel::ui::CCheckBoxUI* checkLicense_ = nullptr;
  qel::ui::CButtonUI* btnRun_ = nullptr;
  qel::ui::CButtonUI* btnSendReport_ = nullptr;
  qel::ui::CProgressUI* progress_ = nullptr;

  std::atomic<int> page_{kPageNone};
  std::atomic<bool> exitRequested_{false};
  std::atomic<bool> messageBoxOpen_{false};
  std::atomic<bool> bannerFailed_{false};
  std::atomic<bool> bannerLoaded_{false};

  // The view state and the run-configuration texts the window writes
  // (SelectLang, InstallPath) from two threads.
  mutable qel::Mutex mu_;
  int height_ GUARDED_BY(mu_) = kHeightCollapsed;
  int licenseView_ GUARDED_BY(mu_) = kViewClose;
  std::string offerText_ GUARDED_BY(mu_);
  std::string langAtFill_ GUARDED_BY(mu_);
  std::string bannerUrl_ GUARDED_BY(mu_);  // the URL StartBanner navigated to

  ProgressMeter meter_;
  bool trayPresent_ = false;            // UI thread
  std::atomic<bool> trayExit_{false};

  std::atomic<bool> configStarted_{false};
  qel::Event configDone_;
  std::thread configThread_;

  qel::Event exitEvent_;  // set with exitRequested_: wakes the threads' pauses
  std::atomic<bool> exitDone_{false};
  std::atomic<bool> downloadStarted_{false};
  std::thread downloadThread_;
  std::atomic<bool> installStarted_{false};
  std::thread installThread_;
  std::atomic<bool> timerRunning_{false};
  RetryList retries_;
  ExitSignals exitSignals_;
  std::atomic<bool> signalExit_{false};
  std::atomic<bool> finalFailureShown_{false};
};
