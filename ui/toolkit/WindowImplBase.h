// The base of a skinned window on GTK: a borderless GtkWindow whose client
// area is one canvas painted by the paint manager, with real GTK widgets for
// the text fields over it. The derived window answers the hooks below; the
// base turns GTK's events into the toolkit's input, notifications and
// messages.
//
// The window is drawn with an RGBA visual where a compositor runs (round
// corners and the skin's drop shadow around the client area); without one it
// is a plain rectangle of the client size.
//
// Threads: create, show and destroy on the UI thread (GTK's main context).
// PostMessage and the control properties may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/toolkit/CDialogBuilder.h"
#include "ui/toolkit/CPaintManagerUI.h"
#include "ui/toolkit/TNotifyUI.h"
#include "ui/toolkit/WinDefs.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace qel::ui {

class CComboUI;
class CNativeFields;

class WindowImplBase : public INotifyUI, public IDialogBuilderCallback {
 public:
  WindowImplBase();
  ~WindowImplBase() override;
  WindowImplBase(const WindowImplBase&) = delete;
  WindowImplBase& operator=(const WindowImplBase&) = delete;

  // Zipped-resource mode: the skin archive's bytes for every window of the
  // process (kept; an empty or unreadable archive leaves windows without a
  // skin). UI thread, before Create.
  static void SetResourceZip(std::string bytes);

  // Builds the skin and the (hidden) GTK window; false when the window
  // cannot be made. A window without a usable skin is still made.
  bool Create(GtkWindow* parent, const std::string& title);
  void ShowWindow(bool show = true);
  // Destroys the window (OnFinalMessage follows); pending messages are dropped.
  void Close();
  GtkWindow* GetHWND() const { return window_; }
  CPaintManagerUI& PaintManager() { return *manager_; }
  // The client area becomes w x h (the shadow margin is added around it).
  void ResizeClient(int w, int h);
  // Centres the window on the primary screen (CenterWindowOnScreen).
  bool CenterWindow();
  // Any thread: a private message for HandleCustomMessage, in order.
  bool PostMessage(uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0);
  // The native widget over a text field (tests type into it), or nullptr.
  GtkWidget* NativeField(const CControlUI* control) const;
  GtkWidget* Canvas() const { return canvas_; }
  // UI thread: `sync` runs after each control change and before the window
  // changes size, so native widgets over the canvas follow their controls
  // first (a hidden one below a smaller height stops asking for room), as
  // the text fields do.
  void AddWidgetSync(std::function<void()> sync) { widgetSyncs_.push_back(std::move(sync)); }
  // Whether the window got the RGBA visual (a compositor runs).
  bool IsComposited() const { return composited_; }

 protected:
  virtual std::string GetWindowClassName() const = 0;
  virtual std::string GetSkinFile() = 0;
  virtual std::string GetSkinFolder() = 0;
  virtual std::string GetZIPFileName() const { return {}; }
  // Controls for tags outside the toolkit; nullptr for unknown tags.
  std::unique_ptr<CControlUI> CreateControl(std::string_view) override { return nullptr; }
  // Runs once after the skin is built and the window made.
  virtual void InitWindow() {}
  // Every notification; the base sends "click" on to OnClick.
  void Notify(TNotifyUI& msg) override;
  virtual void OnClick(TNotifyUI&) {}
  // Private messages posted to the window.
  virtual void HandleCustomMessage(uint32_t, uintptr_t, intptr_t, bool& bHandled) { bHandled = false; }
  // SC_CLOSE when the window manager or Alt+F4 asks the window to close;
  // unhandled, the base closes the window.
  virtual void OnSysCommand(uint32_t command, bool& bHandled) { bHandled = false; (void)command; }
  // HTCAPTION starts a window move; default: the skin's caption strip.
  virtual int OnNcHitTest(UiPoint point);
  // Key-down filter before the toolkit's own keys; true swallows the key.
  virtual bool ResponseDefaultKeyEvent(UiKey key) { (void)key; return false; }
  // After the window was destroyed: the last call the object gets.
  virtual void OnFinalMessage() {}

 private:
  static int OnDraw(GtkWidget*, void* cr, void* self);
  static int OnWindowDraw(GtkWidget*, void* cr, void* self);
  static int OnButtonPress(GtkWidget*, void* event, void* self);
  static int OnButtonRelease(GtkWidget*, void* event, void* self);
  static int OnMotion(GtkWidget*, void* event, void* self);
  static int OnLeave(GtkWidget*, void* event, void* self);
  static int OnKeyPress(GtkWidget*, void* event, void* self);
  static int OnDelete(GtkWidget*, void* event, void* self);
  static void OnDestroy(GtkWidget*, void* self);
  static int OnQueryTooltip(GtkWidget*, int x, int y, int keyboard, void* tooltip, void* self);
  void SystemClose();
  void AfterFocusMove();
  void OpenList(CComboUI* combo);
  void UpdateAccessibleName();
  int Margin() const;

  std::unique_ptr<CPaintManagerUI> manager_;
  std::unique_ptr<CNativeFields> fields_;
  std::vector<std::function<void()>> widgetSyncs_;
  GtkWindow* window_ = nullptr;
  GtkWidget* fixed_ = nullptr;
  GtkWidget* canvas_ = nullptr;
  bool composited_ = false;
  bool destroyed_ = false;
};

}  // namespace qel::ui
