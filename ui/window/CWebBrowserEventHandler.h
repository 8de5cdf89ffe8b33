// The events a browser control reports to its owner. The banner's owner is
// the main window; the licence view has a handler of its own.
#pragma once
#include <string>

class CWebBrowserEventHandler {
 public:
  virtual ~CWebBrowserEventHandler() = default;
  // The main resource of a navigation finished loading.
  virtual void OnDocumentComplete(const std::string& url) { (void)url; }
  // A navigation failed (a completion may still follow).
  virtual void OnNavigateError(const std::string& url) { (void)url; }
};

// The licence view's handler: it has nothing to do on either event.
class CWebBrowserEventHandlerEx : public CWebBrowserEventHandler {};
