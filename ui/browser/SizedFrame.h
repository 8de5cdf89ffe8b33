// A GTK container for one child that asks its parent for exactly its size
// request, whatever the child's natural size: a WebKitWebView's natural size
// is its page's size, which would grow the window's GtkFixed (and with it
// the non-resizable window) beyond the control's rectangle. The child gets
// the whole allocation. UI thread.
#pragma once

typedef struct _GtkWidget GtkWidget;

namespace qel::ui {

// A new, floating frame.
GtkWidget* NewSizedFrame();

}  // namespace qel::ui
