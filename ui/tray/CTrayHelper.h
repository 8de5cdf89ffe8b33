// The tray helper: the process QEL (root) starts as the desktop user, since
// the user's session bus admits only the user. It is qel itself, run as
// "qel --tray-helper SOCKET PARENT-PID" from the very file QEL runs from. It
// connects to QEL's private socket, reaches the session bus named by
// DBUS_SESSION_BUS_ADDRESS (no other bus, no auto-launch) and serves the
// tray item (CStatusNotifierItem) and the balloons (CDesktopNotifier) there,
// telling QEL what the user did with them. It ends when QEL's socket closes,
// when QEL dies (parent-death signal) or when the session bus goes away.
// Logs nothing: QEL's log is root's.
#pragma once

#include <memory>
#include <string>

#include "ui/tray/TrayProtocol.h"

typedef struct _GMainLoop GMainLoop;
typedef struct _GDBusConnection GDBusConnection;

namespace qel::ui {

class CDesktopNotifier;
class CStatusNotifierItem;

inline constexpr const char* kTrayHelperFlag = "--tray-helper";

class CTrayHelper {
 public:
  // argv[0] is the program, argv[1] kTrayHelperFlag. The exit code: 0 after
  // QEL closed the socket, 1 when the arguments or QEL's socket fail.
  static int Main(int argc, char** argv);

  ~CTrayHelper();
  CTrayHelper(const CTrayHelper&) = delete;
  CTrayHelper& operator=(const CTrayHelper&) = delete;

 private:
  CTrayHelper(int socket, GMainLoop* loop);
  void ConnectBus();
  bool ReadCommands();
  void Handle(const TrayCommandData& command);
  void SendEvent(TrayEvent kind, uint32_t value);
  static int OnReadable(int fd, unsigned condition, void* self);
  static void OnBusClosed(GDBusConnection*, int remotePeerVanished, void* error, void* self);

  const int socket_;
  GMainLoop* const loop_;
  GDBusConnection* bus_ = nullptr;
  std::string inbox_;
  int callTimeoutMs_ = 1000;
  std::string title_;
  std::unique_ptr<CStatusNotifierItem> item_;
  std::unique_ptr<CDesktopNotifier> notifier_;
};

}  // namespace qel::ui
