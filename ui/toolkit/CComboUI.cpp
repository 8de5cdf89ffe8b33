/*
 * Keeps the combo's item list and selection under the control's lock and paints the closed box.
 * Calls that alter the items or the selection finish under the lock, release it and then call
 * Changed() to request a redraw. A user's choice comes in through UserSelected, which goes through
 * SelectItem like program code and then adds the notification. Activate only asks the manager to
 * open the list.
 */
#include "ui/toolkit/CComboUI.h"

#include "ui/toolkit/CPaintManagerUI.h"
#include "ui/toolkit/CRenderContext.h"
#include "ui/toolkit/TNotifyUI.h"
#include "platform/base/Mutex.h"

namespace qel::ui {

// The wider right padding keeps text off the right end of the box: a combo spanning x 100 to 300
// draws its text between 108 and 276. Skin attributes are applied after construction, so they can
// replace both settings.
CComboUI::CComboUI() {
  SetAlign(TextAlign::kLeft);
  SetTextPadding(UiRect{8, 0, 24, 0});
}

int CComboUI::GetCount() const {
  qel::MutexLock lock(mu_);
  return static_cast<int>(items_.size());
}

std::string CComboUI::GetItemText(int index) const {
  qel::MutexLock lock(mu_);
  if (index < 0 || index >= static_cast<int>(items_.size())) return {};
  return items_[index];
}

std::vector<std::string> CComboUI::Items() const {
  qel::MutexLock lock(mu_);
  return items_;
}

void CComboUI::AddItem(std::string text) {
  {
    qel::MutexLock lock(mu_);
    items_.push_back(std::move(text));
  }
  Changed();
}

bool CComboUI::RemoveAt(int index) {
  {
    qel::MutexLock lock(mu_);
    if (index < 0 || index >= static_cast<int>(items_.size())) return false;
    items_.erase(items_.begin() + index);
    // Indices above the removed one shift down by one. With item 2 selected, removing 0 makes the
    // selection 1, removing 2 clears it to -1, and removing 3 leaves it at 2.
    if (selected_ == index) selected_ = -1;
    else if (selected_ > index) --selected_;
  }
  Changed();
  return true;
}

void CComboUI::RemoveAll() {
  {
    qel::MutexLock lock(mu_);
    items_.clear();
    selected_ = -1;
  }
  Changed();
}

// Returns false only for an index outside -1 to count - 1. Choosing the current selection again
// succeeds without a redraw.
bool CComboUI::SelectItem(int index) {
  {
    qel::MutexLock lock(mu_);
    if (index < -1 || index >= static_cast<int>(items_.size())) return false;
    if (selected_ == index) return true;
    selected_ = index;
  }
  Changed();
  return true;
}

int CComboUI::GetCurSel() const {
  qel::MutexLock lock(mu_);
  return selected_;
}

UiPoint CComboUI::GetDropBoxSize() const {
  qel::MutexLock lock(mu_);
  return dropBox_;
}

void CComboUI::SetDropBoxSize(UiPoint size) {
  // No redraw is requested here or in the item colour setters, because DoPaint uses none of these
  // values.
  qel::MutexLock lock(mu_);
  dropBox_ = size;
}

UiColor CComboUI::GetItemSelectedBkColor() const {
  qel::MutexLock lock(mu_);
  return itemSelectedBk_;
}

void CComboUI::SetItemSelectedBkColor(UiColor color) {
  qel::MutexLock lock(mu_);
  itemSelectedBk_ = color;
}

UiColor CComboUI::GetItemHotBkColor() const {
  qel::MutexLock lock(mu_);
  return itemHotBk_;
}

void CComboUI::SetItemHotBkColor(UiColor color) {
  qel::MutexLock lock(mu_);
  itemHotBk_ = color;
}

UiColor CComboUI::GetItemTextColor() const {
  qel::MutexLock lock(mu_);
  return itemText_;
}

// The old index is read before SelectItem overwrites it, since the notification carries both.
// Choosing the current item again, or an index that is no longer valid, notifies nobody.
void CComboUI::UserSelected(int index) {
  int old = GetCurSel();
  if (index == old || !SelectItem(index)) return;
  if (GetManager()) GetManager()->SendNotify(this, kNotifyItemSelect, static_cast<uintptr_t>(index), old);
}

AttributeResult CComboUI::SetAttribute(std::string_view name, std::string_view value) {
  auto color = [&](void (CComboUI::*set)(UiColor)) {
    auto c = ParseColor(value);
    if (!c) return AttributeResult::kBadValue;
    (this->*set)(*c);
    return AttributeResult::kApplied;
  };
  if (name == "dropboxsize") {
    auto p = ParsePair(value);
    if (!p || p->x < 0 || p->y < 0 || p->x > kMaxSkinCoordinate || p->y > kMaxSkinCoordinate)
      return AttributeResult::kBadValue;
    SetDropBoxSize(*p);
  } else if (name == "itemselectedbkcolor") {
    return color(&CComboUI::SetItemSelectedBkColor);
  } else if (name == "itemhotbkcolor") {
    return color(&CComboUI::SetItemHotBkColor);
  } else if (name == "itemtextcolor") {
    auto c = ParseColor(value);
    if (!c) return AttributeResult::kBadValue;
    // This colour has no setter, so the lock is taken here.
    qel::MutexLock lock(mu_);
    itemText_ = *c;
  } else {
    return CButtonUI::SetAttribute(name, value);
  }
  return AttributeResult::kApplied;
}

void CComboUI::Activate() {
  if (GetManager()) GetManager()->OpenPopup(this);
}

void CComboUI::DoPaint(CRenderContext& ctx) {
  UiRect rc = GetPos();
  ButtonState state = StateIn(ctx);
  PaintBackground(ctx, rc);
  std::string image = ImageFor(state);
  if (!image.empty()) ctx.DrawImage(image, rc);
  else ctx.DrawBorder(rc, 0xFFCCCCCC, 1);
  // The two calls lock separately, so another thread may remove items between them. GetItemText
  // checks the range again and returns an empty string, as it does for -1, and then no text is
  // drawn.
  std::string text = GetItemText(GetCurSel());
  if (!text.empty()) {
    CRenderContext::TextStyle style;
    style.font = GetFont();
    style.color = IsEnabled() ? GetTextColor() : GetDisabledTextColor();
    UiRect pad = GetTextPadding();
    ctx.DrawText(UiRect{rc.left + pad.left, rc.top + pad.top, rc.right - pad.right, rc.bottom - pad.bottom}, text,
                 style);
  }
  if (ctx.IsFocused(this)) ctx.DrawFocusRing(rc);
}

}  // namespace qel::ui
