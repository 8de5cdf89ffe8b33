/*
 * Answers the window's questions when nobody is there to do so. Keyed boxes get a reply chosen by
 * their key, and those without a rule of their own fall through to MessageBox, which prints the
 * text and says OK. Posted messages are passed to the queue, and QuitMessageLoop ends the GLib
 * loop.
 */
#include "ui/window/ConsoleShell.h"

#include <glib.h>

#include <cstdio>

#include "app/log/CSimpleLog.h"
#include "ui/toolkit/CUiQueue.h"
#include "ui/window/QelWnd.h"
#include "ui/window/WindowCodes.h"

namespace {

// The boxes that refuse what the flags asked for: their text is the
// run's message on standard error.
bool IsRefusal(const std::string& key) { return key == "tipmsg_adminpath" || key == "errmsg_pathnoexist"; }

}  // namespace

ConsoleShell::ConsoleShell(std::shared_ptr<qel::ui::CUiQueue> queue, GMainLoop* loop, bool reinstall)
    : queue_(std::move(queue)), loop_(loop), reinstall_(reinstall) {}

int ConsoleShell::MessageBox(const std::string& text, const std::string& caption, unsigned) {
  std::printf("%s: %s\n", caption.c_str(), text.c_str());
  std::fflush(stdout);
  return wnd::kIdOk;
}

int ConsoleShell::KeyedMessageBox(const std::string& key, const std::string& text, const std::string& caption,
                                  unsigned type) {
  // Recorded before any branch, so Asked knows every keyed box however it was answered.
  asked_.insert(key);
  if (key == "tipmsg_installed") {
    const int answer = reinstall_ ? wnd::kIdOk : wnd::kIdCancel;
    QLOG_INFO("silent: installed-version box answered %s.", reinstall_ ? "OK (--reinstall)" : "cancel");
    return answer;
  }
  if (IsRefusal(key)) {
    std::fprintf(stderr, "qel: %s\n", text.c_str());
    return wnd::kIdOk;
  }
  if (key == "tipmsg_close" || key == "tipmsg_close2") {
    // The run ends as the flags decided: the window's "are you sure" is yes.
    QLOG_INFO("silent: close confirmation [%s] answered OK.", key.c_str());
    return wnd::kIdOk;
  }
  return MessageBox(text, caption, type);
}

// Empty is the interface's value for a cancelled dialog.
std::string ConsoleShell::BrowseForFolder(const std::string&) { return {}; }

bool ConsoleShell::GetScreenSize(int*, int*) { return false; }

bool ConsoleShell::PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  // Set before the message is queued, so whoever handles it already finds the flag set.
  if (message == kMsgStartDownload) downloadPosted_.store(true);
  return queue_ && queue_->PostMessage(message, wParam, lParam);
}

void ConsoleShell::QuitMessageLoop() {
  // g_main_loop_quit has no effect on a loop that is not yet running, but ended_ still records the
  // request.
  ended_ = true;
  g_main_loop_quit(loop_);
}
