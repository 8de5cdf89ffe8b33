// Opening the desktop user's display for the window and the dialogs. QEL may
// run as root for a user: DISPLAY, XAUTHORITY and WAYLAND_DISPLAY come from
// the environment (kept across elevation, app/Elevation.h). GDK's X11
// backend is used wherever an X server answers, XWayland under a Wayland
// session included, so window placement and activation behave as on X11;
// a Wayland session without XWayland gets the native Wayland backend, where
// the compositor places the window (centring is not a client's to do) and
// a second start's request to bring the window forward is only a request
// (without an activation token the compositor may just mark it).
#pragma once

namespace qel::ui {

// gtk_init_check with the X11 backend when DISPLAY is set (or nothing is),
// else, or when that fails, with the Wayland backend when WAYLAND_DISPLAY
// is set; false (one log line) when no display can be opened. Call once,
// on the UI thread, before any widget is made.
bool OpenUiDisplay();

}  // namespace qel::ui
