// The native side of QelWnd for an unattended run (qel --silent): no
// display, no GTK. Message boxes are answered as the flags decide (OK,
// except "already installed" without --reinstall), refusals go to standard
// error, private messages go through the toolkit's UI-thread queue on the
// process's GLib main loop, and the end of the message loop ends that loop.
//
// Threads: the UI thread (the loop's), except PostMessage.
#pragma once
#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "ui/window/IWindowShell.h"

typedef struct _GMainLoop GMainLoop;
namespace qel::ui {
class CUiQueue;
}

class ConsoleShell : public IWindowShell {
 public:
  // `loop` is not owned and outlives the shell.
  ConsoleShell(std::shared_ptr<qel::ui::CUiQueue> queue, GMainLoop* loop, bool reinstall);

  int MessageBox(const std::string& text, const std::string& caption, unsigned type) override;
  int KeyedMessageBox(const std::string& key, const std::string& text, const std::string& caption,
                      unsigned type) override;
  std::string BrowseForFolder(const std::string& title) override;
  void ShowWindow(bool) override {}
  void CenterWindow() override {}
  bool GetScreenSize(int* width, int* height) override;
  bool PostMessage(uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0) override;
  void QuitMessageLoop() override;

  // Which boxes were asked (their language keys), UI thread.
  bool Asked(const std::string& key) const { return asked_.count(key) != 0; }
  bool LoopEnded() const { return ended_; }
  // True once the window posted the start of the downloads (any thread).
  bool DownloadStartPosted() const { return downloadPosted_.load(); }

 private:
  std::shared_ptr<qel::ui::CUiQueue> queue_;
  GMainLoop* loop_;
  const bool reinstall_;
  std::set<std::string> asked_;
  bool ended_ = false;
  std::atomic<bool> downloadPosted_{false};
};
