// A check box: a button whose press toggles its check state before "click"
// is raised. Images for unchecked (normal, hot) and checked (selected,
// selected hot); without images a plain box with a tick is drawn at the left
// and the text follows it.
#pragma once

#include "ui/toolkit/CButtonUI.h"

namespace qel::ui {

class CCheckBoxUI : public CButtonUI {
 public:
  CCheckBoxUI();
  std::string_view GetClass() const override { return "CheckBox"; }

  bool GetCheck() const;
  void SetCheck(bool checked);  // any thread; raises nothing
  void SetSelectedImage(std::string name);
  void SetSelectedHotImage(std::string name);

  AttributeResult SetAttribute(std::string_view name, std::string_view value) override;
  void Activate() override;
  void DoPaint(CRenderContext& ctx) override;

 private:
  bool checked_ GUARDED_BY(mu_) = false;
  std::string selected_, selectedHot_ GUARDED_BY(mu_);
};

}  // namespace qel::ui
