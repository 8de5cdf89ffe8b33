// What the main window's logic needs of the native window it lives in: the
// dialogs, the client size, visibility, placement, the screen and the end of
// the message loop. The GTK window implements it; a headless host (tests)
// answers the dialogs itself. Every operation runs on the UI thread except
// PostMessage, which any thread may call.
#pragma once
#include <cstdint>
#include <string>

class IWindowShell {
 public:
  virtual ~IWindowShell() = default;
  // A modal message box owned by the window; `type` combines MB_OK or
  // MB_OKCANCEL with an MB_ICON* value (ui/window/WindowCodes.h). Returns IDOK or
  // IDCANCEL.
  virtual int MessageBox(const std::string& text, const std::string& caption, unsigned type) = 0;
  // The same box with the language key of its text, for a host that answers
  // by what is asked rather than by the words (the unattended run).
  virtual int KeyedMessageBox(const std::string& key, const std::string& text, const std::string& caption,
                              unsigned type) {
    (void)key;
    return MessageBox(text, caption, type);
  }
  // The folder dialog titled `title`; empty when cancelled.
  virtual std::string BrowseForFolder(const std::string& title) = 0;
  virtual void ShowWindow(bool show) = 0;
  virtual void CenterWindow() = 0;
  // The primary screen's size in pixels; false when unknown.
  virtual bool GetScreenSize(int* width, int* height) = 0;
  // Any thread: a private message handled later by the window on the UI
  // thread, in order with every other posted message.
  virtual bool PostMessage(uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0) = 0;
  // Ends the message loop (the quit message).
  virtual void QuitMessageLoop() = 0;
  // Shown, raised and given the focus (restored first when minimised).
  virtual void ActivateWindow() { ShowWindow(true); }

  // --- the notification-area icon (icon resource 101) ---
  // Adds the icon with `tip` as its tooltip (at most 127 characters). True
  // only once a tray host accepted it; false means there is no tray, and
  // the caller keeps the window shown.
  virtual bool AddTrayIcon(const std::string& /*tip*/) { return false; }
  // The icon's tooltip (at most 127 characters); only while it is present.
  virtual void SetTrayTip(const std::string& /*tip*/) {}
  // A balloon at the icon (title at most 62 characters, text at most 254)
  // shown for about `timeoutMs`; nothing where no notification service runs.
  virtual void ShowBalloon(const std::string& /*title*/, const std::string& /*text*/, unsigned /*timeoutMs*/) {}
  virtual void RemoveTrayIcon() {}
};
