/*
 * Holds a window's control tree and connects it with input, painting, timers and the program's
 * handlers. Mouse and key calls find a control by position or focus, update hot_, pushed_ and
 * focus_, and may activate it; SendNotify carries events to the registered notifiers. Painting
 * goes parent first and then through the children in order, while hit testing goes the opposite
 * way, so what is painted last is hit first. Work for the UI thread passes through queue_, and
 * clientSize_ has its own lock. The name index and the three state pointers point into root_
 * without owning anything.
 */
#include "ui/toolkit/CPaintManagerUI.h"

#include <cairo.h>
#include <glib.h>

#include <algorithm>
#include <cmath>

#include "app/log/CSimpleLog.h"
#include "ui/toolkit/CComboUI.h"
#include "ui/toolkit/CControlUI.h"
#include "ui/toolkit/CRenderContext.h"
#include "platform/base/Mutex.h"

namespace qel::ui {

// Both branches yield a counted reference to the context, which the destructor gives back.
CPaintManagerUI::CPaintManagerUI(GMainContext* context)
    : context_(context ? g_main_context_ref(context) : g_main_context_ref_thread_default()),
      queue_(CUiQueue::Create(context_)) {}

CPaintManagerUI::~CPaintManagerUI() {
  // Posted tasks and timers hold `this` and raw control pointers, hence the queue is closed and
  // the timers are destroyed before the tree goes.
  queue_->Close();
  for (auto& [key, source] : timers_) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  timers_.clear();
  root_.reset();
  g_main_context_unref(context_);
}

void CPaintManagerUI::AttachRoot(std::unique_ptr<CControlUI> root) {
  // These point into the old tree, which the assignment to root_ destroys, so they are cleared
  // first.
  names_.clear();
  focus_ = hot_ = pushed_ = nullptr;
  root_ = std::move(root);
  if (!root_) return;
  root_->SetManager(this);
  Index(root_.get());
  // The skin's window size serves as client size only while none has been set. It is written
  // directly, so no resize is posted.
  if (window_.size.x > 0 && window_.size.y > 0 && GetClientSize().x == 0) {
    qel::MutexLock lock(sizeMu_);
    clientSize_ = window_.size;
  }
}

void CPaintManagerUI::Index(CControlUI* control) {
  // emplace keeps the first entry: of two controls with the same name, the one met first, parents
  // before children, is found.
  if (!control->GetName().empty()) names_.emplace(control->GetName(), control);
  for (auto& c : control->Children()) Index(c.get());
}

CControlUI* CPaintManagerUI::FindControl(std::string_view name) const {
  auto it = names_.find(std::string(name));
  return it == names_.end() ? nullptr : it->second;
}

namespace {

// A hidden or disabled control takes its whole subtree out of the search when the flags ask for
// that. Children are tried before the control's own rectangle, so a child reaching beyond its
// parent is still found.
CControlUI* FindAt(CControlUI* c, UiPoint p, unsigned flags) {
  if ((flags & kFindVisible) && !c->IsVisible()) return nullptr;
  if ((flags & kFindEnabled) && !c->IsEnabled()) return nullptr;
  const auto& kids = c->Children();
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
    if (CControlUI* hit = FindAt(it->get(), p, flags)) return hit;
  }
  if (!c->GetPos().Contains(p)) return nullptr;
  // A control that ignores the mouse lets the point through to whatever lies beneath; a container
  // is returned all the same.
  if ((flags & kFindMouse) && !c->IsMouseEnabled() && !c->IsContainer()) return nullptr;
  return c;
}

}  // namespace

CControlUI* CPaintManagerUI::FindControlAt(UiPoint point, unsigned flags) const {
  return root_ ? FindAt(root_.get(), point, flags) : nullptr;
}

UiPoint CPaintManagerUI::GetClientSize() const {
  qel::MutexLock lock(sizeMu_);
  return clientSize_;
}

void CPaintManagerUI::SetClientSize(UiPoint size) {
  {
    qel::MutexLock lock(sizeMu_);
    if (clientSize_.x == size.x && clientSize_.y == size.y) return;
    clientSize_ = size;
  }
  // The handler and the repaint run as a task without sizeMu_ held, since painting takes that lock
  // again in GetClientSize.
  queue_->Post([this, size] {
    if (resizeHandler_) resizeHandler_(size);
    Redraw();
  });
}

bool CPaintManagerUI::InCaption(UiPoint point) const {
  const UiRect& c = window_.caption;
  // A caption without height means there is none. In a window 400 wide, {0, 0, 0, 30} becomes {0,
  // 0, 400, 30}.
  if (c.bottom <= c.top) return false;
  // A right edge of 0 reaches the window's right edge.
  UiRect r{c.left, c.top, c.right > 0 ? c.right : GetClientSize().x, c.bottom};
  return r.Contains(point);
}

void CPaintManagerUI::AddNotifier(INotifyUI* notifier) {
  if (std::find(notifiers_.begin(), notifiers_.end(), notifier) == notifiers_.end()) notifiers_.push_back(notifier);
}

