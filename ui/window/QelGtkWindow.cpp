/*
 * Joins the GTK window to QelWnd: toolkit hooks go through to wnd_, and the shell calls that
 * QelWnd makes come back here as GTK, dialog or tray operations. InitWindow attaches QelWnd to the
 * paint manager and then lets it set itself up. The browser views follow later, through a chain of
 * a first draw signal and an idle callback, whose two ids are cleared as each step runs. Requests
 * from other processes enter through the registration's handler, which posts an activation to the
 * window's own message queue.
 */
#include "ui/window/QelGtkWindow.h"

#include <gtk/gtk.h>

#include "app/log/CSimpleLog.h"
#include "platform/Resources.h"
#include "sysenv/PlatformProbes.h"
#include "ui/browser/CWebBrowserExUI.h"
#include "ui/browser/WebKitLibrary.h"
#include "ui/toolkit/ShellDialogs.h"
#include "ui/window/QelWnd.h"

namespace {
constexpr uint32_t kMsgBringForward = 0x8100;  // private to this class: a second start asked for the window
}

QelGtkWindow::~QelGtkWindow() {
  // The idle source and the draw handler both carry this object as their data, so neither may
  // outlive it. If the widget went first, OnFinalMessage has already zeroed both ids and nothing
  // is removed twice.
  if (attachSource_) g_source_remove(attachSource_);
  if (firstDrawHandler_) g_signal_handler_disconnect(GetHWND(), firstDrawHandler_);
  registration_.Unregister();
}

// The widget is gone, and its handlers with it.
void QelGtkWindow::OnFinalMessage() {
  firstDrawHandler_ = 0;
  if (attachSource_) g_source_remove(attachSource_);
  attachSource_ = 0;
}

bool QelGtkWindow::CreateAndRegister(const std::string& title) {
  if (!Create(nullptr, title)) return false;
  title_ = title;
  // This runs outside the UI thread, so an activation is posted and BringForward runs later from
  // HandleCustomMessage. Other messages go straight to wnd_.OnCopyData on the handler's own
  // thread, which is why Unregister has to come before QelWnd goes.
  registration_.Register("QEL", title, [this](const qel::WindowMessage& m) -> int64_t {
    if (m.kind == qel::WindowMessage::Kind::kActivate) {
      PostMessage(kMsgBringForward);
      return 1;
    }
    // An installer's event text for the tracking record.
    wnd_.OnCopyData(qel::CopyDataText(m));
    return 1;
  });
  return true;
}

void QelGtkWindow::SetIconPng(const std::string& png) {
  // Needs a created window; a call before that, or with no bytes, changes nothing.
  if (!GetHWND() || png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GetHWND(), icon);
  } else {
    // A pixbuf loader has to be closed before its last reference is dropped, also after a failed
    // write.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

bool QelGtkWindow::AddTrayIcon(const std::string& tip) {
  // The icon object is built once. Its helper program, picture, menu text and title are taken at
  // that moment; later calls only add it again with a new tip, so SetTrayHelper has no effect
  // after the first call.
  if (!tray_) {
    qel::ui::CTrayIcon::Callbacks callbacks;
    callbacks.activate = [this] { wnd_.OnTrayActivate(); };
    callbacks.menuCommand = [this](int id) { wnd_.OnTrayMenuCommand(id); };
    callbacks.lost = [this] { wnd_.OnTrayActivate(); };
    qel::ui::CTrayIcon::Options options;
    if (!trayHelper_.empty()) options.program = trayHelper_;
    tray_ = std::make_unique<qel::ui::CTrayIcon>(PaintManager().Queue(), std::move(callbacks), options);
    std::string icon;
    if (qel::FindResource("ICON", qel::kResIcon, &icon)) tray_->SetIconPng(icon);
    tray_->SetMenuText(wnd_.TrayMenuText());
    tray_->SetTitle(title_);
  }
  return tray_->Add(tip);
}

void QelGtkWindow::SetTrayTip(const std::string& tip) {
  if (tray_) tray_->SetTip(tip);
}

void QelGtkWindow::ShowBalloon(const std::string& title, const std::string& text, unsigned timeoutMs) {
  if (tray_) tray_->ShowBalloon(title, text, timeoutMs);
}

void QelGtkWindow::RemoveTrayIcon() {
  if (tray_) tray_->Remove();
}

int QelGtkWindow::MessageBox(const std::string& text, const std::string& caption, unsigned type) {
  return qel::ui::UiMessageBox(GetHWND(), text, caption, type);
}

std::string QelGtkWindow::BrowseForFolder(const std::string& title) {
  return qel::ui::BrowseForFolder(GetHWND(), title);
}

bool QelGtkWindow::GetScreenSize(int* width, int* height) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  // Some displays name no primary monitor; the first one then stands in.
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return false;
  GdkRectangle r;
  gdk_monitor_get_geometry(monitor, &r);
  // GDK gives the geometry in scaled units: 1280 x 720 at a factor of 2 is reported as 2560 x
  // 1440.
  const int scale = gdk_monitor_get_scale_factor(monitor);
  *width = r.width * scale;
  *height = r.height * scale;
  return *width > 0 && *height > 0;
}

