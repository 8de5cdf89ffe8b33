// A push button: normal, hot, pushed and disabled images (the normal image
// stands in for a missing one), text colours per state, centred text. A
// release inside it, Enter or Space raise "click".
#pragma once

#include "ui/toolkit/CControlUI.h"

namespace qel::ui {

enum class ButtonState { kNormal, kHot, kPushed, kDisabled };

class CButtonUI : public CControlUI {
 public:
  CButtonUI();
  std::string_view GetClass() const override { return "Button"; }

  std::string GetNormalImage() const;
  void SetNormalImage(std::string name);
  std::string GetHotImage() const;
  void SetHotImage(std::string name);
  std::string GetPushedImage() const;
  void SetPushedImage(std::string name);
  std::string GetDisabledImage() const;
  void SetDisabledImage(std::string name);
  void SetHotTextColor(UiColor color);

  AttributeResult SetAttribute(std::string_view name, std::string_view value) override;
  bool IsFocusable() const override { return true; }
  bool IsClickable() const override { return true; }
  void Activate() override;
  void DoPaint(CRenderContext& ctx) override;

 protected:
  ButtonState StateIn(const CRenderContext& ctx) const;
  // The image for a state, falling back to the normal image.
  std::string ImageFor(ButtonState state) const;
  void SetImage(std::string* field, std::string name);

 private:
  std::string normal_, hot_, pushed_, disabled_ GUARDED_BY(mu_);
  UiColor hotTextColor_ GUARDED_BY(mu_) = 0;
};

}  // namespace qel::ui
