// QelWnd: what each button does, with its confirmations, log line,
// analytics event and close type.
#include <ctime>

#include "app/QelMgr.h"
#include "app/log/CSimpleLog.h"
#include "platform/Settings.h"
#include "report/ReportInstallFailure.h"
#include "sysenv/ClientIdentity.h"
#include "sysenv/FileUtil.h"
#include "sysenv/TextUtil.h"
#include "telemetry/AnalyticsEvents.h"
#include "telemetry/TrackRecord.h"
#include "ui/CLangManager.h"
#include "ui/toolkit/CButtonUI.h"
#include "ui/toolkit/CCheckBoxUI.h"
#include "ui/toolkit/CEditUI.h"
#include "ui/window/WindowCodes.h"
#include "ui/window/InstallFolder.h"
#include "ui/window/QelWnd.h"

#include "app/StartUp.h"
#include "platform/base/Mutex.h"

// The Win32 spellings for the window codes, so calls below can pass one button set and one icon
// joined with "|" as the type of QelMessageBox.
constexpr int IDOK = wnd::kIdOk;
constexpr unsigned MB_ICONERROR = wnd::kMbIconError;
constexpr unsigned MB_ICONINFORMATION = wnd::kMbIconInformation;
constexpr unsigned MB_OK = wnd::kMbOk;
constexpr unsigned MB_OKCANCEL = wnd::kMbOkCancel;