void CPaintManagerUI::RemoveNotifier(INotifyUI* notifier) {
  notifiers_.erase(std::remove(notifiers_.begin(), notifiers_.end(), notifier), notifiers_.end());
}

void CPaintManagerUI::SendNotify(CControlUI* sender, const char* type, uintptr_t wParam, intptr_t lParam) {
  // The type is copied because the caller's string may be gone when the task runs. The sender is
  // passed as a bare pointer, so that control must still exist by then.
  if (!queue_->IsUiThread()) {
    std::string t = type;
    queue_->Post([this, sender, t, wParam, lParam] { SendNotify(sender, t.c_str(), wParam, lParam); });
    return;
  }
  TNotifyUI msg{type, sender, wParam, lParam};
  // A notifier may remove itself (or others) while handling.
  std::vector<INotifyUI*> targets = notifiers_;
  // Looping over the copy stays valid while the list changes. The second lookup skips a notifier
  // removed by an earlier one, and one added meanwhile gets its first message next time.
  for (INotifyUI* n : targets) {
    if (std::find(notifiers_.begin(), notifiers_.end(), n) != notifiers_.end()) n->Notify(msg);
  }
}

int CPaintManagerUI::OnTimerSource(void* data) {
  auto* t = static_cast<Timer*>(data);
  t->manager->SendNotify(t->control, kNotifyTimer, t->id);
  // The timer repeats until KillTimer or the destructor ends it.
  return G_SOURCE_CONTINUE;
}

bool CPaintManagerUI::SetTimer(CControlUI* control, uint32_t id, uint32_t elapseMs) {
  if (!control) return false;
  // From another thread the result only tells about the posting, not about the timer itself.
  if (!queue_->IsUiThread()) {
    return queue_->Post([this, control, id, elapseMs] { SetTimer(control, id, elapseMs); });
  }
  // Setting a running timer again restarts it with the new interval; without this, the old source
  // would keep firing with no entry in timers_.
  KillTimer(control, id);
  GSource* source = g_timeout_source_new(elapseMs);
  // The source owns the Timer and deletes it through the notify function once it is destroyed. Our
  // own reference to the source goes into timers_.
  g_source_set_callback(source, &CPaintManagerUI::OnTimerSource, new Timer{this, control, id},
                        [](gpointer p) { delete static_cast<Timer*>(p); });
  g_source_attach(source, context_);
  timers_[{control, id}] = source;
  return true;
}

bool CPaintManagerUI::KillTimer(CControlUI* control, uint32_t id) {
  if (!queue_->IsUiThread()) {
    return queue_->Post([this, control, id] { KillTimer(control, id); });
  }
  auto it = timers_.find({control, id});
  if (it == timers_.end()) return false;
  g_source_destroy(it->second);
  g_source_unref(it->second);
  timers_.erase(it);
  return true;
}

bool CPaintManagerUI::HasTimer(CControlUI* control, uint32_t id) const {
  return timers_.count({control, id}) != 0;
}

void CPaintManagerUI::CollectFocus(CControlUI* c, std::vector<CControlUI*>* out) const {
  // A hidden or disabled parent removes its whole subtree from the order; an empty rectangle
  // further down removes only the control itself.
  if (!c->IsVisible() || !c->IsEnabled()) return;
  if (c->IsFocusable() && !c->GetPos().Empty()) out->push_back(c);
  for (auto& child : c->Children()) CollectFocus(child.get(), out);
}

std::vector<CControlUI*> CPaintManagerUI::FocusOrder() const {
  std::vector<CControlUI*> out;
  if (root_) CollectFocus(root_.get(), &out);
  return out;
}

void CPaintManagerUI::SetFocus(CControlUI* control) {
  // Also stops the echo when a native field reports a focus that is already set here.
  if (control == focus_) return;
  focus_ = control;
  if (control) SendNotify(control, kNotifySetFocus);
  Redraw();
}

bool CPaintManagerUI::MoveFocus(bool backward) {
  std::vector<CControlUI*> order = FocusOrder();
  if (order.empty()) return false;
  auto it = std::find(order.begin(), order.end(), focus_);
  size_t n = order.size();
  size_t next;
  if (it == order.end()) {
    next = backward ? n - 1 : 0;
  } else {
    size_t i = static_cast<size_t>(it - order.begin());
    // Wraps at both ends: with n = 4, going back from 0 gives (0 + 4 - 1) % 4 = 3. Adding n first
    // keeps the unsigned value from running below zero.
    next = backward ? (i + n - 1) % n : (i + 1) % n;
  }
  // Keyboard movement sets this and a mouse press clears it, both before SetFocus, whose repaint
  // needs the new value.
  focusVisible_ = true;
  SetFocus(order[next]);
  return true;
}

void CPaintManagerUI::OnMouseMove(UiPoint point) {
  CControlUI* hit = FindControlAt(point, kFindForClick);
  if (hit && !hit->IsClickable()) hit = nullptr;
  if (hit != hot_) {
    hot_ = hit;
    Redraw();
  }
}

