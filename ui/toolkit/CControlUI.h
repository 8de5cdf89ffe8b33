// The base of every control: a node of the retained control tree that owns
// its children, its rectangle, visibility, enabling and text, and paints
// itself.
//
// Threads: the tree's shape (children, names, manager) is fixed once the
// skin is built and changes only on the UI thread. Properties (text,
// visibility, enabling, position, images, check state, ...) may be set from
// any thread: a setter stores the value at once under the control's lock, so
// a later read on any thread sees it, and then asks the manager to post the
// redraw and the native widget update to the UI thread. Painting, hit
// testing, focus and notifications run on the UI thread only.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ui/toolkit/UiTypes.h"
#include "platform/base/Mutex.h"

namespace qel::ui {

class CPaintManagerUI;
class CRenderContext;

enum class TextAlign { kLeft, kCenter, kRight };

// What SetAttribute made of one skin attribute.
enum class AttributeResult { kApplied, kUnknown, kBadValue };

class CControlUI {
 public:
  CControlUI();
  virtual ~CControlUI();
  CControlUI(const CControlUI&) = delete;
  CControlUI& operator=(const CControlUI&) = delete;

  // The kind as the skin names it: "Control", "Label", "Button", ...
  virtual std::string_view GetClass() const { return "Control"; }

  // --- tree (UI thread, while building) ---
  void Add(std::unique_ptr<CControlUI> child);
  const std::vector<std::unique_ptr<CControlUI>>& Children() const { return children_; }
  CControlUI* GetParent() const { return parent_; }
  CPaintManagerUI* GetManager() const { return manager_; }
  // Attaches this control and its subtree to `manager` (done by the manager).
  void SetManager(CPaintManagerUI* manager);
  const std::string& GetName() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }  // before attaching

  // --- properties, any thread ---
  std::string GetText() const;
  virtual void SetText(std::string text);
  std::string GetToolTip() const;
  void SetToolTip(std::string text);
  bool IsVisible() const;             // this control's own flag
  void SetVisible(bool visible);
  bool IsEnabled() const;
  void SetEnabled(bool enabled);
  bool IsMouseEnabled() const;        // false: transparent to the pointer (skin mouse="false")
  void SetMouseEnabled(bool enabled);
  // Rectangle in window pixels. A control without a position of its own
  // fills its parent (the root fills the client area).
  UiRect GetPos() const;
  bool HasPos() const;
  void SetPos(UiRect rect);

  UiColor GetBkColor() const;
  void SetBkColor(UiColor color);
  UiColor GetBorderColor() const;
  void SetBorderColor(UiColor color);
  int GetBorderSize() const;
  void SetBorderSize(int size);
  std::string GetBkImage() const;
  void SetBkImage(std::string name);
  int GetFont() const;                // font id, -1 = the default font
  void SetFont(int id);
  UiColor GetTextColor() const;
  void SetTextColor(UiColor color);
  UiColor GetDisabledTextColor() const;
  void SetDisabledTextColor(UiColor color);
  TextAlign GetAlign() const;
  void SetAlign(TextAlign align);
  bool IsShowHtml() const;            // the text carries {f}{c}{u}{l} markup
  void SetShowHtml(bool on);
  UiRect GetTextPadding() const;
  void SetTextPadding(UiRect padding);

  // One skin attribute; subclasses add theirs and fall back to this one.
  virtual AttributeResult SetAttribute(std::string_view name, std::string_view value);

  // --- UI thread ---
  // Visible here and in every ancestor.
  bool IsShownInTree() const;
  // Takes the keyboard focus and takes part in Tab order.
  virtual bool IsFocusable() const { return false; }
  // Answers clicks: pressed and hot states, and a "click" or other action.
  virtual bool IsClickable() const { return false; }
  virtual bool IsContainer() const { return !children_.empty(); }
  // The user pressed the control (mouse release inside it, Enter, Space).
  virtual void Activate() {}
  // Draws the control (not its children) into `ctx`.
  virtual void DoPaint(CRenderContext& ctx);

 protected:
  // After a property changed: redraw and native update, posted.
  void Changed();
  // Paints background colour, background image and border.
  void PaintBackground(CRenderContext& ctx, const UiRect& rc);
  void PaintText(CRenderContext& ctx, const UiRect& rc, UiColor color);

  mutable qel::Mutex mu_;  // guards every property below and those of subclasses

 private:
  std::string name_;
  CControlUI* parent_ = nullptr;
  CPaintManagerUI* manager_ = nullptr;
  std::vector<std::unique_ptr<CControlUI>> children_;

  std::string text_;
  std::string toolTip_;
  bool visible_ = true;
  bool enabled_ = true;
  bool mouse_ = true;
  bool hasPos_ = false;
  UiRect pos_;
  UiColor bkColor_ = 0;
  UiColor borderColor_ = 0;
  int borderSize_ = 0;
  std::string bkImage_;
  int font_ = -1;
  UiColor textColor_ = 0xFF000000;
  UiColor disabledTextColor_ = 0xFFA7A6AA;
  TextAlign align_ = TextAlign::kLeft;
  bool showHtml_ = false;
  UiRect textPadding_;
};

}  // namespace qel::ui
