// The balloon as a desktop notification (org.freedesktop.Notifications) on
// the user's session bus, with a default action; where no notification
// service answers, nothing is shown. Each balloon replaces the previous one.
// Runs inside the tray helper, on the thread of the connection's main
// context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace qel::ui {

class CDesktopNotifier {
 public:
  // `activate` runs when the user chose the default action of the balloon
  // shown last.
  CDesktopNotifier(GDBusConnection* bus, int callTimeoutMs, std::function<void()> activate);
  ~CDesktopNotifier();
  CDesktopNotifier(const CDesktopNotifier&) = delete;
  CDesktopNotifier& operator=(const CDesktopNotifier&) = delete;

  void Show(const std::string& appName, const std::string& title, const std::string& text, uint32_t timeoutMs);

 private:
  static void OnShown(GDBusConnection*, void* result, void* alive);
  static void OnAction(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                       GVariant* parameters, void* self);

  GDBusConnection* const bus_;
  const int callTimeoutMs_;
  std::function<void()> activate_;
  uint32_t shownId_ = 0;  // the service's id of the balloon shown last, 0 = none
  unsigned actionWatch_ = 0, closedWatch_ = 0;
  std::shared_ptr<CDesktopNotifier*> alive_;
};

}  // namespace qel::ui
