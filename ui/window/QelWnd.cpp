/*
 * Runs the installer's main window: it fills the skin's controls, switches pages and views, and
 * turns notifications and posted messages into actions. InitWindow sets up the controls, then
 * posts the message that starts the configuration thread and, for a fork or resumed start, the one
 * that starts the download. The configuration thread finishes the folder, the language list and
 * the extra offer, and sets configDone_ at its end. It shares the window height, offer text,
 * selected language and install path with the UI thread, so these are used under mu_.
 */
#include "ui/window/QelWnd.h"

#include <strings.h>

#include <chrono>
#include <cstdio>

#include "app/QelMgr.h"
#include "app/StartUp.h"
#include "app/log/CSimpleLog.h"
#include "platform/Settings.h"
#include "platform/base/ThreadSignalStack.h"
#include "sysenv/ClientIdentity.h"
#include "sysenv/TextUtil.h"
#include "telemetry/AnalyticsEvents.h"
#include "telemetry/TrackRecord.h"
#include "ui/CLangManager.h"
#include "ui/browser/BridgeProtocol.h"
#include "ui/toolkit/CButtonUI.h"
#include "ui/toolkit/CCheckBoxUI.h"
#include "ui/toolkit/CComboUI.h"
#include "ui/toolkit/CEditUI.h"
#include "ui/toolkit/CProgressUI.h"
#include "ui/window/WindowCodes.h"
#include "ui/window/RecordingBrowserUI.h"
#include "platform/base/Mutex.h"

using qel::ui::CControlUI;
using qel::ui::UiPoint;
using qel::ui::UiRect;

