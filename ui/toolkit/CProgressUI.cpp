/*
 * Keeps the range, value and fore look of a horizontal bar under mu_ and paints the filled part
 * from them. Setters change the fields under the lock and call Changed() after releasing it;
 * SetAttribute parses skin text and goes through the same setters. DoPaint draws from a copy taken
 * under the lock, so one paint never mixes two states.
 */
#include "ui/toolkit/CProgressUI.h"

#include <algorithm>

#include "ui/toolkit/CRenderContext.h"
#include "platform/base/Mutex.h"

namespace qel::ui {

int CProgressUI::GetValue() const {
  qel::MutexLock lock(mu_);
  return value_;
}

void CProgressUI::SetValue(int value) {
  {
    qel::MutexLock lock(mu_);
    value = std::clamp(value, min_, max_);
    // An unchanged value, after clamping, ends here without a Changed() call.
    if (value_ == value) return;
    value_ = value;
  }
  Changed();
}

int CProgressUI::GetMinValue() const {
  qel::MutexLock lock(mu_);
  return min_;
}

int CProgressUI::GetMaxValue() const {
  qel::MutexLock lock(mu_);
  return max_;
}

void CProgressUI::SetRange(int min, int max) {
  {
    qel::MutexLock lock(mu_);
    if (max < min) std::swap(min, max);
    min_ = min;
    max_ = max;
    // The old value may lie outside the new range: 80 becomes 50 when the range shrinks to 0..50.
    value_ = std::clamp(value_, min_, max_);
  }
  Changed();
}

void CProgressUI::SetForeImage(std::string name) {
  {
    qel::MutexLock lock(mu_);
    foreImage_ = std::move(name);
  }
  Changed();
}

void CProgressUI::SetForeColor(UiColor color) {
  {
    qel::MutexLock lock(mu_);
    foreColor_ = color;
  }
  Changed();
}

AttributeResult CProgressUI::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "min" || name == "max" || name == "value") {
    auto v = ParseBoundedInt(value, -1000000, 1000000);
    if (!v) return AttributeResult::kBadValue;
    // A value is clamped to the range in force now, so it belongs after min and max. A limit that
    // passes the other drags it along: min 150 over max 100 gives 150..150.
    if (name == "value") SetValue(*v);
    else if (name == "min") SetRange(*v, std::max(*v, GetMaxValue()));
    else SetRange(std::min(*v, GetMinValue()), *v);
  } else if (name == "foreimage") {
    SetForeImage(std::string(value));
  } else if (name == "forecolor") {
    auto c = ParseColor(value);
    if (!c) return AttributeResult::kBadValue;
    SetForeColor(*c);
  } else {
    return CControlUI::SetAttribute(name, value);
  }
  return AttributeResult::kApplied;
}

void CProgressUI::DoPaint(CRenderContext& ctx) {
  UiRect rc = GetPos();
  PaintBackground(ctx, rc);
  int min, max, value;
  std::string image;
  UiColor color;
  {
    qel::MutexLock lock(mu_);
    min = min_;
    max = max_;
    value = value_;
    image = foreImage_;
    color = foreColor_;
  }
  if (max <= min) return;
  // Value 25 of 0..100 on 200 pixels gives 50. The product needs long long: 3000 pixels times
  // 1000000 does not fit an int.
  int width = static_cast<int>(static_cast<long long>(rc.Width()) * (value - min) / (max - min));
  if (width <= 0) return;
  UiRect fore{rc.left, rc.top, rc.left + width, rc.bottom};
  // The fore image is stretched over the whole bar and clipped to the value,
  // so its ends look the same at every value.
  if (image.empty() || !ctx.DrawImageClipped(image, rc, fore)) ctx.FillRect(fore, color);
}

}  // namespace qel::ui