void QelGtkWindow::QuitMessageLoop() { gtk_main_quit(); }

void QelGtkWindow::BringForward() {
  GtkWindow* w = GetHWND();
  if (!w) return;
  gtk_window_deiconify(w);
  gtk_widget_show(GTK_WIDGET(w));
  gtk_window_present(w);
}

std::string QelGtkWindow::GetWindowClassName() const { return wnd_.GetWindowClassName(); }
std::string QelGtkWindow::GetSkinFile() { return wnd_.GetSkinFile(); }
std::string QelGtkWindow::GetSkinFolder() { return wnd_.GetSkinFolder(); }

// On a display the skin's browsers are the embedded WebKit views.
std::unique_ptr<qel::ui::CControlUI> QelGtkWindow::CreateControl(std::string_view tag) {
  return qel::ui::CreateWebBrowserControl(tag);
}

void QelGtkWindow::InitWindow() {
  AttachBrowsersAfterFirstPaint();
  // Attach has to come first, because QelWnd::InitWindow uses the manager and the shell without
  // testing them.
  wnd_.Attach(&PaintManager(), this);
  wnd_.InitWindow();
}

// The start page shows no browser, and making the views starts WebKit's
// network and web processes and their first loads: the first frame does
// not wait for that. Navigations asked for meanwhile wait in their
// controls. A hidden window (fork mode) makes them when it is first drawn.
void QelGtkWindow::AttachBrowsersAfterFirstPaint() {
  if (!GetHWND()) return;
  firstDrawHandler_ = g_signal_connect_after(GetHWND(), "draw", G_CALLBACK(OnFirstDraw), this);
}

int QelGtkWindow::OnFirstDraw(void* widget, void*, void* data) {
  auto* self = static_cast<QelGtkWindow*>(data);
  // The draw signal comes again with each frame, so the handler takes itself off and the views are
  // scheduled once.
  g_signal_handler_disconnect(widget, self->firstDrawHandler_);
  self->firstDrawHandler_ = 0;
  // Below the redraw priority: the frame is painted before the views exist.
  self->attachSource_ = g_idle_add(reinterpret_cast<GSourceFunc>(&QelGtkWindow::OnAttachBrowsers), self);
  return FALSE;
}

int QelGtkWindow::OnAttachBrowsers(void* data) {
  auto* self = static_cast<QelGtkWindow*>(data);
  // Returning G_SOURCE_REMOVE ends the source; a kept id would make the destructor remove a source
  // that no longer exists.
  self->attachSource_ = 0;
  if (!qel::ui::WebKitLibrary::Load()) return G_SOURCE_REMOVE;  // logged; the pages show no browser
  SetIeVersionText(qel::ui::WebKitVersionText());
  qel::ui::AttachWebBrowsers(*self);
  return G_SOURCE_REMOVE;
}

void QelGtkWindow::HandleCustomMessage(uint32_t message, uintptr_t wParam, intptr_t lParam, bool& bHandled) {
  if (message == kMsgBringForward) {
    QLOG_INFO("QelWnd brought forward by a second start.");
    BringForward();
    bHandled = true;
    return;
  }
  wnd_.HandleCustomMessage(message, wParam, lParam, bHandled);
}

void QelGtkWindow::OnSysCommand(uint32_t command, bool& bHandled) { wnd_.OnSysCommand(command, bHandled); }

int QelGtkWindow::OnNcHitTest(qel::ui::UiPoint point) { return wnd_.OnNcHitTest(point); }

bool QelGtkWindow::ResponseDefaultKeyEvent(qel::ui::UiKey key) { return wnd_.ResponseDefaultKeyEvent(key); }