namespace {

// Controls of the language and folder groups of the extension area.
constexpr const char* kFolderControls[] = {"Lbl_InstallFolder", "Edit_InstallFolder", "Btn_SelectFolder"};
constexpr const char* kLangControls[] = {"CB_selectlang", "Lbl_selectlang"};
constexpr const char* kDragAreas[] = {"MainLayOut", "BannerLayOut", "MidLayOut", "ExtLayout"};

// Language key -> control whose text it is.
struct TextRow {
  const char* key;
  const char* control;
};
// Key and control name can differ, even in case alone: the text of key Btn_Close goes to the
// control Btn_close.
constexpr TextRow kTexts[] = {
    {"Btn_Install", "Btn_Install"},
    {"Btn_Run", "Btn_Run"},
    {"Btn_Modify", "Btn_Modify"},
    {"Btn_Minimal", "Btn_Minimal"},
    {"Lbl_InstallFolder", "Lbl_InstallFolder"},
    {"Lbl_selectlang", "Lbl_selectlang"},
    {"Lbl_CheckWarn", "Lbl_CheckWarn"},
    {"Lbl_Check", "Lbl_Check"},
    {"Btn_Privacy", "Btn_Privacy"},
    {"Btn_License", "Btn_License"},
    {"Btn_Close", "Btn_close"},
    {"install_wizard", "Lbl_install_wizard"},
    {"install_failed", "Lbl_install_failed"},
    {"if_install_failed_tip", "Lbl_tip1"},
    {"check_network", "Lbl_tip2"},
    {"check_disk", "Lbl_tip3"},
    {"retry", "Lbl_tip4"},
    {"download_pkg", "Btn_download_pkg"},
    {"report_contact_tip", "Lbl_contact"},
    {"get_help", "Btn_help"},
    {"send_error_report", "Btn_send_report"},
};

// Only the first occurrence is replaced; a text without it comes back unchanged.
std::string ReplaceFirst(std::string text, const std::string& what, const std::string& with) {
  const size_t at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

}  // namespace

QelWnd::QelWnd(QelMgr& mgr, CLangManager& lang)
    : mgr_(mgr), lang_(lang), retries_(qel::Settings::Get().timings.windowRetries) {
  long long id = 0;
  // An ID that is no decimal number, or that does not fit 32 bits, leaves productId_ at its
  // initial value instead of being cut down to a wrong one.
  if (ParseDecimalStrict(mgr_.productConfig.ProductID, &id) && id >= INT32_MIN && id <= INT32_MAX) {
    productId_ = static_cast<int>(id);
  }
  productBrand_ = mgr_.productConfig.ProductBrand;
  productName_ = mgr_.productConfig.ProductName;
  mgr_.SetNotifyHandler(this);
}

QelWnd::~QelWnd() {
  // The threads are joined first, because they work on this object's members and controls. After
  // that the paint manager and QelMgr let go of it, the latter only if no other handler has taken
  // its place.
  JoinThreads();
  if (pm_) pm_->RemoveNotifier(this);
  if (mgr_.NotifyHandler() == this) mgr_.SetNotifyHandler(nullptr);
}

std::unique_ptr<CControlUI> QelWnd::CreateControl(std::string_view tag) {
  if (strcasecmp(std::string(tag).c_str(), "WebBrowserEx") == 0) return std::make_unique<RecordingBrowserUI>();
  return nullptr;
}

void QelWnd::Attach(qel::ui::CPaintManagerUI* manager, IWindowShell* shell) {
  pm_ = manager;
  shell_ = shell;
  pm_->AddNotifier(this);
}

// Serves both kinds of browser control. A null pointer or a control of another type fails both
// casts and is ignored, so callers need not know which kind the window made.
void QelWnd::NavigateBrowser(CControlUI* browser, const std::string& url) {
  if (auto* real = dynamic_cast<qel::ui::CWebBrowserExUI*>(browser)) {
    real->Navigate(url);
  } else if (auto* recording = dynamic_cast<RecordingBrowserUI*>(browser)) {
    recording->Navigate(url);
  }
}

void QelWnd::SetBrowserHandler(CControlUI* browser, qel::ui::CWebBrowserEventHandler* handler) {
  if (auto* real = dynamic_cast<qel::ui::CWebBrowserExUI*>(browser)) {
    real->SetEventHandler(handler);
  } else if (auto* recording = dynamic_cast<RecordingBrowserUI*>(browser)) {
    recording->SetEventHandler(handler);
  }
}

// ---------------------------------------------------------------------------
// The banner

void QelWnd::DocumentComplete(qel::ui::CWebBrowserExUI*, const std::string& url) {
  bool banner;
  {
    qel::MutexLock lock(mu_);
    // The view also completes pages that are not the banner, such as the about:blank that
    // InitWindow loads, so the address is compared. Before StartBanner has stored one, nothing
    // matches.
    banner = !bannerUrl_.empty() && url == bannerUrl_;
  }
  if (!banner) return;
  QLOG_INFO("DocumentComplete");
  bannerLoaded_.store(true);
}

void QelWnd::NavigateError(qel::ui::CWebBrowserExUI* browser, const std::string&) {
  // The test for null matters: advertisingIE_ may itself be null, and two null pointers would
  // compare equal.
  if (browser && browser == advertisingIE_) bannerFailed_.store(true);
}

bool QelWnd::ShowContextMenu(qel::ui::CWebBrowserExUI* browser) { return browser && browser == advertisingIE_; }

void QelWnd::StartBanner(const std::string& url) {
  // With no address there is nothing to wait for: the banner counts as loaded and failed at once,
  // and FinishBanner then shows Lbl_IEDefault.
  if (url.empty()) {
    bannerFailed_.store(true);
    bannerLoaded_.store(true);
    return;
  }
  {
    qel::MutexLock lock(mu_);
    bannerUrl_ = url;
  }
  // The address is stored and both flags are cleared before the navigation starts. Done
  // afterwards, a quick result of the new load could be missed or wiped out.
  bannerFailed_.store(false);
  bannerLoaded_.store(false);
  if (advertisingIE_) NavigateBrowser(advertisingIE_, url);
}

void QelWnd::FinishBanner() {
  // The other pages hide the banner through the page table, so a banner that finishes late must
  // not bring it back there.
  if (page_.load() != kPageProgress) return;
  const bool shown = !bannerFailed_.load() && advertisingIE_;
  if (shown) {
    advertisingIE_->SetVisible(true);
    SetVisible("Lbl_IEDefault", false);
  } else {
    SetVisible("Lbl_IEDefault", true);
  }
}

CControlUI* QelWnd::Ctl(const char* name) const { return pm_ ? pm_->FindControl(name) : nullptr; }

// A name the skin does not have is passed over, so the page table and the view groups may list
// controls that a given skin leaves out.
void QelWnd::SetVisible(const char* name, bool visible) const {
  if (CControlUI* c = Ctl(name)) c->SetVisible(visible);
}

int QelWnd::CurrentHeight() const {
  qel::MutexLock lock(mu_);
  return height_;
}

int QelWnd::LicenseView() const {
  qel::MutexLock lock(mu_);
  return licenseView_;
}

std::string QelWnd::OfferText() const {
  qel::MutexLock lock(mu_);
  return offerText_;
}

void QelWnd::SetCloseType(int type) { TrackRecord::Get().SetValue("closetype", type); }

// ---------------------------------------------------------------------------
// Initialisation

void QelWnd::InitWindow() {
  // 1. The skin's size replaced the creation size; its width stays.
  const UiPoint size = pm_->GetClientSize();
  // MoveBottom and SetHeight take their width from this rectangle for each later size, so it has
  // to be set before a page is shown.
  initialRect_ = UiRect{0, 0, size.x, size.y};
  {
    int w = 0, h = 0;
    if (shell_->GetScreenSize(&w, &h)) TrackRecord::Get().SetScreenSize(w, h);
  }
  // 2. Controls.
  advertisingIE_ = pm_->FindControl("AdvertisingIE");
  licenseIE_ = pm_->FindControl("LicenseIE");
  langList_ = pm_->Find<qel::ui::CComboUI>("CB_selectlang");
  editInstallFolder_ = pm_->Find<qel::ui::CEditUI>("Edit_InstallFolder");
  editContact_ = pm_->Find<qel::ui::CEditUI>("Edit_contact");
  editRemark_ = pm_->Find<qel::ui::CEditUI>("Edit_remark");
  cbxExtInstall_ = pm_->Find<qel::ui::CCheckBoxUI>("Cbx_ExtInstall");
  checkLicense_ = pm_->Find<qel::ui::CCheckBoxUI>("CheckBox_License");
  btnRun_ = pm_->Find<qel::ui::CButtonUI>("Btn_Run");
  btnSendReport_ = pm_->Find<qel::ui::CButtonUI>("Btn_send_report");
  progress_ = pm_->Find<qel::ui::CProgressUI>("Progress_Install");
  // 3. Main-button images.
  for (const char* name : {"Btn_Install", "Btn_Run"}) {
    if (auto* b = pm_->Find<qel::ui::CButtonUI>(name)) {
      b->SetNormalImage("btn_normal.png");
      b->SetHotImage("btn_hot.png");
      b->SetPushedImage("btn_pushed.png");
      b->SetDisabledImage("btn_disabled.png");
    }
  }
  // 4. The selected language.
  {
    qel::MutexLock lock(mu_);
    // A language chosen earlier wins; without one the current language becomes the choice.
    // Afterwards runConfig and lang_ agree, which FilterLanglist relies on when it checks whether
    // the current language was removed.
    if (mgr_.runConfig.SelectLang.empty()) mgr_.runConfig.SelectLang = lang_.GetCurLang();
    lang_.SetCurLang(mgr_.runConfig.SelectLang);
  }
  // 5. The local language list, over the names of every language in their
  // order (the list's items, whatever the skin holds).
  if (langList_) {
    // The list is filled with all languages first because FilterLanglist can only take items away.
    // It runs here with the product's own list and again in ConfigThreadMain with
    // mgr_.languageList, so the second pass can shorten the list but not extend it.
    langList_->RemoveAll();
    for (const CLangManager::Language& l : CLangManager::Languages()) langList_->AddItem(l.name);
  }
  FilterLanglist(mgr_.productConfig.Languages);
  // 6. The list's drop-down.
  if (langList_) {
    const UiRect pos = langList_->GetPos();
    // Measured after the filter, so only the remaining languages count: 32 for each item and 2
    // more, which makes 162 for five items.
    langList_->SetDropBoxSize(UiPoint{pos.Width(), langList_->GetCount() * 32 + 2});
    langList_->SetItemSelectedBkColor(0xFF1398F0);
    langList_->SetItemHotBkColor(0xFFAFDCFA);
  }
  // 7. Texts.
  ApplyTexts();
  // 8. Browsers.
  if (CControlUI* def = Ctl("Lbl_IEDefault")) def->SetBkImage("ie_default.png");
  if (advertisingIE_) {
    SetBrowserHandler(advertisingIE_, this);
    NavigateBrowser(advertisingIE_, "about:blank");
  }
  if (licenseIE_) {
    SetBrowserHandler(licenseIE_, &licenseHandler_);
    NavigateBrowser(licenseIE_, "about:blank");
  }
  // 9. The tray icon is loaded by the tray (icon resource 101).
  // 10.
  ShowStartPage();
  // 11.
  if (cbxExtInstall_) cbxExtInstall_->SetCheck(!mgr_.runConfig.AgreeExtInstall.empty());
  // 12.
  AnalyticsEvents::Get().TrackSimple("downloader_startup");
  // Posted before any kMsgStartDownload below, so that the configuration thread is started ahead
  // of the download when the messages are handled in order.
  shell_->PostMessage(kMsgConfigThread);
  // 13.
  TrackRecord& record = TrackRecord::Get();
  // ShowStartPage has just set the consent to false. The fork and resume branches set it to true
  // again, so they have to come after that call.
  if (mgr_.forkMode) {
    record.SetConsent(true);
    record.SetPerProductMode(true);
    record.SetValue("isjoinexp", "1");
    shell_->PostMessage(kMsgStartDownload);
  } else if (mgr_.runConfig.Status == "1") {
    record.SetConsent(true);
    record.SetValue("resumedown", "1");
    shell_->PostMessage(kMsgStartDownload);
  } else {
    AnalyticsEvents::Get().TrackSimple("downloader_pop");
    // Notify answers this timer by stopping it and loading Url_License, so the licence page is
    // loaded once, some time after the window has been set up.
    if (licenseIE_) pm_->SetTimer(licenseIE_, kTimerLicense, qel::Settings::Get().timings.licenseTimerMs);
  }
  // 14.
  if (mgr_.productConfig.FoldBottom == "0") ShowExtendAera(kViewExtension);
}

void QelWnd::ApplyTexts() {
  for (const TextRow& row : kTexts) {
    if (CControlUI* c = Ctl(row.control)) c->SetText(lang_.GetText(row.key));
  }
  if (editContact_) {
    editContact_->SetPromptText(lang_.GetText("contact_tip"));
    editContact_->SetToolTip(lang_.GetText("contact_tip"));
  }
  if (editRemark_) {
    editRemark_->SetPromptText(lang_.GetText("remark_tip"));
    editRemark_->SetToolTip(lang_.GetText("remark_tip"));
  }
}

std::string QelWnd::PlannedFolderText() const {
  // The user's or saved path comes before the default folder. ConfigThreadMain may write
  // InstallPath at the same time, so the caller holds mu_, as ShowStartPage does.
  return mgr_.runConfig.InstallPath.empty() ? mgr_.installFolder : mgr_.runConfig.InstallPath;
}

// ---------------------------------------------------------------------------
// The configuration thread

void QelWnd::StartConfigThread() {
  // Only the first call starts the thread. kMsgConfigThenDownload posts kMsgConfigThread again,
  // and this exchange keeps that from running PrepareDown a second time or overwriting a running
  // std::thread, which would end the program.
  if (configStarted_.exchange(true)) return;
  configThread_ = std::thread([this] { ConfigThreadMain(); });
}

bool QelWnd::WaitConfigThread(int ms) {
  // If the thread was never started, nothing would set configDone_, so the wait is over at once
  // instead of using up its time.
  if (!configStarted_.load()) return true;
  return configDone_.WaitFor(std::chrono::milliseconds(ms));
}

void QelWnd::ConfigThreadMain() {
  qel::SetUpThreadSignalStack();
  mgr_.PrepareDown();
  // PrepareDown can take a while, and the window may be on its way out by now. The controls are
  // then left alone, but configDone_ is still set so that nobody waits for it in vain.
  if (exitRequested_.load()) {
    configDone_.Set();
    return;
  }
  if (licenseIE_) NavigateBrowser(licenseIE_, mgr_.licenseUrl);
  {
    qel::MutexLock lock(mu_);
    // The default folder is filled in only where no path has been chosen, so a saved or typed path
    // survives. The lock ends with this block because FilterLanglist takes mu_ itself.
    if (mgr_.runConfig.InstallPath.empty()) mgr_.runConfig.InstallPath = mgr_.installFolder;
    if (editInstallFolder_) editInstallFolder_->SetText(mgr_.runConfig.InstallPath);
  }
  FilterLanglist(mgr_.languageList);
  // Built after the filter, which may have switched the current language; the language code sent
  // with the analytics is then the one really in use.
  AnalyticsRunValues run{productBrand_,          GetProgramVersion(true), mgr_.productConfig.ProductID,
                         mgr_.runtimeConfig.version, mgr_.productConfig.Channel, lang_.GetLangCode(lang_.GetCurLang())};
  InitAnalytics("UA_Qel_Web", "UA-Qel-Web", run);
  if (mgr_.forkInstallNeeded) {
    QLOG_INFO("show ext install.");
    // The offer needs a dependent entry with the ID kKpxTaskId and ForkInstall "1", and the
    // program must not be installed yet. Otherwise the text stays empty, which the rest of the
    // code reads as no offer.
    bool kpxOffered = false;
    for (const DependentItem& d : mgr_.productConfig.Dependent) {
      if (d.ProductID == std::to_string(kKpxTaskId) && d.ForkInstall == "1") kpxOffered = true;
    }
    const std::string text = kpxOffered && !IsKpxInstalled() ? lang_.GetText("Lbl_Install_Kpx") : std::string();
    bool reopen = false;
    {
      qel::MutexLock lock(mu_);
      offerText_ = text;
      // If the extension area is already open at its lower height, it must grow to make room for
      // the offer. That is decided under the lock but done after it, since ShowExtendAera takes
      // mu_ again; by then offerText_ is set, so the taller height is chosen.
      reopen = !text.empty() && height_ == kHeightExtension;
    }
    if (!text.empty() && cbxExtInstall_) {
      cbxExtInstall_->SetText(text);
      cbxExtInstall_->SetVisible(true);
    }
    if (reopen) ShowExtendAera(kViewExtension);
  }
  // Set last, so whoever waited for it finds the folder, the language list and the offer complete.
  configDone_.Set();
}

// ---------------------------------------------------------------------------
// Language list

void QelWnd::FilterLanglist(const std::string& list) {
  if (!langList_) return;
  qel::MutexLock lock(mu_);
  std::string result = mgr_.runConfig.SelectLang;
  // An empty list means no restriction: the items stay, and only the selection below is renewed.
  if (!list.empty()) {
    const std::vector<std::string> names = SplitByChar(list, ',');
    const std::string first = names.empty() ? std::string() : names.front();
    // Goes from the end to the start because RemoveAt moves the later items down; counting upwards
    // would skip the item after each removed one.
    for (int i = langList_->GetCount() - 1; i >= 0; --i) {
      const std::string text = langList_->GetItemText(i);
      bool keep = false;
      for (const std::string& n : names) keep = keep || n == text;
      if (keep) continue;
      // When the current language is dropped, the first allowed name takes over. With
      // "English,French" and German current, German is removed and English becomes both the
      // current language and the selected item.
      if (text == lang_.GetCurLang()) {
        QLOG_INFO("FilterLanglist set: %d", i);
        lang_.SetCurLang(first);
        result = first;
      }
      langList_->RemoveAt(i);
    }
  }
  mgr_.runConfig.SelectLang = result;
  langAtFill_ = result;
  // If no item has the resulting name, the loop ends without touching the list's selection.
  for (int i = 0; i < langList_->GetCount(); ++i) {
    if (langList_->GetItemText(i) == result) {
      QLOG_INFO("FilterLanglist select: %d", i);
      langList_->SelectItem(i);
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// Pages and views

void QelWnd::ApplyPage(int page) {
  for (const PageRow& row : PageTable()) {
    switch (row.For(page)) {
      case PageVis::kShow: SetVisible(row.control, true); break;
      case PageVis::kHide: SetVisible(row.control, false); break;
      case PageVis::kKeep: break;
    }
  }
  // The licence tick is cleared each time the start page is shown, so agreement has to be given
  // anew.
  if (page == kPageStart && checkLicense_) checkLicense_->SetCheck(false);
  if (PageFrameOf(page).collapse) {
    // Height and licence view are shared with the configuration thread, which may open the
    // extension area. MoveBottom and SetHeight take no lock of their own and count on the caller
    // for it.
    qel::MutexLock lock(mu_);
    MoveBottom(kHeightCollapsed);
    SetHeight(kHeightCollapsed);
    licenseView_ = kViewClose;
  }
}

void QelWnd::ShowStartPage() {
  ApplyPage(kPageStart);
  TrackRecord::Get().SetConsent(false);
  if (editInstallFolder_) {
    qel::MutexLock lock(mu_);
    editInstallFolder_->SetText(PlannedFolderText());
  }
  page_.store(kPageStart);
}

void QelWnd::ShowProgressPage() {
  ApplyPage(kPageProgress);
  // The bar starts at the value reached so far (not the skin's), so the
  // first tick never moves it back.
  ShowProgressValue(DisplayedPercent());
  if (CControlUI* ext = Ctl("ExtLayout")) ext->SetBkColor(0xFFFFFFFF);
  // Stored last: until then FinishBanner returns without doing anything, so it works on a page
  // whose controls are already laid out.
  page_.store(kPageProgress);
}

void QelWnd::ShowFinishPage() {
  ApplyPage(kPageFinished);
  if (CControlUI* c = Ctl("Lbl_offlineInstaller")) c->SetText(lang_.GetText("Lbl_offlineInstaller") + " " + mgr_.configFolder);
  AnalyticsEvents::Get().TrackSimple("downloader_finish_pop");
  page_.store(kPageFinished);
}

void QelWnd::ShowFailedPage() {
  // Stops the progress ticks before the failed page hides the bar they update.
  if (progress_) pm_->KillTimer(progress_, kTimerProgress);
  ApplyPage(kPageFailed);
  SetVisible("Btn_help", !mgr_.GetInstallErrorUrl().empty());
  AnalyticsEvents::Get().TrackSimple("downloader_error_pop");
  page_.store(kPageFailed);
}

void QelWnd::MoveBottom(int height) {
  if (CControlUI* bottom = Ctl("Lbl_Bottom")) {
    // The line is one unit high and leaves one unit free at each side: for a width of 600 and a
    // height of 400 it runs from 1 to 599, between 399 and 400.
    bottom->SetPos(UiRect{1, height - 1, initialRect_.Width() - 1, height});
    bottom->SetVisible(true);
  }
}

// The caller holds mu_, because height_ is also what CurrentHeight and ShowExtendAera read. The
// client size is compared as well, so a window whose real height has drifted from height_ is set
// again even if height_ itself stays the same.
void QelWnd::SetHeight(int height) {
  const bool changed = height_ != height;
  height_ = height;
  // The manager stores the size and posts the native resize to the UI thread.
  if (changed || pm_->GetClientSize().y != height) pm_->SetClientSize(UiPoint{initialRect_.Width(), height});
}

// Reads offerText_ without locking, so it is to be called with mu_ held, as in ShowExtendAera.
bool QelWnd::ForkOfferShown() const { return mgr_.forkInstallNeeded && !offerText_.empty(); }

// Opens or closes the area below the main part. height_ doubles as the record of which view is
// laid out: when it already equals the target height, the controls and the size are left as they
// are.
void QelWnd::ShowExtendAera(int view) {
  QLOG_INFO("ShowExtendAera, flag=[%d].", view);
  qel::MutexLock lock(mu_);
  auto group = [this](std::initializer_list<const char*> names, bool on) {
    for (const char* n : names) SetVisible(n, on);
  };
  auto folderAndLang = [&](bool on) {
    for (const char* n : kFolderControls) SetVisible(n, on);
    for (const char* n : kLangControls) SetVisible(n, on);
  };
  if (view == kViewClose) {
    if (height_ != kHeightCollapsed) {
      group({"Btn_DownIcon"}, false);
      group({"Btn_RightIcon"}, true);
      folderAndLang(false);
      group({"LicenseIE", "Lbl_LicenseIELine", "Lbl_Line2", "Cbx_ExtInstall"}, false);
      MoveBottom(kHeightCollapsed);
      SetHeight(kHeightCollapsed);
    }
    licenseView_ = kViewClose;
    return;
  }
  if (view == kViewExtension) {
    // An offer makes the target taller, so a call for the view that is already open lays it out
    // again once the offer has arrived.
    const int target = ForkOfferShown() ? kHeightExtensionOffer : kHeightExtension;
    if (height_ != target) {
      group({"Btn_DownIcon"}, true);
      group({"Btn_RightIcon"}, false);
      folderAndLang(true);
      group({"Lbl_Line2"}, true);
      group({"LicenseIE", "Lbl_LicenseIELine"}, false);
      if (!offerText_.empty()) group({"Cbx_ExtInstall"}, true);
      if (CControlUI* ext = Ctl("ExtLayout")) ext->SetBkColor(0xFFFFFFFF);
      MoveBottom(target);
      SetHeight(target);
    }
    return;
  }
  if (view == kViewLicense || view == kViewPrivacy) {
    if (licenseIE_) {
      // Done even when the height already fits: going from the licence to the privacy text changes
      // only the fragment of the address, while the layout below stays.
      NavigateBrowser(licenseIE_, mgr_.licenseUrl + (view == kViewLicense ? "#license" : "#privacy"));
      licenseIE_->SetVisible(true);
    }
    if (height_ != kHeightLicense) {
      group({"Btn_RightIcon"}, true);
      group({"Btn_DownIcon"}, false);
      folderAndLang(false);
      group({"LicenseIE", "Lbl_LicenseIELine", "Lbl_Line2"}, true);
      group({"Cbx_ExtInstall"}, false);
      if (CControlUI* ext = Ctl("ExtLayout")) ext->SetBkColor(0xFFFFFFFF);
      MoveBottom(kHeightLicense);
      SetHeight(kHeightLicense);
    }
    licenseView_ = view;
  }
}

// ---------------------------------------------------------------------------
// Input and messages

int QelWnd::OnNcHitTest(UiPoint point) const {
  if (pm_) {
    if (CControlUI* c = pm_->FindControlAt(point)) {
      for (const char* name : kDragAreas) {
        // Only the control found at the point is compared, not its parents, so a button lying
        // inside MainLayOut does not match here just because its layout is a drag area.
        if (c->GetName() == name) return wnd::kHtCaption;
      }
    }
    if (pm_->InCaption(point)) return wnd::kHtCaption;
  }
  return wnd::kHtClient;
}

bool QelWnd::ResponseDefaultKeyEvent(qel::ui::UiKey key) const { return key == qel::ui::UiKey::kEscape; }

void QelWnd::Notify(qel::ui::TNotifyUI& msg) {
  const std::string sender = msg.pSender ? msg.pSender->GetName() : std::string();
  if (msg.sType == qel::ui::kNotifyClick) {
    OnClick(msg);
  } else if (msg.sType == qel::ui::kNotifyItemSelect && sender == "CB_selectlang" && langList_) {
    const std::string text = langList_->GetItemText(langList_->GetCurSel());
    // The configuration thread changes the same two values in FilterLanglist, so both are set
    // under one lock and cannot end up naming different languages.
    qel::MutexLock lock(mu_);
    mgr_.runConfig.SelectLang = text;
    lang_.SetCurLang(text);
  } else if (msg.sType == qel::ui::kNotifyTextChanged && sender == "Edit_contact" && editContact_) {
    // Blanks alone do not count as a contact: three spaces are trimmed to nothing and the button
    // stays disabled.
    if (btnSendReport_) btnSendReport_->SetEnabled(!TrimSpaces(editContact_->GetText()).empty());
  } else if (msg.sType == qel::ui::kNotifyTimer && msg.wParam == kTimerProgress && progress_ &&
             msg.pSender == progress_) {
    OnProgressTimer();
  } else if (msg.sType == qel::ui::kNotifyTimer && msg.wParam == kTimerLicense && msg.pSender == licenseIE_) {
    // The toolkit's timer repeats, so it is stopped at its first tick; otherwise the licence page
    // would be loaded over and over.
    pm_->KillTimer(licenseIE_, kTimerLicense);
    NavigateBrowser(licenseIE_, mgr_.productConfig.Url_License);
  }
}

void QelWnd::HandleCustomMessage(uint32_t message, uintptr_t wParam, intptr_t lParam, bool& bHandled) {
  // The double clicks on the non-client area and the toolkit's own
  // asynchronous-notification message of the original window system do not
  // exist here: GTK delivers neither to this window.
  bHandled = true;
  switch (message) {
    case kMsgConfigThread:
      StartConfigThread();
      break;
    case kMsgStartDownload:
      // The page is switched first, so the progress controls are on show before the thread has
      // anything to report.
      ShowProgressPage();
      StartDownloadThread();
      break;
    case kMsgAllDone:
      OnAllDone();
      break;
    case kMsgConfigThenDownload:
      // Safe to ask for at any time as far as the configuration goes: StartConfigThread ignores a
      // repeated request, and the download message follows it in the queue.
      shell_->PostMessage(kMsgConfigThread);
      shell_->PostMessage(kMsgStartDownload);
      break;
    case kMsgFinalFailure:
      OnFinalFailure();
      break;
    case kMsgSignalExit:
      QLOG_INFO("QelWnd exit on signal [%d].", static_cast<int>(wParam));
      // The flag and the close type are set before OnExitMessage, so the exit it carries out is
      // already marked as one caused by the system.
      signalExit_.store(true);
      SetCloseType(kCloseSystem);
      OnExitMessage();
      break;
    case kMsgBannerInvoke:
      // The notice goes to the page as the function's argument.
      if (auto* banner = dynamic_cast<qel::ui::CWebBrowserExUI*>(advertisingIE_)) {
        banner->InvokeAppFunction(std::string(qel::ui::kShowContentNotice));
      }
      break;
    case kMsgExit:
      OnExitMessage();
      break;
    case kMsgTrayCallback:
      // Events that carry another icon's ID are dropped, though the message still counts as
      // handled.
      if (wParam != static_cast<uintptr_t>(kTrayIconId)) break;
      if (lParam == kTrayEventLeftUp || lParam == kTrayEventLeftDouble || lParam == kTrayEventRightDouble ||
          lParam == kTrayEventBalloonClick) {
        OnTrayActivate();
      }
      // The right button's menu is the tray host's own; its item arrives
      // as a command.
      break;
    case kMsgCommand:
      // Exit is the one command known here; other IDs are reported as unhandled.
      if (wParam == static_cast<uintptr_t>(kTrayMenuExit)) OnTrayMenuCommand(kTrayMenuExit);
      else bHandled = false;
      break;
    default:
      bHandled = false;
  }
}

// Only the close command is taken over; minimise, restore and the rest stay with the toolkit. On
// the progress page closing merely hides the window, while on the other pages it leads to the
// exit.
void QelWnd::OnSysCommand(uint32_t command, bool& bHandled) {
  if (command != wnd::kScClose) {
    bHandled = false;
    return;
  }
  bHandled = true;
  if (page_.load() == kPageProgress) {
    // The installation goes on; the finished or failed page brings the
    // window back.
    RemoveTrayIcon();
    shell_->ShowWindow(false);
    return;
  }
  SetCloseType(kCloseSystem);
  // Posted rather than called, so this handler returns before the window begins to shut down.
  shell_->PostMessage(kMsgExit);
}

int QelWnd::QelMessageBox(const std::string& key, unsigned type, const std::string* arg) {
  std::string text = lang_.GetText(key);
  if (arg) text = ReplaceFirst(text, "%s", *arg);
  // Keeps bits 4 to 7 of the type, where the icon is coded, and drops the button bits: 0x31
  // becomes 0x30. An icon that is neither error nor warning gets the information caption.
  const unsigned icon = type & 0xF0;
  const char* captionKey = icon == wnd::kMbIconError     ? "error"
                           : icon == wnd::kMbIconWarning ? "warning"
                                                             : "information";
  // The shell's call returns the user's answer, so the flag stays true for as long as the box is
  // open and is cleared before the caller acts on the result.
  messageBoxOpen_.store(true);
  const int result = shell_->KeyedMessageBox(key, text, lang_.GetText(captionKey), type);
  messageBoxOpen_.store(false);
  return result;
}
