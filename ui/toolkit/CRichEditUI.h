// A multi-line text field (a GtkTextView on a display).
#pragma once

#include "ui/toolkit/CEditUI.h"

namespace qel::ui {

class CRichEditUI : public CEditUI {
 public:
  CRichEditUI() { SetTextPadding(UiRect{4, 4, 4, 4}); }
  std::string_view GetClass() const override { return "RichEdit"; }
  bool IsMultiLine() const override { return true; }
};

}  // namespace qel::ui
