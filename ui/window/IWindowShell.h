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
};
