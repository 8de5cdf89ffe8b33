/*
 * Implements the property storage, tree links, skin attributes and basic painting that the control
 * classes share. A property setter stores its value under mu_ and, if it differs, calls Changed(),
 * which passes the control to the manager once one is attached. SetAttribute parses skin text and
 * goes through those same setters. Painting copies the fields it needs under the lock and draws
 * after releasing it.
 */
#include "ui/toolkit/CControlUI.h"

#include "ui/toolkit/CPaintManagerUI.h"
#include "ui/toolkit/CRenderContext.h"
#include "platform/base/Mutex.h"

namespace qel::ui {

namespace {

// The field comes in by reference so that it is read only once the lock is held. The returned copy
// is made before the lock is released.
template <typename T>
T Locked(qel::Mutex& mu, const T& field) {
  qel::MutexLock lock(mu);
  return field;
}

// Accepts empty rectangles, such as 10,10,10,10. Checking only left and top against zero is
// enough, because right and bottom may not be smaller than they are.
bool ValidRect(const UiRect& r) {
  return r.left >= 0 && r.top >= 0 && r.right >= r.left && r.bottom >= r.top && r.right <= kMaxSkinCoordinate &&
         r.bottom <= kMaxSkinCoordinate;
}

}  // namespace

CControlUI::CControlUI() = default;
CControlUI::~CControlUI() = default;

// Takes ownership; the child must not be null. The raw parent_ pointer stays valid because the
// parent owns the child. A child added before the parent has a manager gets it later, when
// SetManager walks the subtree.
void CControlUI::Add(std::unique_ptr<CControlUI> child) {
  child->parent_ = this;
  if (manager_) child->SetManager(manager_);
  children_.push_back(std::move(child));
}

void CControlUI::SetManager(CPaintManagerUI* manager) {
  manager_ = manager;
  for (auto& c : children_) c->SetManager(manager);
}

// Generates a getter that returns a copy and a setter that does nothing when the value is
// unchanged. The inner block ends the lock before Changed() runs, so the manager is never called
// with this control's mutex held by the setter.
#define QEL_PROPERTY(Type, Getter, Setter, field)      \
  Type CControlUI::Getter() const { return Locked(mu_, field); } \
  void CControlUI::Setter(Type v) {                    \
    {                                                  \
      qel::MutexLock lock(mu_);           \
      if (field == v) return;                          \
      field = std::move(v);                            \
    }                                                  \
    Changed();                                         \
  }

QEL_PROPERTY(std::string, GetText, SetText, text_)
QEL_PROPERTY(std::string, GetToolTip, SetToolTip, toolTip_)
QEL_PROPERTY(bool, IsVisible, SetVisible, visible_)
QEL_PROPERTY(bool, IsEnabled, SetEnabled, enabled_)
QEL_PROPERTY(bool, IsMouseEnabled, SetMouseEnabled, mouse_)
QEL_PROPERTY(UiColor, GetBkColor, SetBkColor, bkColor_)
QEL_PROPERTY(UiColor, GetBorderColor, SetBorderColor, borderColor_)
QEL_PROPERTY(int, GetBorderSize, SetBorderSize, borderSize_)
QEL_PROPERTY(std::string, GetBkImage, SetBkImage, bkImage_)
QEL_PROPERTY(int, GetFont, SetFont, font_)
QEL_PROPERTY(UiColor, GetTextColor, SetTextColor, textColor_)
QEL_PROPERTY(UiColor, GetDisabledTextColor, SetDisabledTextColor, disabledTextColor_)
QEL_PROPERTY(TextAlign, GetAlign, SetAlign, align_)
QEL_PROPERTY(bool, IsShowHtml, SetShowHtml, showHtml_)
QEL_PROPERTY(UiRect, GetTextPadding, SetTextPadding, textPadding_)
#undef QEL_PROPERTY

UiRect CControlUI::GetPos() const {
  {
    // The lock covers only this control's own fields and is released before the parent is asked,
    // so the walk up the tree holds one control's lock at a time.
    qel::MutexLock lock(mu_);
    if (hasPos_) return pos_;
  }
  // Positions are window coordinates, so the parent's rectangle is returned as it is. A child
  // without a position inside a panel at 0,40,200,300 reports exactly 0,40,200,300.
  if (parent_) return parent_->GetPos();
  if (manager_) {
    UiPoint size = manager_->GetClientSize();
    return UiRect{0, 0, size.x, size.y};
  }
  return UiRect{};
}

bool CControlUI::HasPos() const { return Locked(mu_, hasPos_); }

void CControlUI::SetPos(UiRect rect) {
  {
    qel::MutexLock lock(mu_);
    // The hasPos_ test matters for the first call: setting 0,0,0,0 equals the default pos_ but
    // must still count as a position, or GetPos would go on using the parent's.
    if (hasPos_ && pos_ == rect) return;
    hasPos_ = true;
    pos_ = rect;
  }
  Changed();
}

bool CControlUI::IsShownInTree() const {
  for (const CControlUI* c = this; c; c = c->parent_) {
    if (!c->IsVisible()) return false;
  }
  return true;
}

void CControlUI::Changed() {
  // Without a manager there is nothing to redraw, so setters called while the skin is being built
  // only store their values.
  if (manager_) manager_->ControlChanged(this);
}

// Last stop of the attribute chain: subclasses pass on names they don't handle, and kUnknown here
// means that no class took it. Names are matched with exact case. A value that fails to parse or
// is out of range leaves the property as it was.
AttributeResult CControlUI::SetAttribute(std::string_view name, std::string_view value) {
  auto color = [&](void (CControlUI::*set)(UiColor)) {
    auto c = ParseColor(value);
    if (!c) return AttributeResult::kBadValue;
    (this->*set)(*c);
    return AttributeResult::kApplied;
  };
  auto flag = [&](void (CControlUI::*set)(bool)) {
    auto b = ParseBool(value);
    if (!b) return AttributeResult::kBadValue;
    (this->*set)(*b);
    return AttributeResult::kApplied;
  };
  if (name == "pos") {
    auto r = ParseRect(value);
    if (!r || !ValidRect(*r)) return AttributeResult::kBadValue;
    SetPos(*r);
  } else if (name == "textpadding") {
    auto r = ParseRect(value);
    if (!r || !ValidRect(*r)) return AttributeResult::kBadValue;
    SetTextPadding(*r);
  } else if (name == "text") {
    SetText(std::string(value));
  } else if (name == "tooltip") {
    SetToolTip(std::string(value));
  } else if (name == "visible") {
    return flag(&CControlUI::SetVisible);
  } else if (name == "enabled") {
    return flag(&CControlUI::SetEnabled);
  } else if (name == "mouse") {
    return flag(&CControlUI::SetMouseEnabled);
  } else if (name == "showhtml") {
    return flag(&CControlUI::SetShowHtml);
  } else if (name == "bkcolor") {
    return color(&CControlUI::SetBkColor);
  } else if (name == "bordercolor") {
    return color(&CControlUI::SetBorderColor);
  } else if (name == "textcolor") {
    return color(&CControlUI::SetTextColor);
  } else if (name == "disabledtextcolor") {
    return color(&CControlUI::SetDisabledTextColor);
  } else if (name == "bordersize") {
    auto v = ParseBoundedInt(value, 0, 64);
    if (!v) return AttributeResult::kBadValue;
    SetBorderSize(*v);
  } else if (name == "font") {
    // The same id range that the skin reader accepts for fonts. The default of -1 can't be written
    // in a skin; leaving the attribute out keeps it.
    auto v = ParseBoundedInt(value, 0, 1000);
    if (!v) return AttributeResult::kBadValue;
    SetFont(*v);
  } else if (name == "bkimage") {
    SetBkImage(std::string(value));
  } else if (name == "align") {
    if (value == "left") SetAlign(TextAlign::kLeft);
    else if (value == "center") SetAlign(TextAlign::kCenter);
    else if (value == "right") SetAlign(TextAlign::kRight);
    else return AttributeResult::kBadValue;
  } else {
    return AttributeResult::kUnknown;
  }
  return AttributeResult::kApplied;
}

void CControlUI::PaintBackground(CRenderContext& ctx, const UiRect& rc) {
  UiColor bk, border;
  int borderSize;
  std::string image;
  {
    // One lock for all four fields gives a consistent set even if another thread is changing them.
    qel::MutexLock lock(mu_);
    bk = bkColor_;
    border = borderColor_;
    borderSize = borderSize_;
    image = bkImage_;
  }
  if (bk) ctx.FillRect(rc, bk);
  if (!image.empty()) ctx.DrawImage(image, rc);
  // The colour decides whether there is a border, with 0 meaning none. A colour with size 0 still
  // draws one pixel, while size 3 without a colour draws nothing.
  if (border) ctx.DrawBorder(rc, border, borderSize > 0 ? borderSize : 1);
}

void CControlUI::PaintText(CRenderContext& ctx, const UiRect& rc, UiColor color) {
  std::string text;
  CRenderContext::TextStyle style;
  UiRect pad;
  {
    qel::MutexLock lock(mu_);
    text = text_;
    style.font = font_;
    style.align = align_;
    style.markup = showHtml_;
    pad = textPadding_;
  }
  if (text.empty()) return;
  style.color = color;
  // Padding shrinks each side: rc 10,10,110,40 with padding 4,2,4,2 gives 14,12,106,38.
  UiRect r{rc.left + pad.left, rc.top + pad.top, rc.right - pad.right, rc.bottom - pad.bottom};
  ctx.DrawText(r, text, style);
}

void CControlUI::DoPaint(CRenderContext& ctx) {
  UiRect rc = GetPos();
  PaintBackground(ctx, rc);
  PaintText(ctx, rc, IsEnabled() ? GetTextColor() : GetDisabledTextColor());
}

}  // namespace qel::ui
