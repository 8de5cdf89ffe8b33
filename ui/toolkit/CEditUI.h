// A single-line text field. On a display the window places a real GtkEntry
// over it; headless (and in the PNG rendering) the toolkit paints a simple
// field: frame, text or prompt text.
//
// SetText is the program's change and raises nothing; UserEdited is the
// user's (the native field calls it) and raises "textchanged".
#pragma once

#include "ui/toolkit/CControlUI.h"

namespace qel::ui {

class CEditUI : public CControlUI {
 public:
  CEditUI();
  std::string_view GetClass() const override { return "Edit"; }
  virtual bool IsMultiLine() const { return false; }

  bool IsReadOnly() const;
  void SetReadOnly(bool readOnly);
  std::string GetPromptText() const;  // shown while the text is empty
  void SetPromptText(std::string text);
  UiColor GetPromptColor() const;

  // UI thread: the user changed the text to `text`.
  void UserEdited(std::string text);

  AttributeResult SetAttribute(std::string_view name, std::string_view value) override;
  bool IsFocusable() const override { return true; }
  void DoPaint(CRenderContext& ctx) override;

 private:
  bool readOnly_ GUARDED_BY(mu_) = false;
  std::string prompt_ GUARDED_BY(mu_);
  UiColor promptColor_ GUARDED_BY(mu_) = 0xFFAAAAAA;
};

}  // namespace qel::ui
