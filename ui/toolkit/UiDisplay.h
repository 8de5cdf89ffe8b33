// Opening the desktop user's display for the window and the dialogs. QEL may
// run as root for a user: DISPLAY and XAUTHORITY come from the environment
// (kept across elevation), and GDK is held to its X11 backend (XWayland
// under a Wayland session) so window placement and activation behave as on
// X11.
#pragma once

namespace qel::ui {

// gdk_set_allowed_backends("x11") and gtk_init_check; false (one log line)
// when no display can be opened. Call once, on the UI thread, before any
// widget is made.
bool OpenUiDisplay();

}  // namespace qel::ui
