// The browser control of the skin's "WebBrowserEx" tag, as a plain control
// until the embedded browser exists: it records every URL it is asked to
// show and reports each navigation to its handler as loaded at once.
// Thread-safe: the configuration thread navigates the licence view.
#pragma once
#include <mutex>
#include <string>
#include <vector>
#include "ui/toolkit/CControlUI.h"
#include "ui/window/CWebBrowserEventHandler.h"

class CWebBrowserExUI : public qel::ui::CControlUI {
 public:
  std::string_view GetClass() const override { return "WebBrowserEx"; }
  // Not owned; set before the first navigation.
  void SetWebBrowserEventHandler(CWebBrowserEventHandler* handler);
  void Navigate2(const std::string& url);
  // Every URL navigated to, in order.
  std::vector<std::string> History() const;
  std::string CurrentUrl() const;

 private:
  mutable std::mutex browserMu_;
  CWebBrowserEventHandler* handler_ = nullptr;  // guarded by browserMu_
  std::vector<std::string> history_;           // guarded by browserMu_
};
