#include "ui/toolkit/UiDisplay.h"

#include <gtk/gtk.h>

#include <cstdlib>

#include "app/log/CSimpleLog.h"

namespace qel::ui {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool OpenWith(const char* backend) {
  gdk_set_allowed_backends(backend);
  return gtk_init_check(nullptr, nullptr);
}

}  // namespace

bool OpenUiDisplay() {
  const std::string x11 = Env("DISPLAY");
  const std::string wayland = Env("WAYLAND_DISPLAY");
  // X11 first: an X server, or XWayland under a Wayland session, where
  // placement and activation work as the window expects.
  if (!x11.empty() || wayland.empty()) {
    if (OpenWith("x11")) {
      QLOG_INFO("window: X11 display [%s]%s.", x11.c_str(), wayland.empty() ? "" : " (XWayland)");
      return true;
    }
  }
  // A Wayland session without XWayland: native, where the compositor
  // places the window and decides whether another start may raise it.
  if (!wayland.empty() && OpenWith("wayland")) {
    QLOG_INFO("window: native Wayland display [%s]: the compositor places the window.", wayland.c_str());
    return true;
  }
  QLOG_WARN("window: no display could be opened (DISPLAY=[%s], WAYLAND_DISPLAY=[%s]).", x11.c_str(), wayland.c_str());
  return false;
}

}  // namespace qel::ui
