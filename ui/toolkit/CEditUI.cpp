#include "ui/toolkit/CEditUI.h"

#include "ui/toolkit/CPaintManagerUI.h"
#include "ui/toolkit/CRenderContext.h"
#include "ui/toolkit/TNotifyUI.h"
#include "platform/base/Mutex.h"

namespace qel::ui {

CEditUI::CEditUI() { SetTextPadding(UiRect{4, 0, 4, 0}); }

bool CEditUI::IsReadOnly() const {
  qel::MutexLock lock(mu_);
  return readOnly_;
}

void CEditUI::SetReadOnly(bool readOnly) {
  {
    qel::MutexLock lock(mu_);
    if (readOnly_ == readOnly) return;
    readOnly_ = readOnly;
  }
  Changed();
}

std::string CEditUI::GetPromptText() const {
  qel::MutexLock lock(mu_);
  return prompt_;
}

void CEditUI::SetPromptText(std::string text) {
  {
    qel::MutexLock lock(mu_);
    if (prompt_ == text) return;
    prompt_ = std::move(text);
  }
  Changed();
}

UiColor CEditUI::GetPromptColor() const {
  qel::MutexLock lock(mu_);
  return promptColor_;
}

void CEditUI::UserEdited(std::string text) {
  // Text equal to the stored value ends here, so a native field reporting back what the program
  // has just set raises no notification.
  if (GetText() == text) return;
  // Stored before the notification is sent, so that a handler calling GetText sees the new text.
  SetText(std::move(text));
  if (GetManager()) GetManager()->SendNotify(this, kNotifyTextChanged);
}

AttributeResult CEditUI::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "readonly") {
    auto b = ParseBool(value);
    if (!b) return AttributeResult::kBadValue;
    SetReadOnly(*b);
  } else if (name == "prompttext") {
    SetPromptText(std::string(value));
  } else if (name == "promptcolor") {
    auto c = ParseColor(value);
    if (!c) return AttributeResult::kBadValue;
    // The prompt colour is written directly, so the lock is taken here, after parsing.
    qel::MutexLock lock(mu_);
    promptColor_ = *c;
  } else {
    return CControlUI::SetAttribute(name, value);
  }
  return AttributeResult::kApplied;
}

void CEditUI::DoPaint(CRenderContext& ctx) {
  UiRect rc = GetPos();
  PaintBackground(ctx, rc);
  // The native field paints itself on a display; the canvas only draws it
  // where there is none (headless pictures).
  if (ctx.HasNativeFields()) return;
  // PaintBackground has already drawn a border if the skin gave a colour; this grey line is only
  // for fields without one.
  if (!GetBorderColor()) ctx.DrawBorder(rc, 0xFFCCCCCC, 1);
  CRenderContext::TextStyle style;
  style.font = GetFont();
  style.align = GetAlign();
  style.multiline = IsMultiLine();
  UiRect pad = GetTextPadding();
  UiRect inner{rc.left + pad.left, rc.top + pad.top, rc.right - pad.right, rc.bottom - pad.bottom};
  std::string text = GetText();
  // An empty field shows the prompt in its own colour, whether or not the field is enabled. If the
  // prompt is empty too, no text is drawn.
  if (text.empty()) {
    text = GetPromptText();
    style.color = GetPromptColor();
  } else {
    style.color = IsEnabled() ? GetTextColor() : GetDisabledTextColor();
  }
  if (!text.empty()) ctx.DrawText(inner, text, style);
  if (ctx.IsFocused(this)) ctx.DrawFocusRing(rc);
}

}  // namespace qel::ui
