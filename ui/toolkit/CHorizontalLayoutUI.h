// A container named for a horizontal arrangement; its children are placed
// by their own positions, so it behaves as CContainerUI.
#pragma once

#include "ui/toolkit/CContainerUI.h"

namespace qel::ui {

class CHorizontalLayoutUI : public CContainerUI {
 public:
  std::string_view GetClass() const override { return "HorizontalLayout"; }
};

}  // namespace qel::ui
