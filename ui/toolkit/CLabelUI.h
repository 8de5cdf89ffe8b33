// Static text (with markup when showhtml is set) over an optional
// background colour or image.
#pragma once

#include "ui/toolkit/CControlUI.h"

namespace qel::ui {

class CLabelUI : public CControlUI {
 public:
  std::string_view GetClass() const override { return "Label"; }
};

}  // namespace qel::ui
