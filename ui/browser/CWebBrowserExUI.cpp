/*
 * Lays WebKit views over the browser controls of a toolkit window and refuses addresses other than
 * http, https and two about: pages. AttachWebBrowsers finds the controls, puts a framed view for
 * each into the GtkFixed around the canvas, and has Sync called from then on so that the views
 * follow their controls. A URL given before that waits in pending_ until Attach. Load results
 * travel from WebKit's signals to the handler, with failed_ and failedUrl_ remembering a failure
 * until the next navigation.
 */
#include "ui/browser/CWebBrowserExUI.h"

#include <strings.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <vector>

#include "app/log/CSimpleLog.h"
#include "ui/browser/CBrowserSession.h"
#include "ui/browser/SizedFrame.h"
#include "ui/toolkit/CPaintManagerUI.h"
#include "ui/toolkit/WindowImplBase.h"

namespace qel::ui {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  // The size is checked first, because a string_view need not be null-terminated and strncasecmp
  // could read past a shorter one.
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

void CollectBrowsers(CControlUI* control, std::vector<CWebBrowserExUI*>* out) {
  if (!control) return;
  if (auto* b = dynamic_cast<CWebBrowserExUI*>(control)) out->push_back(b);
  for (const auto& child : control->Children()) CollectBrowsers(child.get(), out);
}

}  // namespace

// The schemes match without case, the about: addresses only exactly. LoadNow asks before a load of
// ours, and OnDecidePolicy asks again for navigations, including those a page starts itself.
bool IsBrowsableUrl(std::string_view url) {
  // about:srcdoc is the document of an <iframe srcdoc>, part of its page.
  return StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://") || url == "about:blank" ||
         url == "about:srcdoc";
}

std::string WebKitVersionText() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

CWebBrowserExUI::CWebBrowserExUI() = default;

CWebBrowserExUI::~CWebBrowserExUI() {
  if (view_) {
    // The frame holds a reference to the view too, so the view can outlive this control and its
    // handlers must not keep pointing here.
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_unref(view_);
  }
}

CWebBrowserExUI* CWebBrowserExUI::GetInterface(std::string_view name) {
  // Copied into a string because strcasecmp needs a terminator, which a string_view does not
  // promise.
  return strcasecmp(std::string(name).c_str(), "WebBrowserEx") == 0 ? this : nullptr;
}

void CWebBrowserExUI::Navigate(std::string url) {
  CPaintManagerUI* m = GetManager();
  std::shared_ptr<CUiQueue> queue = m ? m->Queue() : nullptr;
  if (queue && !queue->IsUiThread()) {
    // GTK may only be used from the UI thread, so the load is handed over. The URL travels with
    // the closure, but the control is a bare pointer and has to be alive when the queue gets to
    // it.
    queue->Post([this, url = std::move(url)] { LoadNow(url); });
    return;
  }
  LoadNow(url);
}

void CWebBrowserExUI::LoadNow(const std::string& url) {
  if (!IsBrowsableUrl(url)) {
    QLOG_WARN("browser: refused to load [%s].", url.c_str());
    return;
  }
  if (!view_) {
    // Only the latest URL is kept; another call before Attach replaces it.
    pending_ = url;
    hasPending_ = true;
    return;
  }
  // An earlier failure must not silence an error of this navigation, as Failed reports only while
  // failed_ is false.
  failed_ = false;
  failedUrl_.clear();
  webkit_web_view_load_uri(view_, url.c_str());
}

