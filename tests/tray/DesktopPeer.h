// A desktop's tray and notification service for the tray tests, on a
// private session bus: it owns org.kde.StatusNotifierWatcher and
// org.freedesktop.Notifications, answers as the test chooses and records
// what it was asked. It serves on a thread of its own; the test reads what
// it recorded and calls into the tray item through Bus().
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tray_test {

struct Notification {
  std::string appName, summary, body;
  std::vector<std::string> actions;
  int32_t timeoutMs = 0;
  uint32_t id = 0;
};

class DesktopPeer {
 public:
  struct Behaviour {
    bool watcher = true;        // own the watcher's name
    bool refuse = false;        // answer RegisterStatusNotifierItem with an error
    bool host = true;           // IsStatusNotifierHostRegistered
    bool notifications = true;  // own the notification service's name
  };

  DesktopPeer(const std::string& address, Behaviour behaviour);
  ~DesktopPeer();
  bool Ready() const { return ready_; }
  GDBusConnection* Bus() const { return bus_; }

  // What was recorded (copies, taken under the lock).
  std::vector<std::string> Registered() const;
  std::vector<std::string> VanishedNames() const;
  std::vector<Notification> Notifications() const;

  // Gives the watcher's name up, as a tray host that ends does.
  void ReleaseWatcher();
  // The notification service reports that the user chose `action`.
  void InvokeAction(uint32_t id, const std::string& action);

 private:
  void Run(std::string address);
  static void OnCall(GDBusConnection*, const char* sender, const char*, const char* interface, const char* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* OnProperty(GDBusConnection*, const char*, const char*, const char*, const char* property,
                              GError**, gpointer self);
  static void OnOwnerChanged(GDBusConnection*, const char*, const char*, const char*, const char*,
                             GVariant* parameters, gpointer self);

  const Behaviour behaviour_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  bool ready_ = false;

  mutable std::mutex mu_;
  std::vector<std::string> registered_;   // guarded by mu_
  std::vector<std::string> vanished_;     // guarded by mu_
  std::vector<Notification> notes_;       // guarded by mu_
};

}  // namespace tray_test
