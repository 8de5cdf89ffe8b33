// A control that holds others; draws its background only. Children keep
// the window positions the skin gives them; a child without a position
// fills the container.
#pragma once

#include "ui/toolkit/CControlUI.h"

namespace qel::ui {

class CContainerUI : public CControlUI {
 public:
  std::string_view GetClass() const override { return "Container"; }
  bool IsContainer() const override { return true; }
};

}  // namespace qel::ui
