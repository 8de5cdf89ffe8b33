// Notifications from controls to the window: a type text, the sender and
// two parameters. Delivered on the UI thread only.
#pragma once

#include <cstdint>
#include <string>

namespace qel::ui {

class CControlUI;

// Notification types the toolkit raises.
inline constexpr const char* kNotifyClick = "click";              // button, check box: pressed and released, Enter, Space
inline constexpr const char* kNotifyItemSelect = "itemselect";    // combo: the user chose an item; wParam = new index, lParam = old index
inline constexpr const char* kNotifyTextChanged = "textchanged";  // edit: the user changed the text
inline constexpr const char* kNotifyTimer = "timer";              // a control's timer fired; wParam = timer id
inline constexpr const char* kNotifySetFocus = "setfocus";        // keyboard focus moved to the sender

struct TNotifyUI {
  std::string sType;
  CControlUI* pSender = nullptr;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

class INotifyUI {
 public:
  virtual ~INotifyUI() = default;
  virtual void Notify(TNotifyUI& msg) = 0;
};

}  // namespace qel::ui
