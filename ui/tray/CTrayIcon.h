// QEL's tray icon and balloons. QEL runs as root and the desktop user's
// session bus admits only that user, so the icon lives in a helper process
// (CTrayHelper: qel itself, started as the acting user from the file QEL
// runs from) that talks to QEL over a private socket in a fresh root-owned
// folder; only that helper, with the acting user's ids and its own pid,
// may connect. The helper is started by the first Add and ends with this
// object (socket closed; killed when it does not end in time) or with QEL.
//
// Everything the helper sends comes from a process the user controls: only
// the known events of their exact sizes are accepted (TrayProtocol.h), a
// menu command only for the one item offered; anything else ends the helper.
// Activations and menu commands reach the callbacks through the UI queue,
// at most one of each pending at a time.
//
// The icon counts as present only once a StatusNotifierWatcher accepted it
// and reports a tray host. When the helper dies, the session bus goes away
// or the watcher leaves while the icon is present, the icon is forgotten and
// `lost` runs, so the window can be shown again.
//
// UI thread only (the thread of the queue's context).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Process.h"
#include "ui/tray/TrayProtocol.h"

typedef struct _GSource GSource;

namespace qel::ui {

class CUiQueue;

inline constexpr size_t kTrayTipMax = 127;          // code points
inline constexpr size_t kTrayBalloonTextMax = 254;  // code points
inline constexpr size_t kTrayBalloonTitleMax = 62;  // code points
inline constexpr int kTrayMenuExitId = 520;

class CTrayIcon {
 public:
  struct Callbacks {
    std::function<void()> activate;            // click, middle click or the balloon's default action
    std::function<void(int id)> menuCommand;   // the menu's item (kTrayMenuExitId)
    std::function<void()> lost;                // a present icon went away without Remove
  };
  struct Options {
    // The helper program: the file QEL runs from unless a test names qel.
    std::string program = "/proc/self/exe";
  };

  CTrayIcon(std::shared_ptr<CUiQueue> queue, Callbacks callbacks, Options options);
  CTrayIcon(std::shared_ptr<CUiQueue> queue, Callbacks callbacks)
      : CTrayIcon(std::move(queue), std::move(callbacks), Options()) {}
  ~CTrayIcon();
  CTrayIcon(const CTrayIcon&) = delete;
  CTrayIcon& operator=(const CTrayIcon&) = delete;

  // The icon (PNG bytes; larger than 256 pixels a side it is scaled down),
  // the menu item's text and the item's title, used by the next Add.
  bool SetIconPng(const std::string& png);
  void SetMenuText(const std::string& text) { menuText_ = text; }
  void SetTitle(const std::string& title) { title_ = title; }

  // Shows the icon with `tip` (cut to kTrayTipMax); waits at most
  // Timings::trayStartMs for the helper and Timings::trayAnswerMs for the
  // watcher's answer. True once the icon is present (also when it already
  // was: then only the tip changes); false without a tray host, without a
  // session bus or when the helper failed.
  bool Add(const std::string& tip);
  // The tooltip (cut to kTrayTipMax) of a present icon.
  void SetTip(const std::string& tip);
  // While the icon is present: a desktop notification (title and text cut
  // to their limits) with a default action that activates; nothing without
  // a notification service.
  void ShowBalloon(const std::string& title, const std::string& text, unsigned timeoutMs);
  // Takes a present icon away; the helper keeps running for a later Add.
  void Remove();

  bool Present() const { return present_; }
  // The helper's pid, -1 when none runs (for tests).
  pid_t HelperPid() const;

 private:
  bool StartHelper();
  bool Send(const TrayCommandData& command);
  // Reads what the helper sent; false when it ended or broke the protocol.
  bool ReadEvents();
  void Handle(const TrayEventData& event);
  // Ends the connection and the helper; a present icon is lost.
  void Drop(const char* why);
  void Post(std::function<void(Callbacks&)> call, bool* pending);
  static int OnReadable(int fd, unsigned condition, void* self);

  std::shared_ptr<CUiQueue> queue_;
  // Posted tasks reach the callbacks through this; the destructor clears it.
  std::shared_ptr<CTrayIcon*> alive_;
  Callbacks callbacks_;
  Options options_;
  std::string menuText_, title_;
  uint32_t iconWidth_ = 0, iconHeight_ = 0;
  std::string iconPixels_;

  qel::Process helper_;
  int conn_ = -1;
  GSource* watch_ = nullptr;
  std::string inbox_;
  bool present_ = false;
  bool awaitingAdd_ = false;
  uint32_t addResult_ = 0;
  bool addAnswered_ = false;
  bool activatePending_ = false, menuPending_ = false;
  bool noBusLogged_ = false;
};

}  // namespace qel::ui
