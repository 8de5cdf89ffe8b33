// The native window of QelWnd: the toolkit's GTK window base, whose hooks
// it hands to QelWnd, and the IWindowShell that QelWnd speaks to (message
// boxes, the folder dialog, visibility, centring, the screen, posting and
// the end of the message loop). It also registers the window so that a
// second start of the same product can bring it forward.
//
// Threads: the UI thread, except PostMessage and the registration's
// handler (which posts to the UI thread).
#pragma once
#include <memory>
#include <string>

#include "platform/WindowHandles.h"
#include "ui/toolkit/WindowImplBase.h"
#include "ui/tray/CTrayIcon.h"
#include "ui/window/IWindowShell.h"

class QelWnd;

class QelGtkWindow : public qel::ui::WindowImplBase, public IWindowShell {
 public:
  explicit QelGtkWindow(QelWnd& window) : wnd_(window) {}
  ~QelGtkWindow() override;

  // Create (the skin, the window, QelWnd's initialisation), then the
  // registration under class "QEL" and `title`. False when the window could
  // not be made.
  bool CreateAndRegister(const std::string& title);
  qel::WindowHandle Handle() const { return registration_.Handle(); }
  // No more messages from other processes (their handler calls QelWnd):
  // before QelWnd goes. Idempotent.
  void Unregister() { registration_.Unregister(); }
  // The window icon from PNG bytes.
  void SetIconPng(const std::string& png);

  // --- IWindowShell ---
  int MessageBox(const std::string& text, const std::string& caption, unsigned type) override;
  std::string BrowseForFolder(const std::string& title) override;
  void ShowWindow(bool show) override { WindowImplBase::ShowWindow(show); }
  void CenterWindow() override { WindowImplBase::CenterWindow(); }
  bool GetScreenSize(int* width, int* height) override;
  bool PostMessage(uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0) override {
    return WindowImplBase::PostMessage(message, wParam, lParam);
  }
  void QuitMessageLoop() override;
  void ActivateWindow() override { BringForward(); }
  // The tray icon (qel::ui::CTrayIcon, made by the first AddTrayIcon): its
  // clicks and balloon reach QelWnd::OnTrayActivate, its menu item
  // QelWnd::OnTrayMenuCommand; an icon that went away without being removed
  // (helper, session bus or tray host gone) brings the window back as a
  // click does.
  bool AddTrayIcon(const std::string& tip) override;
  void SetTrayTip(const std::string& tip) override;
  void ShowBalloon(const std::string& title, const std::string& text, unsigned timeoutMs) override;
  void RemoveTrayIcon() override;
  // For tests: the tray helper program (default: the file QEL runs from).
  void SetTrayHelper(const std::string& program) { trayHelper_ = program; }

  // Restored, shown and focused (a second start asked for it, or the tray).
  void BringForward();

 protected:
  // The base's hooks, answered by QelWnd. The window class answers of the
  // original design (class name, skin file and folder) are QelWnd's.
  std::string GetWindowClassName() const override;
  std::string GetSkinFile() override;
  std::string GetSkinFolder() override;
  std::unique_ptr<qel::ui::CControlUI> CreateControl(std::string_view tag) override;
  void InitWindow() override;
  // QelWnd receives every notification itself (it is a notifier of the
  // paint manager), so the base's click dispatch is not used.
  void Notify(qel::ui::TNotifyUI&) override {}
  void HandleCustomMessage(uint32_t message, uintptr_t wParam, intptr_t lParam, bool& bHandled) override;
  void OnSysCommand(uint32_t command, bool& bHandled) override;
  int OnNcHitTest(qel::ui::UiPoint point) override;
  bool ResponseDefaultKeyEvent(qel::ui::UiKey key) override;
  void OnFinalMessage() override;

 private:
  // The browsers' views are made once the first frame is on the screen.
  void AttachBrowsersAfterFirstPaint();
  static int OnFirstDraw(void* widget, void* cr, void* self);
  static int OnAttachBrowsers(void* self);

  QelWnd& wnd_;
  qel::WindowRegistration registration_;
  unsigned long firstDrawHandler_ = 0;  // UI thread
  unsigned attachSource_ = 0;           // UI thread
  std::string title_;
  std::string trayHelper_;
  std::unique_ptr<qel::ui::CTrayIcon> tray_;
};
