// Start-up steps of the user interface, for the program's entry: the
// display before the first message box, the start-up message boxes, and
// the window with its message loop.
#pragma once
#include <functional>
#include <string>

typedef struct _GtkWindow GtkWindow;

class CLangManager;

// Opens the display; false (one log line) when there is none.
bool InitMainWindowUi();
// A start-up error box without owner (error icon).
void ShowStartUpMessage(const std::string& text, const std::string& caption);
// The skin, the window, its icon and placement, the message loop; the exit
// code (0 after the loop, 255 when the window could not be made). Without a
// display there is no window: one log line, 0.
// `shown` (benchmarks) runs once the window is shown, before the loop.
int RunMainWindow(CLangManager& lang, const std::function<void(GtkWindow*)>& shown = {});
