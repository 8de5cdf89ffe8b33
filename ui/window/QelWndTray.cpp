// QelWnd: the notification-area icon, its tooltip and balloon, its callback
// and its one-item menu. Everything here runs on the UI thread; the native
// icon is the shell's (IWindowShell::AddTrayIcon and the rest).
#include "app/QelMgr.h"
#include "app/log/CSimpleLog.h"
#include "platform/base/Utf8.h"
#include "sysenv/ClientIdentity.h"
#include "ui/CLangManager.h"
#include "ui/window/QelWnd.h"
#include "ui/window/WindowCodes.h"

std::string FormatWindowText(const std::string& pattern, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(pattern.size());
  size_t next = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 's' || pattern[i + 1] == 'd')) {
      if (next < args.size()) out += args[next];
      ++next;
      ++i;
      continue;
    }
    out.push_back(pattern[i]);
  }
  return out;
}

std::string QelWnd::TrayText(int percent) const {
  switch (page_.load()) {
    case kPageStart:
      return FormatWindowText(lang_.GetText("TrayIconTip1"), {productName_});
    case kPageFinished:
      return FormatWindowText(lang_.GetText("TrayIconTip3"), {productName_});
    default:
      return FormatWindowText(lang_.GetText("TrayIconTip2"), {productName_, std::to_string(percent), "%"});
  }
}

std::string QelWnd::TrayMenuText() const { return lang_.GetText("TrayMenuTxt"); }

void QelWnd::HideToTray() {
  const std::string text = TrayText(DisplayedPercent());
  if (!trayPresent_) {
    trayPresent_ = shell_->AddTrayIcon(qel::Utf8Prefix(text, kTrayTipChars));
    if (trayPresent_) {
      shell_->ShowBalloon(qel::Utf8Prefix(productName_, kBalloonTitleChars), qel::Utf8Prefix(text, kBalloonTextChars),
                          kBalloonTimeoutMs);
    }
  }
  // Without a tray the window stays: nothing would bring it back.
  if (trayPresent_) shell_->ShowWindow(false);
}

void QelWnd::UpdateTrayTip(const std::string& text) {
  if (trayPresent_) shell_->SetTrayTip(qel::Utf8Prefix(text, kTrayTipChars));
}

void QelWnd::RemoveTrayIcon() {
  if (!trayPresent_) return;
  shell_->RemoveTrayIcon();
  trayPresent_ = false;
}

void QelWnd::OnTrayActivate() {
  shell_->ActivateWindow();
  shell_->CenterWindow();
  RemoveTrayIcon();
}

void QelWnd::OnTrayMenuCommand(int id) {
  if (id != kTrayMenuExit) return;
  const int page = page_.load();
  QLOG_INFO("HandleCustomMessage exit, page=[%d].", page);
  const bool before = trayExit_.exchange(true);
  if (page == kPageProgress) {
    // The installation goes on; the finished page brings the window back,
    // a final failure ends the program.
    RemoveTrayIcon();
    shell_->ShowWindow(false);
    return;
  }
  if (page == kPageStart) {
    if (!IsProductInstalled(productBrand_, productId_)) {
      QLOG_WARN("HandleCustomMessage exit, get product installed failed.");
      if (QelMessageBox("tipmsg_close", wnd::kMbOkCancel | wnd::kMbIconInformation) != wnd::kIdOk) {
        // Cancel keeps everything as it was, the tray-exit choice included.
        trayExit_.store(before);
        return;
      }
    }
  } else if (page == kPageFinished) {
    mgr_.OpenLandingPages();
  }
  QLOG_INFO("HandleCustomMessage exit!");
  SetCloseType(kCloseTrayExit);
  shell_->PostMessage(kMsgExit);
}