void CWebBrowserExUI::InvokeAppFunction(const std::string& text) {
  // Without a view the text is dropped, not kept for later as a URL is.
  if (!view_) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  // The text is passed as an argument that the script sees under the name "text". It is not pasted
  // into the script, so quotes and line breaks in it need no escaping.
  g_variant_builder_add(&args, "{sv}", "text", g_variant_new_string(text.c_str()));
  webkit_web_view_call_async_javascript_function(view_, "ZXAppInvoke(text);", -1, g_variant_builder_end(&args),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

void CWebBrowserExUI::Attach(GtkWidget* fixed, int offsetX, int offsetY) {
  if (view_) return;
  session_ = CBrowserSession::Acquire();
  if (!session_->Sandboxed()) return;  // no view at all (logged by the session)
  fixed_ = fixed;
  offsetX_ = offsetX;
  offsetY_ = offsetY;
  // The web context can be set only at construction, hence the property here.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", session_->Context(), nullptr));
  // A new widget's reference is floating; sinking it gives the control one of its own, which the
  // destructor releases.
  g_object_ref_sink(view_);
  WebKitSettings* s = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(s, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(OnLoadFailed), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(OnContextMenu), this);
  g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
  // In a frame of exactly the control's size: the view's natural size is
  // its page's, which would otherwise grow the window.
  frame_ = NewSizedFrame();
  gtk_container_add(GTK_CONTAINER(frame_), GTK_WIDGET(view_));
  gtk_fixed_put(GTK_FIXED(fixed_), frame_, offsetX_, offsetY_);
  Sync();
  // view_ is set by now, so this time LoadNow starts the load and does not store the URL again.
  if (hasPending_) {
    hasPending_ = false;
    LoadNow(pending_);
  }
}

// Runs on each draw of the fixed, so it touches GTK only when something differs; moving or
// resizing unconditionally would queue new layouts and draws over and over.
void CWebBrowserExUI::Sync() {
  if (!view_) return;
  UiRect r = GetPos();
  bool show = IsShownInTree() && !r.Empty();
  if (r != placed_) {
    placed_ = r;
    // The control's position counts from the canvas, the frame's from the fixed. With the canvas
    // at (10, 20), a control at (5, 7) puts its frame at (15, 27).
    gtk_fixed_move(GTK_FIXED(fixed_), frame_, offsetX_ + r.left, offsetY_ + r.top);
    // At least 1 in each direction, since GTK reads -1 as no request at all.
    gtk_widget_set_size_request(frame_, std::max(1, r.Width()), std::max(1, r.Height()));
  }
  // The widget itself is asked too, because a gtk_widget_show_all on the window can make a hidden
  // view visible without changing shown_.
  if (show != shown_ || show != static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(view_)))) {
    shown_ = show;
    gtk_widget_set_visible(GTK_WIDGET(view_), show);
    gtk_widget_set_visible(frame_, show);
  }
}

