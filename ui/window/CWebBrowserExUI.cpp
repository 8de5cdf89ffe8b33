/*
 * Keeps the visited addresses under a mutex and reports each as loaded on the thread that called
 * Navigate2.
 */
#include "ui/window/CWebBrowserExUI.h"

void CWebBrowserExUI::SetWebBrowserEventHandler(CWebBrowserEventHandler* handler) {
  std::lock_guard<std::mutex> lock(browserMu_);
  handler_ = handler;
}

void CWebBrowserExUI::Navigate2(const std::string& url) {
  // Copied under the lock but called after it, because a handler that asks for CurrentUrl would
  // otherwise deadlock on browserMu_.
  CWebBrowserEventHandler* handler;
  {
    std::lock_guard<std::mutex> lock(browserMu_);
    history_.push_back(url);
    handler = handler_;
  }
  if (handler) handler->OnDocumentComplete(url);
}

std::vector<std::string> CWebBrowserExUI::History() const {
  std::lock_guard<std::mutex> lock(browserMu_);
  return history_;
}

std::string CWebBrowserExUI::CurrentUrl() const {
  std::lock_guard<std::mutex> lock(browserMu_);
  return history_.empty() ? std::string() : history_.back();
}
