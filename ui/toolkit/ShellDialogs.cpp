/*
 * Runs two blocking GTK dialogs and works out where a window goes on a monitor. Both dialogs
 * follow the same course: build, run a nested main loop until the user answers, read the answer,
 * destroy the widget. Centring is split so that the arithmetic in CenteredPosition needs no
 * display, while CenterWindowOnScreen supplies the sizes and makes the move.
 */
#include "ui/toolkit/ShellDialogs.h"

#include <gtk/gtk.h>

#include "ui/toolkit/WinDefs.h"

namespace qel::ui {

int UiMessageBox(GtkWindow* owner, const std::string& text, const std::string& caption, unsigned type) {
  GtkMessageType kind = GTK_MESSAGE_INFO;
  // One number carries both choices: bits 4 to 7 select the icon, bits 0 to 3 the buttons. 0x31
  // gives a warning with OK and Cancel; an icon value not matched below stays an information box.
  unsigned icon = type & 0xF0;
  if (icon == MB_ICONERROR) kind = GTK_MESSAGE_ERROR;
  else if (icon == MB_ICONWARNING) kind = GTK_MESSAGE_WARNING;
  bool okCancel = (type & 0x0F) == MB_OKCANCEL;
  GtkWidget* dialog = gtk_message_dialog_new(owner, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), kind,
                                             GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  if (okCancel) gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_position(GTK_WINDOW(dialog), owner ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  if (!okCancel) return IDOK;
  // Closing the box without pressing a button gives another response code, which counts as Cancel.
  return response == GTK_RESPONSE_OK ? IDOK : IDCANCEL;
}

std::string BrowseForFolder(GtkWindow* owner, const std::string& title) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), owner, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
  std::string chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // The name is newly allocated, or null when the choice has no local path; null leaves the
    // result empty, as on cancel.
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = name;
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

// The outputs are written only on success. A window of 800 x 600 on 1920 x 1080 gives 560, 240.
bool CenteredPosition(int screenWidth, int screenHeight, int w, int h, int* x, int* y) {
  if (screenWidth == 0 || screenHeight == 0) return false;
  int cx = (screenWidth - w) / 2;
  int cy = (screenHeight - h) / 2;
  if (cx < 0 || cy < 0) return false;
  *x = cx;
  *y = cy;
  return true;
}

bool CenterWindowOnScreen(GtkWindow* window) {
  if (!window) return false;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // A display need not name a primary monitor; the first one then stands in.
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return false;
  GdkRectangle screen;
  gdk_monitor_get_geometry(monitor, &screen);
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  int x = 0, y = 0;
  if (!CenteredPosition(screen.width, screen.height, w, h, &x, &y)) return false;
  // The offsets are relative to the monitor, so its origin is added: 560 on a monitor that starts
  // at x = 1920 becomes 2480.
  gtk_window_move(window, screen.x + x, screen.y + y);
  return true;
}

}  // namespace qel::ui
