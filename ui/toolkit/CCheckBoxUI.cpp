/*
 * Adds a checked flag and two images for the checked state to the button, and relies on the
 * button's SetImage, StateIn and ImageFor for the rest. Activation flips the flag and reports a
 * click. Painting turns flag and state into an image, or into a drawn box when there is none, and
 * puts the text to its right.
 */
#include "ui/toolkit/CCheckBoxUI.h"

#include "ui/toolkit/CPaintManagerUI.h"
#include "ui/toolkit/CRenderContext.h"
#include "ui/toolkit/TNotifyUI.h"
#include "platform/base/Mutex.h"

namespace qel::ui {

CCheckBoxUI::CCheckBoxUI() { SetAlign(TextAlign::kLeft); }

bool CCheckBoxUI::GetCheck() const {
  qel::MutexLock lock(mu_);
  return checked_;
}

void CCheckBoxUI::SetCheck(bool checked) {
  {
    qel::MutexLock lock(mu_);
    if (checked_ == checked) return;
    checked_ = checked;
  }
  Changed();
}

void CCheckBoxUI::SetSelectedImage(std::string name) { SetImage(&selected_, std::move(name)); }
void CCheckBoxUI::SetSelectedHotImage(std::string name) { SetImage(&selectedHot_, std::move(name)); }

AttributeResult CCheckBoxUI::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "selectedimage") {
    SetSelectedImage(std::string(value));
  } else if (name == "selectedhotimage") {
    SetSelectedHotImage(std::string(value));
  } else if (name == "selected") {
    auto b = ParseBool(value);
    if (!b) return AttributeResult::kBadValue;
    SetCheck(*b);
  } else {
    return CButtonUI::SetAttribute(name, value);
  }
  return AttributeResult::kApplied;
}

void CCheckBoxUI::Activate() {
  // Flipped before the notification, so a handler that calls GetCheck sees the new value.
  SetCheck(!GetCheck());
  if (GetManager()) GetManager()->SendNotify(this, kNotifyClick);
}

void CCheckBoxUI::DoPaint(CRenderContext& ctx) {
  UiRect rc = GetPos();
  ButtonState state = StateIn(ctx);
  PaintBackground(ctx, rc);
  std::string image;
  bool checked;
  {
    qel::MutexLock lock(mu_);
    checked = checked_;
    // Pushed and disabled have no checked image of their own and use selected_.
    if (checked) image = (state == ButtonState::kHot && !selectedHot_.empty()) ? selectedHot_ : selected_;
  }
  // Done after the lock is released, since ImageFor takes mu_ itself.
  if (!checked) image = ImageFor(state);
  // At height 30 the box is 16 high and starts 7 below the top; at height 10 it fills the height.
  int box = std::min(rc.Height(), 16);
  UiRect boxRect{rc.left, rc.top + (rc.Height() - box) / 2, rc.left + box, rc.top + (rc.Height() - box) / 2 + box};
  if (!image.empty()) {
    // An image as tall as the control is the box; it sits at the left.
    int side = std::min(rc.Width(), rc.Height());
    boxRect = UiRect{rc.left, rc.top, rc.left + side, rc.top + side};
    ctx.DrawImage(image, boxRect);
  } else {
    ctx.FillRect(boxRect, 0xFFFFFFFF);
    ctx.DrawBorder(boxRect, state == ButtonState::kHot ? 0xFF1398F0 : 0xFF999999, 1);
    if (checked) ctx.DrawTick(boxRect, 0xFF1398F0);
  }
  // In a control 100 wide and 20 high the text starts at left + 24 beside an image and at left +
  // 20 beside the drawn box.
  UiRect textRect{boxRect.right + 4, rc.top, rc.right, rc.bottom};
  if (textRect.right > textRect.left) PaintText(ctx, textRect, IsEnabled() ? GetTextColor() : GetDisabledTextColor());
  if (ctx.IsFocused(this)) ctx.DrawFocusRing(rc);
}

}  // namespace qel::ui