// Returning TRUE tells WebKit that the decision was made here; FALSE leaves it to WebKit's default
// handling.
int CWebBrowserExUI::OnDecidePolicy(WebKitWebView*, void* d, int type, void* data) {
  auto* decision = static_cast<WebKitPolicyDecision*>(d);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!uri || !IsBrowsableUrl(uri)) {
        QLOG_WARN("browser: navigation to [%s] refused.", uri ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    // Links with the target "_blank" end here, before WebKit would emit "create"; OnCreate refuses
    // what gets that far.
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      QLOG_WARN("browser: new window refused.");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // An HTTP error for the document itself is a failed navigation, as a
      // network error is: its error page is not shown.
      WebKitURIResponse* answer = webkit_response_policy_decision_get_response(response);
      const unsigned status = webkit_uri_response_get_status_code(answer);
      // Only the page's own document counts: a 404 for an image or an inner frame does not fail
      // the navigation.
      if (webkit_response_policy_decision_is_main_frame_main_resource(response) && status >= 400) {
        const char* uri = webkit_uri_response_get_uri(answer);
        QLOG_WARN("browser: [%s] answered %u.", uri ? uri : "", status);
        // Called before the refusal, so that failed_ is already set when WebKit reports the
        // interrupted load.
        static_cast<CWebBrowserExUI*>(data)->Failed(uri ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // Content WebKit cannot display would otherwise be a candidate for a download.
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        QLOG_WARN("browser: download refused.");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
}

void CWebBrowserExUI::OnLoadChanged(WebKitWebView* view, int event, void* data) {
  auto* self = static_cast<CWebBrowserExUI*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    self->failed_ = false;
    self->failedUrl_.clear();
    return;
  }
  // WebKit finishes a failed load as well, so the handler gets NavigateError first and then
  // DocumentComplete with the same URL.
  if (event != WEBKIT_LOAD_FINISHED || !self->handler_) return;
  // After a failure the view's URI is the previous document's again: the
  // navigation that finished is the one that failed.
  const char* uri = webkit_web_view_get_uri(view);
  std::string url = self->failed_ ? self->failedUrl_ : (uri ? uri : "");
  QLOG_INFO("DocumentComplete: %s", url.c_str());
  self->handler_->DocumentComplete(self, url);
}

int CWebBrowserExUI::OnLoadFailed(WebKitWebView*, int, const char* uri, void*, void* data) {
  static_cast<CWebBrowserExUI*>(data)->Failed(uri ? uri : "");
  // No error page: what lies under the view stays the fallback.
  return TRUE;
}

void CWebBrowserExUI::Failed(const std::string& url) {
  // One error per navigation: an HTTP error refused above is reported
  // again by WebKit as the load it interrupted.
  if (failed_) return;
  failed_ = true;
  failedUrl_ = url;
  if (handler_) handler_->NavigateError(this, url);
}

int CWebBrowserExUI::OnContextMenu(WebKitWebView*, void*, void*, void*, void* data) {
  auto* self = static_cast<CWebBrowserExUI*>(data);
  // TRUE keeps WebKit's own menu from appearing; without a handler that menu is shown.
  return self->handler_ && self->handler_->ShowContextMenu(self) ? TRUE : FALSE;
}

GtkWidget* CWebBrowserExUI::OnCreate(WebKitWebView*, void*, void*) {
  QLOG_WARN("browser: new window refused.");
  return nullptr;
}

std::unique_ptr<CControlUI> CreateWebBrowserControl(std::string_view tag) {
  if (strcasecmp(std::string(tag).c_str(), "WebBrowserEx") != 0) return nullptr;
  return std::make_unique<CWebBrowserExUI>();
}

void AttachWebBrowsers(WindowImplBase& window) {
  GtkWidget* canvas = window.Canvas();
  GtkWidget* fixed = canvas ? gtk_widget_get_parent(canvas) : nullptr;
  if (!fixed || !GTK_IS_FIXED(fixed)) return;
  int x = 0, y = 0;
  // The canvas need not sit at the fixed's origin; its position becomes the offset of the views.
  gtk_container_child_get(GTK_CONTAINER(fixed), canvas, "x", &x, "y", &y, nullptr);
  std::vector<CWebBrowserExUI*> browsers;
  // The tree is read once, so controls added later get no view from this call. Those found have to
  // stay alive as long as the callbacks below can run.
  CollectBrowsers(window.PaintManager().GetRoot(), &browsers);
  if (browsers.empty()) return;
  for (CWebBrowserExUI* b : browsers) b->Attach(fixed, x, y);
  // Every property change of a control redraws the canvas, which the fixed
  // draws: the views follow their controls from there, before the fixed
  // draws its children (the canvas's own draw handler ends the emission).
  // They also follow before the window changes size, so a view hidden below
  // a smaller height no longer holds the window open.
  auto list = std::make_shared<std::vector<CWebBrowserExUI*>>(std::move(browsers));
  window.AddWidgetSync([list] {
    for (CWebBrowserExUI* b : *list) b->Sync();
  });
  // The handler owns a heap copy of the shared pointer, which the destroy function deletes when
  // the handler goes away. The list itself lasts until the widget sync has let go of it too.
  g_signal_connect_data(
      fixed, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
        for (CWebBrowserExUI* b : **static_cast<std::shared_ptr<std::vector<CWebBrowserExUI*>>*>(data)) b->Sync();
        // FALSE lets the emission go on, so the fixed still draws its children.
        return FALSE;
      }),
      new std::shared_ptr<std::vector<CWebBrowserExUI*>>(list),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<std::vector<CWebBrowserExUI*>>*>(data); },
      GConnectFlags(0));
}

}  // namespace qel::ui
