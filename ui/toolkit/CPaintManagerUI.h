// The paint manager: owns the control tree of one window and everything
// around it that does not need a display: lookup by name and by point,
// timers on controls, keyboard focus and its order, mouse and key routing,
// notifications to the window, the window's skin attributes, fonts and
// images, the UI-thread queue, and painting into a cairo context (a GTK
// canvas or an image surface for PNG pictures).
//
// Threads: construct, destroy and call the input, focus, timer and paint
// operations on the UI thread (the thread whose GLib main context the
// manager serves). FindControl, GetClientSize, SetClientSize, SendNotify,
// SetTimer, KillTimer (both posted), ControlChanged and Queue may be called from any
// thread; what must reach the UI goes through Queue().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ui/toolkit/CFontTable.h"
#include "ui/toolkit/CImageStore.h"
#include "ui/toolkit/CUiQueue.h"
#include "ui/toolkit/TNotifyUI.h"
#include "ui/toolkit/UiTypes.h"
#include "ui/toolkit/WindowAttributes.h"
#include "platform/base/Mutex.h"

typedef struct _cairo cairo_t;
typedef struct _GSource GSource;

namespace qel::ui {

class CControlUI;
class CComboUI;

enum FindFlags : unsigned {
  kFindVisible = 1,  // skip hidden controls (and their subtrees)
  kFindEnabled = 2,  // skip disabled controls (and their subtrees)
  // Skip controls that ignore the mouse (mouse="false"); such a container
  // still answers where none of its children does (it is the background).
  kFindMouse = 4,
  kFindForClick = kFindVisible | kFindEnabled | kFindMouse,
};

enum class UiKey { kTab, kEnter, kSpace, kEscape, kOther };

class CPaintManagerUI {
 public:
  // `context`: the UI thread's main context; nullptr = the calling thread's
  // default context (g_main_context_ref_thread_default).
  explicit CPaintManagerUI(GMainContext* context = nullptr);
  ~CPaintManagerUI();
  CPaintManagerUI(const CPaintManagerUI&) = delete;
  CPaintManagerUI& operator=(const CPaintManagerUI&) = delete;

  // --- skin ---
  WindowAttributes& Window() { return window_; }
  const WindowAttributes& Window() const { return window_; }
  CFontTable& Fonts() { return fonts_; }
  const CFontTable& Fonts() const { return fonts_; }
  CImageStore& Images() { return images_; }
  // Takes the built tree; indexes names (the first control of a name wins).
  void AttachRoot(std::unique_ptr<CControlUI> root);
  CControlUI* GetRoot() const { return root_.get(); }

  // --- lookup ---
  CControlUI* FindControl(std::string_view name) const;
  CControlUI* FindControlAt(UiPoint point, unsigned flags = kFindForClick) const;
  template <typename T>
  T* Find(std::string_view name) const { return dynamic_cast<T*>(FindControl(name)); }

  // --- geometry ---
  UiPoint GetClientSize() const;
  // Any thread: stores the size and posts the resize to the window.
  void SetClientSize(UiPoint size);
  UiRect GetCaptionRect() const { return window_.caption; }
  // Inside the caption strip (an empty strip holds no point).
  bool InCaption(UiPoint point) const;

  // --- notifications ---
  void AddNotifier(INotifyUI* notifier);
  void RemoveNotifier(INotifyUI* notifier);
  // Delivers at once on the UI thread; posted from other threads.
  void SendNotify(CControlUI* sender, const char* type, uintptr_t wParam = 0, intptr_t lParam = 0);

  // --- timers: a repeating "timer" notification with wParam = id ---
  bool SetTimer(CControlUI* control, uint32_t id, uint32_t elapseMs);
  bool KillTimer(CControlUI* control, uint32_t id);
  bool HasTimer(CControlUI* control, uint32_t id) const;

  // --- focus (UI thread) ---
  CControlUI* GetFocus() const { return focus_; }
  void SetFocus(CControlUI* control);
  // Enabled, shown, focusable controls in tree order.
  std::vector<CControlUI*> FocusOrder() const;
  // Tab (forward) and Shift+Tab (backward), wrapping around.
  bool MoveFocus(bool backward);
  // The focus ring is drawn once the keyboard moved the focus.
  bool IsFocusVisible() const { return focusVisible_; }

  // --- input (UI thread); true when the event was used ---
  void OnMouseMove(UiPoint point);
  void OnMouseLeave();
  bool OnButtonDown(UiPoint point);
  bool OnButtonUp(UiPoint point);
  bool OnKey(UiKey key, bool shift);
  CControlUI* GetHot() const { return hot_; }
  CControlUI* GetPushed() const { return pushed_; }

  // --- threads ---
  std::shared_ptr<CUiQueue> Queue() const { return queue_; }
  // Any thread: a control's property changed; posts the native update and
  // one redraw to the UI thread.
  void ControlChanged(CControlUI* control);

  // --- hooks the window installs (UI thread) ---
  void SetChangeHandler(std::function<void(CControlUI*)> handler) { changeHandler_ = std::move(handler); }
  void SetRedrawHandler(std::function<void()> handler) { redrawHandler_ = std::move(handler); }
  void SetResizeHandler(std::function<void(UiPoint)> handler) { resizeHandler_ = std::move(handler); }
  void SetPopupHandler(std::function<void(CComboUI*)> handler) { popupHandler_ = std::move(handler); }
  void OpenPopup(CComboUI* combo);
  // Counts redraws that ran (tests watch posted redraws with it).
  uint64_t RedrawCount() const { return redraws_.load(); }

  // --- painting (UI thread) ---
  // Paints the visible tree into `cr` (logical pixels; the surface carries
  // the scale). `nativeFields`: text fields are GTK widgets and not painted.
  void Paint(cairo_t* cr, bool nativeFields) const;
  // The whole client area at `scale` into a PNG file; false on failure.
  bool RenderToPng(const std::string& path, double scale = 1.0) const;

 private:
  struct Timer {
    CPaintManagerUI* manager;
    CControlUI* control;
    uint32_t id;
  };
  static int OnTimerSource(void* data);
  void Index(CControlUI* control);
  void PaintTree(CControlUI* control, class CRenderContext& ctx) const;
  void CollectFocus(CControlUI* control, std::vector<CControlUI*>* out) const;
  void Redraw();
  void Forget(CControlUI* control);  // hot/pushed/focus no longer valid

  GMainContext* context_;
  std::shared_ptr<CUiQueue> queue_;
  WindowAttributes window_;
  CFontTable fonts_;
  CImageStore images_;
  std::unique_ptr<CControlUI> root_;
  std::unordered_map<std::string, CControlUI*> names_;  // fixed after AttachRoot

  mutable qel::Mutex sizeMu_;
  UiPoint clientSize_ GUARDED_BY(sizeMu_);

  std::vector<INotifyUI*> notifiers_;                       // UI thread
  std::map<std::pair<CControlUI*, uint32_t>, GSource*> timers_;  // UI thread
  CControlUI* focus_ = nullptr;
  CControlUI* hot_ = nullptr;
  CControlUI* pushed_ = nullptr;
  bool focusVisible_ = false;

  std::function<void(CControlUI*)> changeHandler_;
  std::function<void()> redrawHandler_;
  std::function<void(UiPoint)> resizeHandler_;
  std::function<void(CComboUI*)> popupHandler_;
  std::atomic<bool> redrawPending_{false};
  std::atomic<uint64_t> redraws_{0};
};

}  // namespace qel::ui
