// The shell's dialogs and window placement on GTK: the message box, the
// folder chooser and centring on the primary screen. UI thread, with a
// display.
#pragma once

#include <string>

typedef struct _GtkWindow GtkWindow;

namespace qel::ui {

// A modal GtkMessageDialog over `owner` (may be nullptr) with `caption`
// as title and `text`; `type` combines MB_OK or MB_OKCANCEL with
// MB_ICONINFORMATION, MB_ICONWARNING or MB_ICONERROR. Returns IDOK when OK
// was chosen (an OK-only box always answers IDOK), else IDCANCEL.
int UiMessageBox(GtkWindow* owner, const std::string& text, const std::string& caption, unsigned type);

// A modal folder chooser (select-folder mode) over `owner` titled `title`:
// the chosen folder, empty on cancel.
std::string BrowseForFolder(GtkWindow* owner, const std::string& title);

// Where a w x h window is centred on a screen of the given size:
// x = (sw - w) / 2, y = (sh - h) / 2; false when a screen size is 0 or x or y
// would be negative.
bool CenteredPosition(int screenWidth, int screenHeight, int w, int h, int* x, int* y);

// Moves `window` to the centre of the primary screen without resizing or
// activating it; false (and nothing moved) when CenteredPosition refuses.
bool CenterWindowOnScreen(GtkWindow* window);

}  // namespace qel::ui
