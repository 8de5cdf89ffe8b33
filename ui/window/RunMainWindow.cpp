#include "ui/window/RunMainWindow.h"

#include <gtk/gtk.h>

#include <memory>

#include "app/QelMgr.h"
#include "app/log/CSimpleLog.h"
#include "platform/Resources.h"
#include "platform/RuntimeFiles.h"
#include "ui/browser/CBrowserSession.h"
#include "ui/toolkit/ShellDialogs.h"
#include "ui/toolkit/UiDisplay.h"
#include "ui/window/QelGtkWindow.h"
#include "ui/window/QelWnd.h"
#include "ui/window/WindowCodes.h"

namespace {
constexpr int kExitFailure = 255;
bool g_display = false;  // set once on the UI thread before the window exists

// What must be a file for another program: the page bridge extension that
// WebKit's web processes load, into `files`' root-owned 0700 folder.
void WriteRuntimeFiles(qel::RuntimeFiles& files) {
  std::string so;
  if (!qel::FindResource(qel::ui::kBridgeExtensionResType, qel::ui::kBridgeExtensionResId, &so) || so.empty()) {
    QLOG_WARN("the page bridge extension is not in the program.");
    return;
  }
  if (files.Create() && !files.Write(qel::ui::kBridgeExtensionFile, so, 0600).empty()) {
    qel::ui::CBrowserSession::SetExtensionFolder(files.Folder());
  }
}

}  // namespace

bool InitMainWindowUi() {
  g_display = qel::ui::OpenUiDisplay();
  return g_display;
}

void ShowStartUpMessage(const std::string& text, const std::string& caption) {
  qel::ui::UiMessageBox(nullptr, text, caption, wnd::kMbOk | wnd::kMbIconError);
}

int RunMainWindow(CLangManager& lang, const std::function<void(GtkWindow*)>& shown) {
  if (!g_display) {
    QLOG_WARN("no display: the window is not created.");
    return 0;
  }
  QelMgr& mgr = QelMgr::Get();
  // 12. The skin archive for the toolkit.
  std::string zip;
  if (!qel::FindResource("ZIPRES", qel::kResSkinZip, &zip)) QLOG_WARN("skin archive missing.");
  qel::ui::WindowImplBase::SetResourceZip(std::move(zip));
  qel::RuntimeFiles files;
  WriteRuntimeFiles(files);
  // 13. The window. The original creation values (style 0x80B, position
  // 0,0, size 500 x 400) have no use on GTK: the skin's size is the size.
  auto wnd = std::make_unique<QelWnd>(mgr, lang);
  auto host = std::make_unique<QelGtkWindow>(*wnd);
  if (!host->CreateAndRegister(mgr.productConfig.ProductName)) {
    QLOG_ERROR("create QelWnd failed!");
    return kExitFailure;
  }
  // 14.
  QLOG_INFO("QelWnd handle=[%x]", static_cast<unsigned>(host->Handle()));
  mgr.mainWindowHandle = host->Handle();
  std::string icon;
  if (qel::FindResource("ICON", qel::kResIcon, &icon)) host->SetIconPng(icon);
  host->CenterWindow();
  host->ShowWindow(!mgr.forkMode);
  if (shown) shown(host->GetHWND());
  // SIGTERM and SIGHUP close the window on this thread.
  wnd->WatchExitSignals();
  // 15.
  QLOG_INFO("MessageLoop");
  gtk_main();
  QLOG_INFO("MessageLoop end");
  // Other processes' messages and the threads reach QelWnd and its
  // controls: they end before either goes.
  host->Unregister();
  wnd->JoinThreads();
  // The window is gone before QelWnd (which joins its configuration thread
  // and still uses the controls) and QelWnd before the toolkit's window.
  host->Close();
  wnd.reset();
  host.reset();
  qel::ui::CBrowserSession::SetExtensionFolder("");
  return 0;
}
