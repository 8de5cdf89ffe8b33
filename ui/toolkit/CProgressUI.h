// A horizontal progress bar: the background image (or colour) over the whole
// rectangle, the fore image (or colour) over the part given by the value
// within [min, max].
#pragma once

#include "ui/toolkit/CControlUI.h"

namespace qel::ui {

class CProgressUI : public CControlUI {
 public:
  std::string_view GetClass() const override { return "Progress"; }

  int GetValue() const;
  void SetValue(int value);  // clamped to [min, max]
  int GetMinValue() const;
  int GetMaxValue() const;
  void SetRange(int min, int max);
  void SetForeImage(std::string name);
  void SetForeColor(UiColor color);

  AttributeResult SetAttribute(std::string_view name, std::string_view value) override;
  void DoPaint(CRenderContext& ctx) override;

 private:
  int min_ GUARDED_BY(mu_) = 0, max_ = 100, value_ = 0;
  std::string foreImage_ GUARDED_BY(mu_);
  UiColor foreColor_ GUARDED_BY(mu_) = 0xFF1398F0;
};

}  // namespace qel::ui
