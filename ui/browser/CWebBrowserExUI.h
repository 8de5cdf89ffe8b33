// The embedded browser control: a WebKitWebView placed over the window's
// canvas at the control's rectangle and shown with it, created for the skin
// tag "WebBrowserEx" (any case). Pages get window.external from the page
// bridge (CBrowserSession). A view loads only http, https and about:blank
// documents; new windows, downloads and navigations to other schemes are
// refused; TLS errors fail the load.
//
// Threads: Navigate and the properties of CControlUI from any thread
// (marshalled through the window's UI queue); everything else on the UI
// thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ui/toolkit/CControlUI.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace qel::ui {

class CBrowserSession;
class CWebBrowserExUI;
class WindowImplBase;

// What a view reports to its window (UI thread). Without a handler a view
// raises nothing and shows WebKit's default context menu.
class CWebBrowserEventHandler {
 public:
  virtual ~CWebBrowserEventHandler() = default;
  // The main resource finished loading (also after it failed; see
  // CWebBrowserExUI::NavigationFailed). `url`: the document URL; after a
  // failure the URL that failed.
  virtual void DocumentComplete(CWebBrowserExUI* /*browser*/, const std::string& /*url*/) {}
  // Loading the main resource failed (not a frame's, not a sub-resource's),
  // also with an HTTP error status; once per navigation.
  virtual void NavigateError(CWebBrowserExUI* /*browser*/, const std::string& /*url*/) {}
  // True: the handler showed its own menu, the browser's is suppressed.
  virtual bool ShowContextMenu(CWebBrowserExUI* /*browser*/) { return false; }
};

class CWebBrowserExUI : public CControlUI {
 public:
  CWebBrowserExUI();
  ~CWebBrowserExUI() override;

  std::string_view GetClass() const override { return "WebBrowserExUI"; }
  // This control for the interface name "WebBrowserEx" (any case), else nullptr.
  CWebBrowserExUI* GetInterface(std::string_view name);

  // UI thread, before the first load.
  void SetEventHandler(CWebBrowserEventHandler* handler) { handler_ = handler; }
  // Any thread. Loads `url` (http, https or about:blank; anything else is
  // refused with one log line). Before the view exists the URL waits.
  void Navigate(std::string url);
  // UI thread: calls the page's global ZXAppInvoke(text) with `text` as its
  // argument; the result is ignored. Nothing happens without a view.
  void InvokeAppFunction(const std::string& text);
  // UI thread: the current navigation's main resource failed.
  bool NavigationFailed() const { return failed_; }
  WebKitWebView* View() const { return view_; }

  // UI thread: creates the view inside `fixed` (the canvas at offsetX/Y)
  // and loads a waiting URL. Done by AttachWebBrowsers. Without WebKit's
  // sandbox no view is made: the control shows what lies beneath it.
  void Attach(GtkWidget* fixed, int offsetX, int offsetY);
  // UI thread: copies position, size and visibility into the view.
  void Sync();

 private:
  static int OnDecidePolicy(WebKitWebView*, void* decision, int type, void* self);
  static void OnLoadChanged(WebKitWebView*, int event, void* self);
  static int OnLoadFailed(WebKitWebView*, int event, const char* uri, void* error, void* self);
  static int OnContextMenu(WebKitWebView*, void*, void*, void*, void* self);
  static GtkWidget* OnCreate(WebKitWebView*, void*, void* self);
  void LoadNow(const std::string& url);
  // The current navigation's main resource failed at `url`.
  void Failed(const std::string& url);

  std::shared_ptr<CBrowserSession> session_;
  CWebBrowserEventHandler* handler_ = nullptr;
  WebKitWebView* view_ = nullptr;  // also held by frame_
  GtkWidget* frame_ = nullptr;     // owned by the GtkFixed
  GtkWidget* fixed_ = nullptr;
  int offsetX_ = 0, offsetY_ = 0;
  std::string pending_;  // UI thread: a URL asked for before the view existed
  bool hasPending_ = false;
  bool failed_ = false;
  std::string failedUrl_;  // the current navigation's URL that failed
  bool shown_ = false;
  UiRect placed_{-1, -1, -1, -1};
};

// True for the URLs a view may load: http, https, about:blank.
bool IsBrowsableUrl(std::string_view url);

// For the window's custom-control hook: a CWebBrowserExUI for the tag
// "WebBrowserEx" (any case), nullptr for every other tag.
std::unique_ptr<CControlUI> CreateWebBrowserControl(std::string_view tag);

// UI thread, after the window was made (InitWindow): creates the views of
// every CWebBrowserExUI in the window's tree and keeps their place and
// visibility in step with their controls.
void AttachWebBrowsers(WindowImplBase& window);

// WebKitGTK's version, "major.minor.micro".
std::string WebKitVersionText();

}  // namespace qel::ui
