#include "ui/window/RecordingBrowserUI.h"

void RecordingBrowserUI::SetEventHandler(qel::ui::CWebBrowserEventHandler* handler) {
  std::lock_guard<std::mutex> lock(browserMu_);
  handler_ = handler;
}

void RecordingBrowserUI::Navigate(const std::string& url) {
  qel::ui::CWebBrowserEventHandler* handler;
  {
    std::lock_guard<std::mutex> lock(browserMu_);
    history_.push_back(url);
    handler = handler_;
  }
  if (handler) handler->DocumentComplete(nullptr, url);
}

std::vector<std::string> RecordingBrowserUI::History() const {
  std::lock_guard<std::mutex> lock(browserMu_);
  return history_;
}

std::string RecordingBrowserUI::CurrentUrl() const {
  std::lock_guard<std::mutex> lock(browserMu_);
  return history_.empty() ? std::string() : history_.back();
}
