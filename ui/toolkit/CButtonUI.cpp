/*
 * Keeps a button's images and hot text colour under mu_ and paints from them. Setters and skin
 * attributes change a field under the lock and then call Changed. DoPaint works out one
 * ButtonState from the context and picks both the image and the text colour by it, so the two
 * cannot disagree within a paint.
 */
#include "ui/toolkit/CButtonUI.h"

#include "ui/toolkit/CPaintManagerUI.h"
#include "ui/toolkit/CRenderContext.h"
#include "ui/toolkit/TNotifyUI.h"
#include "platform/base/Mutex.h"

namespace qel::ui {

CButtonUI::CButtonUI() { SetAlign(TextAlign::kCenter); }

// `field` must point to a string of this object that mu_ guards; a derived class may pass its own.
// An equal name returns early, without Changed.
void CButtonUI::SetImage(std::string* field, std::string name) {
  {
    qel::MutexLock lock(mu_);
    if (*field == name) return;
    *field = std::move(name);
  }
  // Called with mu_ released, so whatever it reaches may take the lock.
  Changed();
}

std::string CButtonUI::GetNormalImage() const { qel::MutexLock l(mu_); return normal_; }
std::string CButtonUI::GetHotImage() const { qel::MutexLock l(mu_); return hot_; }
std::string CButtonUI::GetPushedImage() const { qel::MutexLock l(mu_); return pushed_; }
std::string CButtonUI::GetDisabledImage() const { qel::MutexLock l(mu_); return disabled_; }
void CButtonUI::SetNormalImage(std::string name) { SetImage(&normal_, std::move(name)); }
void CButtonUI::SetHotImage(std::string name) { SetImage(&hot_, std::move(name)); }
void CButtonUI::SetPushedImage(std::string name) { SetImage(&pushed_, std::move(name)); }
void CButtonUI::SetDisabledImage(std::string name) { SetImage(&disabled_, std::move(name)); }
void CButtonUI::SetHotTextColor(UiColor color) {
  {
    qel::MutexLock lock(mu_);
    hotTextColor_ = color;
  }
  Changed();
}

AttributeResult CButtonUI::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "normalimage") SetNormalImage(std::string(value));
  else if (name == "hotimage") SetHotImage(std::string(value));
  else if (name == "pushedimage") SetPushedImage(std::string(value));
  else if (name == "disabledimage") SetDisabledImage(std::string(value));
  else if (name == "hottextcolor") {
    auto c = ParseColor(value);
    if (!c) return AttributeResult::kBadValue;
    SetHotTextColor(*c);
  } else {
    return CControlUI::SetAttribute(name, value);
  }
  return AttributeResult::kApplied;
}

void CButtonUI::Activate() {
  if (GetManager()) GetManager()->SendNotify(this, kNotifyClick);
}

ButtonState CButtonUI::StateIn(const CRenderContext& ctx) const {
  // The order of the tests is the priority: a button both pushed and hot is kPushed, and a
  // disabled one is kDisabled whatever the pointer does.
  if (!IsEnabled()) return ButtonState::kDisabled;
  if (ctx.IsPushed(this)) return ButtonState::kPushed;
  if (ctx.IsHot(this)) return ButtonState::kHot;
  return ButtonState::kNormal;
}

std::string CButtonUI::ImageFor(ButtonState state) const {
  qel::MutexLock lock(mu_);
  const std::string* pick = &normal_;
  if (state == ButtonState::kHot) pick = &hot_;
  if (state == ButtonState::kPushed) pick = &pushed_;
  if (state == ButtonState::kDisabled) pick = &disabled_;
  // With hot_ empty and normal_ "a.png", kHot gives "a.png". If normal_ is empty too, the result
  // is empty and DoPaint draws no image.
  return pick->empty() ? normal_ : *pick;
}

void CButtonUI::DoPaint(CRenderContext& ctx) {
  UiRect rc = GetPos();
  ButtonState state = StateIn(ctx);
  PaintBackground(ctx, rc);
  std::string image = ImageFor(state);
  if (!image.empty()) ctx.DrawImage(image, rc);
  UiColor color = GetTextColor();
  if (state == ButtonState::kDisabled) color = GetDisabledTextColor();
  {
    qel::MutexLock lock(mu_);
    // A hot colour of 0 counts as not set and leaves the normal text colour in place.
    if ((state == ButtonState::kHot || state == ButtonState::kPushed) && hotTextColor_) color = hotTextColor_;
  }
  PaintText(ctx, rc, color);
  if (ctx.IsFocused(this)) ctx.DrawFocusRing(rc);
}

}  // namespace qel::ui
