// The control QelWnd makes for the skin's "WebBrowserEx" tag when it runs
// without a display (the window's headless tests): it shows nothing, records
// every URL it is asked to show and reports each navigation to its handler
// as loaded at once. On a display the window makes qel::ui::CWebBrowserExUI
// instead (QelGtkWindow). Thread-safe: the configuration thread navigates
// the licence view.
#pragma once
#include <mutex>
#include <string>
#include <vector>
#include "ui/browser/CWebBrowserExUI.h"
#include "ui/toolkit/CControlUI.h"
#include "platform/base/Mutex.h"

class RecordingBrowserUI : public qel::ui::CControlUI {
 public:
  std::string_view GetClass() const override { return "RecordingBrowserUI"; }
  // Not owned; set before the first navigation. Events carry no browser
  // (nullptr): this control is not a CWebBrowserExUI.
  void SetEventHandler(qel::ui::CWebBrowserEventHandler* handler);
  void Navigate(const std::string& url);
  // Every URL navigated to, in order.
  std::vector<std::string> History() const;
  std::string CurrentUrl() const;

 private:
  mutable qel::Mutex browserMu_;
  qel::ui::CWebBrowserEventHandler* handler_ GUARDED_BY(browserMu_) = nullptr;
  std::vector<std::string> history_ GUARDED_BY(browserMu_);
};