namespace {

// Sends the same event for each button, with the button's name as its value. The start page's
// handlers wait for the configuration thread before they call this.
void TrackButton(const char* button) { AnalyticsEvents::Get().TrackSimple("downloader_click", "button", button); }

// Upper bounds for waiting on the configuration thread. The wait blocks the UI thread, so the
// window doesn't react until it ends.
int ClickWaitMs() { return qel::Settings::Get().timings.windowConfigWaitMs; }
int InstallWaitMs() { return qel::Settings::Get().timings.windowInstallWaitMs; }

// An empty path stays empty: a slash added to it would turn "no folder" into "/", the root.
// "/opt/x" becomes "/opt/x/", and "/opt/x/" is returned unchanged.
std::string WithSlash(std::string path) {
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

}  // namespace

// Picks the action by the sender's control name, so these strings must match the names in the
// skin. A null sender gives an empty name, which matches no branch and is ignored like an unknown
// one.
void QelWnd::OnClick(qel::ui::TNotifyUI& msg) {
  const std::string name = msg.pSender ? msg.pSender->GetName() : std::string();
  if (name == "Caption_Close") {
    QLOG_INFO("OnClick close, page=[%d].", page_.load());
    OnClose();
  } else if (name == "Btn_Install") {
    QLOG_INFO("OnClick install.");
    OnInstallClick();
  } else if (name == "Btn_Modify" || name == "Btn_DownIcon" || name == "Btn_RightIcon") {
    QLOG_INFO("OnClick ext_btn.");
    OnExtButton();
  } else if (name == "Btn_License") {
    QLOG_INFO("OnClick license.");
    OnLicenseToggle(kViewLicense, "eula");
  } else if (name == "Btn_Privacy") {
    QLOG_INFO("OnClick privacy.");
    OnLicenseToggle(kViewPrivacy, "privacy_policy");
  } else if (name == "Btn_SelectFolder") {
    QLOG_INFO("OnClick slect folder.");
    OnSelectFolder();
  } else if (name == "Btn_Minimal" || name == "Caption_Minimal") {
    QLOG_INFO("OnClick minmal.");
    HideToTray();
  } else if (name == "Btn_Run") {
    QLOG_INFO("OnClick run.");
    OnRun();
  } else if (name == "Btn_download_pkg") {
    QLOG_INFO("on download pgk.");
    TrackButton("re-download");
    // Records the close type but posts no exit message here, unlike "Btn_close" below.
    SetCloseType(kCloseDownloadPackage);
    mgr_.OpenPackagePage();
  } else if (name == "Btn_help") {
    QLOG_INFO("on help");
    TrackButton("help");
    mgr_.OpenInstallErrorPage();
  } else if (name == "Btn_close") {
    QLOG_INFO("on close");
    TrackButton("close_error_tips");
    SetCloseType(kCloseFailedPage);
    shell_->PostMessage(kMsgExit);
  } else if (name == "Btn_send_report") {
    QLOG_INFO("on send report");
    OnSendReport();
  }
}

// The start and finished pages have their own question, event and close type; on other pages the
// window is hidden and the exit posted without them. Cancelling a question returns before anything
// is tracked or hidden.
void QelWnd::OnClose() {
  // Read once, since page_ is atomic and both branches must judge the same page.
  const int page = page_.load();
  if (page == kPageStart) {
    const bool installed = IsProductInstalled(productBrand_, productId_);
    if (!installed) {
      QLOG_WARN("OnClick close, get product installed failed!");
      if (QelMessageBox("tipmsg_close", MB_OKCANCEL | MB_ICONINFORMATION) != IDOK) {
        QLOG_INFO("OnClick close, tipmsg1 btn cancel.");
        return;
      }
    }
    // The result is ignored: after the timeout the close goes ahead even if the thread is still
    // running.
    WaitConfigThread(ClickWaitMs());
    TrackButton("close");
    SetCloseType(kCloseStartPage);
  } else if (page == kPageFinished) {
    if (QelMessageBox("tipmsg_close2", MB_OKCANCEL | MB_ICONINFORMATION, &productName_) != IDOK) {
      QLOG_INFO("OnClick close, tipmsg2 btn cancel.");
      return;
    }
    TrackButton("end_close");
    mgr_.OpenLandingPages();
    SetCloseType(kCloseFinishedPage);
  }
  shell_->ShowWindow(false);
  shell_->PostMessage(kMsgExit);
}

// The runtime setting wins over the product's, which counts only when the first is empty. Just the
// exact value "0" forbids system folders; with both empty they are allowed. The message is shown
// here, so callers simply return on false.
bool QelWnd::CheckSystemFolder(const std::string& folder) {
  std::string setting = mgr_.runtimeConfig.is_allow_install_admin_path;
  if (setting.empty()) setting = mgr_.productConfig.IsAllowInstallAdminPath;
  if (setting == "0" && IsSystemPath(folder)) {
    QelMessageBox("tipmsg_adminpath", MB_OK | MB_ICONINFORMATION);
    return false;
  }
  return true;
}

// Runs the checks in order and posts kMsgStartDownload only at the end; each refusal or cancel
// returns early and leaves the start page usable for another click.
void QelWnd::OnInstallClick() {
  // 1.
  WaitConfigThread(InstallWaitMs());
  TrackButton("install");
  // 2. - 3.
  const std::string installed = GetInstalledVersion(productBrand_, productId_);
  const std::string serverVersion = mgr_.runtimeConfig.version;
  const int cmp = CompareVersion(serverVersion, installed);
  QLOG_INFO("server_ver=[%s], installed_ver=[%s], cmp=[%d]", serverVersion.c_str(), installed.c_str(), cmp);
  // An empty installed version means there is nothing to cover, so the question is skipped
  // whatever cmp says.
  if (cmp < 1 && !installed.empty()) {
    QLOG_INFO("installed.");
    if (QelMessageBox("tipmsg_installed", MB_OKCANCEL | MB_ICONINFORMATION) != IDOK) {
      QLOG_INFO("installed tipmsg btn_cancel.");
      AnalyticsEvents::Get().TrackCover(installed, "downloader_cover_no");
      return;
    }
    QLOG_INFO("installed tipmsg btn_ok.");
    AnalyticsEvents::Get().TrackCover(installed, "downloader_cover_yes");
  }
  // 4.
  if (checkLicense_) checkLicense_->SetCheck(true);
  TrackRecord::Get().SetConsent(true);
  TrackRecord::Get().SetValue("isjoinexp", "1");
  {
    // The lock covers just this write, so it is not held while a message box further down waits
    // for the user.
    qel::MutexLock lock(mu_);
    mgr_.runConfig.JoinExp = "1";
  }
  // 5.
  const std::string typed = editInstallFolder_ ? TrimSpaces(editInstallFolder_->GetText()) : std::string();
  if (!CheckSystemFolder(typed)) return;
  // 6. A folder that is not absolute, not below an existing top-level
  // folder, or too long is refused like one that cannot be created.
  QLOG_INFO("install path=[%s].", typed.c_str());
  std::string path;
  const FolderCheck check = NormaliseInstallFolder(typed, &path);
  // CreateFolderTree runs only for an accepted path. A result that is neither kInvalid nor
  // kAccepted passes through, creates nothing and leaves the earlier InstallPath in force below.
  if (check == FolderCheck::kInvalid || (check == FolderCheck::kAccepted && !CreateFolderTree(path))) {
    QLOG_WARN("install path no exist.");
    QelMessageBox("errmsg_pathnoexist", MB_OK | MB_ICONERROR);
    return;
  }
  // 7. - 9.
  std::string installPath;
  std::string langAtFill;
  {
    // Stores the path and copies both values under one lock, so the comparisons and analytics
    // below work on local copies without holding mu_.
    qel::MutexLock lock(mu_);
    if (check == FolderCheck::kAccepted) mgr_.runConfig.InstallPath = WithSlash(path);
    installPath = mgr_.runConfig.InstallPath;
    langAtFill = langAtFill_;
  }
  // The user picked another language since the list was filled: analytics is set up again with the
  // current language code before the event is sent.
  if (lang_.GetCurLang() != langAtFill) {
    AnalyticsRunValues run{productBrand_,          GetProgramVersion(true), mgr_.productConfig.ProductID,
                           mgr_.runtimeConfig.version, mgr_.productConfig.Channel, lang_.GetLangCode(lang_.GetCurLang())};
    InitAnalytics("UA_Qel_Web", "UA-Qel-Web", run);
    AnalyticsEvents::Get().TrackSimple("language_changed");
  }
  // Compared in both forms because an accepted path is stored with a trailing slash: installFolder
  // "/opt/app" and InstallPath "/opt/app/" are the same folder and send no event.
  if (installPath != mgr_.installFolder && installPath != WithSlash(mgr_.installFolder)) {
    AnalyticsEvents::Get().TrackSimple("installation_folder_changed");
  }
  // 10.
  shell_->PostMessage(kMsgStartDownload);
}

void QelWnd::OnExtButton() {
  bool differs;
  {
    qel::MutexLock lock(mu_);
    // The open height depends on the offer: 568 with it, 536 without. At 440 (collapsed) or 576
    // (licence) the heights differ, so the click opens the extension; at the matching height it
    // closes it. ForkOfferShown needs mu_ held.
    differs = height_ != (ForkOfferShown() ? kHeightExtensionOffer : kHeightExtension);
  }
  ShowExtendAera(differs ? kViewExtension : kViewClose);
  WaitConfigThread(ClickWaitMs());
  TrackButton("settings");
}

// Both texts use height 576, so the view is compared too: clicking the licence button while the
// privacy text is open switches the text instead of closing the area. The view changes first; only
// the event waits for the configuration thread.
void QelWnd::OnLicenseToggle(int view, const char* button) {
  const bool open = CurrentHeight() == kHeightLicense && LicenseView() == view;
  ShowExtendAera(open ? kViewClose : view);
  WaitConfigThread(ClickWaitMs());
  TrackButton(button);
}

// An empty or refused choice leaves the edit field and InstallPath as they were. The folder isn't
// created here: OnInstallClick reads the edit field again, checks it and creates the folder.
void QelWnd::OnSelectFolder() {
  const std::string chosen = TrimSpaces(shell_->BrowseForFolder(lang_.GetText("SelectFolderTip")));
  if (chosen.empty() || !CheckSystemFolder(chosen)) return;
  const std::string folder = WithSlash(chosen);
  if (editInstallFolder_) editInstallFolder_->SetText(folder);
  qel::MutexLock lock(mu_);
  mgr_.runConfig.InstallPath = folder;
}

void QelWnd::OnRun() {
  TrackButton("start_product");
  // Disabled before the launch so that a second click can't start the product twice.
  if (btnRun_) btnRun_->SetEnabled(false);
  shell_->ShowWindow(false);
  // The landing pages open only after a successful launch, but the window exits either way.
  if (mgr_.LaunchProduct()) {
    QLOG_INFO("OnClick run, open product page.");
    mgr_.OpenLandingPages();
  }
  SetCloseType(kCloseRun);
  shell_->PostMessage(kMsgExit);
}

void QelWnd::EndUnattended(int closeType) {
  SetCloseType(closeType);
  shell_->PostMessage(kMsgExit);
}

// Hands over the typed texts and the window's steps as hooks; when they run is up to
// ReportInstallFailure, and this handler posts no exit itself. The hooks capture this, so the
// window must still exist when they are called.
void QelWnd::OnSendReport() {
  const std::string contact = editContact_ ? editContact_->GetText() : std::string();
  const std::string remark = editRemark_ ? editRemark_->GetText() : std::string();
  ReportInstallFailureHooks hooks;
  hooks.collectTrackValues = [this] { mgr_.CollectTrackValues(); };
  hooks.hideWindow = [this] { shell_->ShowWindow(false); };
  hooks.showReportedTip = [this] { QelMessageBox("reported_tip", MB_OK | MB_ICONINFORMATION); };
  hooks.postExit = [this] { shell_->PostMessage(kMsgExit); };
  ReportInstallFailure(contact, remark, hooks);
}