void CPaintManagerUI::OnMouseLeave() {
  if (hot_) {
    hot_ = nullptr;
    Redraw();
  }
}

bool CPaintManagerUI::OnButtonDown(UiPoint point) {
  CControlUI* hit = FindControlAt(point, kFindForClick);
  if (!hit) return false;
  if (hit->IsFocusable()) {
    focusVisible_ = false;
    SetFocus(hit);
  }
  // A control that takes the focus but no clicks still uses up the press, without becoming
  // pushed_.
  if (!hit->IsClickable()) return hit->IsFocusable();
  pushed_ = hit;
  Redraw();
  return true;
}

bool CPaintManagerUI::OnButtonUp(UiPoint point) {
  CControlUI* pushed = pushed_;
  if (!pushed) return false;
  // Cleared and repainted before Activate, so the program's reaction finds the press already over.
  pushed_ = nullptr;
  Redraw();
  // The press counts when released over the same, still enabled control.
  if (FindControlAt(point, kFindForClick) == pushed) pushed->Activate();
  return true;
}

bool CPaintManagerUI::OnKey(UiKey key, bool shift) {
  switch (key) {
    case UiKey::kTab:
      return MoveFocus(shift);
    case UiKey::kEnter:
    case UiKey::kSpace:
      // State is checked again here because Forget runs from a posted task and may not yet have
      // taken the focus from a control just hidden or disabled.
      if (focus_ && focus_->IsClickable() && focus_->IsEnabled() && focus_->IsShownInTree()) {
        focus_->Activate();
        return true;
      }
      return false;
    default:
      return false;
  }
}

void CPaintManagerUI::ControlChanged(CControlUI* control) {
  queue_->Post([this, control] {
    if (changeHandler_) changeHandler_(control);
    // A control that became hidden or disabled loses hot, pushed and focus.
    if (!control->IsShownInTree() || !control->IsEnabled()) Forget(control);
  });
  // exchange returns the old value, so ten changes in a row post ten change tasks but a single
  // repaint.
  if (!redrawPending_.exchange(true)) {
    queue_->Post([this] {
      // Reset before painting, so a change made during the repaint posts another one.
      redrawPending_ = false;
      Redraw();
    });
  }
}

void CPaintManagerUI::Forget(CControlUI* control) {
  // Walks up the parents, so hiding a container also clears the state of a control deep inside it.
  auto inside = [control](CControlUI* c) {
    for (; c; c = c->GetParent()) {
      if (c == control) return true;
    }
    return false;
  };
  if (inside(hot_)) hot_ = nullptr;
  if (inside(pushed_)) pushed_ = nullptr;
  if (inside(focus_)) focus_ = nullptr;
}

void CPaintManagerUI::OpenPopup(CComboUI* combo) {
  if (popupHandler_) popupHandler_(combo);
}

void CPaintManagerUI::Redraw() {
  ++redraws_;
  if (redrawHandler_) redrawHandler_();
}

void CPaintManagerUI::PaintTree(CControlUI* c, CRenderContext& ctx) const {
  if (!c->IsVisible()) return;
  c->DoPaint(ctx);
  for (auto& child : c->Children()) PaintTree(child.get(), ctx);
}

void CPaintManagerUI::Paint(cairo_t* cr, bool nativeFields) const {
  CRenderContext ctx(cr, *this, nativeFields);
  UiPoint size = GetClientSize();
  // Save and restore confine the rounded clip to this call.
  cairo_save(cr);
  ctx.ClipRoundRect(UiRect{0, 0, size.x, size.y}, window_.roundCorner);
  if (root_) PaintTree(root_.get(), ctx);
  cairo_restore(cr);
}

bool CPaintManagerUI::RenderToPng(const std::string& path, double scale) const {
  UiPoint size = GetClientSize();
  if (size.x <= 0 || size.y <= 0 || scale <= 0 || scale > 4) return false;
  // At scale 1.5 a 400 x 300 client area gives a 600 x 450 picture; the device scale lets painting
  // go on in client pixels.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(std::lround(size.x * scale)),
                                                        static_cast<int>(std::lround(size.y * scale)));
  cairo_surface_set_device_scale(surface, scale, scale);
  cairo_t* cr = cairo_create(surface);
  // No GTK widgets lie over a picture, so the fields are painted by the toolkit.
  Paint(cr, false);
  cairo_destroy(cr);
  bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  if (!ok) QLOG_WARN("skin: the picture could not be written to [%s].", path.c_str());
  return ok;
}

}  // namespace qel::ui

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig and Pango keep their caches until the process ends; the leak
// checker is told so, for every program that draws with the toolkit.
extern "C" const char* __lsan_default_suppressions() {
  // One pattern per line; a leak is ignored when a frame of its allocation stack matches.
  return "leak:libfontconfig.so\nleak:libpangoft2-1.0.so\nleak:libpango-1.0.so\nleak:libharfbuzz.so\n"
         "leak:libjavascriptcoregtk-4.1.so\nleak:libwebkit2gtk-4.1.so\n";  // the embedded browser (ui/browser)
}
#endif
