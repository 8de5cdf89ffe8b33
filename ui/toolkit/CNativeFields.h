// The real GTK widgets over the canvas: a GtkEntry for each Edit and a
// GtkTextView for each RichEdit, placed at their control's rectangle in the
// window's GtkFixed and styled with a CSS provider from the control's font,
// colours and border, so input methods, selection, clipboard and undo are
// GTK's own. The control's property store stays the truth: the program's
// changes are copied into the widget (without raising "textchanged"), the
// user's edits are copied back and raise "textchanged". UI thread.
#pragma once

#include <map>
#include <memory>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkCssProvider GtkCssProvider;

namespace qel::ui {

class CControlUI;
class CEditUI;
class CPaintManagerUI;

class CNativeFields {
 public:
  // `fixed`: the GtkFixed holding the canvas; `offset`: the canvas's place in it.
  CNativeFields(CPaintManagerUI& manager, GtkWidget* fixed, int offsetX, int offsetY);
  ~CNativeFields();
  CNativeFields(const CNativeFields&) = delete;
  CNativeFields& operator=(const CNativeFields&) = delete;

  // Creates the widgets for every field of the tree.
  void Build();
  // Copies every field's state (text, visibility, enabling, read-only,
  // position) into its widget.
  void SyncAll();
  // The widget of a field (the GtkEntry or GtkTextView), nullptr when none.
  GtkWidget* WidgetOf(const CControlUI* control) const;
  // The field whose widget holds the keyboard focus, nullptr when none.
  CEditUI* FocusedField() const;
  // Gives the GTK focus to a field's widget.
  void Focus(const CControlUI* control);

 private:
  struct Field {
    CEditUI* control = nullptr;
    GtkWidget* outer = nullptr;   // what sits in the GtkFixed
    GtkWidget* input = nullptr;   // GtkEntry or GtkTextView
    GtkWidget* prompt = nullptr;  // a text view's prompt label
    GtkWidget* frame = nullptr;   // a text view's scrolled window, which draws the border
    GtkCssProvider* css = nullptr;
    std::string cssText;
    bool syncing = false;
  };
  void Sync(Field& f);
  void Style(Field& f);
  static void OnEntryChanged(GtkWidget* entry, void* data);
  static void OnBufferChanged(void* buffer, void* data);
  static int OnFocusIn(GtkWidget* w, void* event, void* data);

  CPaintManagerUI& manager_;
  GtkWidget* fixed_;
  int offsetX_, offsetY_;
  std::map<const CControlUI*, std::unique_ptr<Field>> fields_;
};

}  // namespace qel::ui
