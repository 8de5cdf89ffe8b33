// What screen readers see of the skinned window: the canvas the toolkit
// draws on, whose accessible object has one child per shown control a user
// reads or operates (buttons, check boxes, combos, labels with text, the
// progress bar), each with its name (its text without markup, else its
// tooltip, else its control name), its role, its place on the screen and
// its states (showing, enabled, focused, checked). The text fields are real
// GTK widgets with accessible objects of their own.
//
// UI thread only.
#pragma once

typedef struct _GtkWidget GtkWidget;

namespace qel::ui {

class CPaintManagerUI;

class CanvasAccessible {
 public:
  // A new drawing area whose accessible children follow `manager`'s
  // control tree; `manager` must outlive the widget.
  static GtkWidget* NewCanvas(CPaintManagerUI& manager);
};

}  // namespace qel::ui
