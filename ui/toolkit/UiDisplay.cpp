#include "ui/toolkit/UiDisplay.h"

#include <gtk/gtk.h>

#include <cstdlib>

#include "app/log/CSimpleLog.h"

namespace qel::ui {

bool OpenUiDisplay() {
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    QLOG_WARN("window: no X11 display could be opened (DISPLAY=[%s]).", display ? display : "");
    return false;
  }
  return true;
}

}  // namespace qel::ui
