/*
 * Keeps every URL in one mutex-guarded history and returns copies, so no caller holds a reference
 * into the shared list.
 */
#include "ui/window/RecordingBrowserUI.h"
#include "platform/base/Mutex.h"

void RecordingBrowserUI::SetEventHandler(qel::ui::CWebBrowserEventHandler* handler) {
  qel::MutexLock lock(browserMu_);
  handler_ = handler;
}

void RecordingBrowserUI::Navigate(const std::string& url) {
  qel::ui::CWebBrowserEventHandler* handler;
  {
    qel::MutexLock lock(browserMu_);
    history_.push_back(url);
    handler = handler_;
  }
  // Called after the lock is released, so a handler may navigate again or read the history.
  if (handler) handler->DocumentComplete(nullptr, url);
}

std::vector<std::string> RecordingBrowserUI::History() const {
  qel::MutexLock lock(browserMu_);
  return history_;
}

std::string RecordingBrowserUI::CurrentUrl() const {
  qel::MutexLock lock(browserMu_);
  return history_.empty() ? std::string() : history_.back();
}
