// The tray item on the desktop user's session bus: a StatusNotifierItem
// (/StatusNotifierItem) with its one-item com.canonical.dbusmenu menu
// (/MenuBar), under the bus name org.kde.StatusNotifierItem-PID-N, registered
// with org.kde.StatusNotifierWatcher. Runs inside the tray helper, on the
// thread of the connection's main context.
//
// Registration is asynchronous (a watcher may call back into the item before
// it answers): the name, the watcher's RegisterStatusNotifierItem and its
// IsStatusNotifierHostRegistered, each bounded by the call time-out, and the
// outcome goes to the `added` callback as a TrayAddResult. Once registered,
// the watcher leaving the bus is reported through `lost`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ui/tray/TrayProtocol.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GError GError;

namespace qel::ui {

class CStatusNotifierItem {
 public:
  struct Callbacks {
    std::function<void(TrayAddResult)> added;
    std::function<void(TrayActivation)> activate;
    std::function<void(uint32_t id)> menu;
    std::function<void()> lost;
  };
  static constexpr int32_t kMenuItemId = 520;

  CStatusNotifierItem(GDBusConnection* bus, int callTimeoutMs, Callbacks callbacks);
  ~CStatusNotifierItem();
  CStatusNotifierItem(const CStatusNotifierItem&) = delete;
  CStatusNotifierItem& operator=(const CStatusNotifierItem&) = delete;

  // Publishes the item (a later call while one is pending or registered
  // only updates it) and registers it with the watcher.
  void Register(const TrayCommandData& add);
  void SetTip(const std::string& tip);
  // Gives the bus name up, so the watcher forgets the item.
  void Unregister();
  bool Registered() const { return state_ == State::kRegistered; }

 private:
  enum class State { kIdle, kPending, kRegistered };

  bool Export();
  void Unexport();
  void Finish(TrayAddResult result);
  void EmitItemSignal(const char* name);
  GVariant* ItemProperty(const char* name);
  GVariant* MenuProperty(const char* name);
  GVariant* MenuLayout(int32_t parent, int32_t depth);
  GVariant* MenuItemProperties(int32_t id);
  void ItemCall(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation);
  void MenuCall(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation);

  static void OnMethodCall(GDBusConnection*, const char*, const char*, const char* interface, const char* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, void* self);
  static GVariant* OnGetProperty(GDBusConnection*, const char*, const char*, const char* interface,
                                 const char* property, GError** error, void* self);
  static void OnNameRequested(GDBusConnection*, void* result, void* self);
  static void OnWatcherRegistered(GDBusConnection*, void* result, void* self);
  static void OnHostProperty(GDBusConnection*, void* result, void* self);
  static void OnOwnerChanged(GDBusConnection*, const char*, const char*, const char*, const char*,
                             GVariant* parameters, void* self);

  GDBusConnection* const bus_;
  const int callTimeoutMs_;
  Callbacks callbacks_;
  State state_ = State::kIdle;
  // Each registration counts up, so answers to a registration that was
  // given up in the meantime are recognised and dropped.
  uint32_t generation_ = 0;
  uint32_t nameCounter_ = 0;
  std::string busName_;
  unsigned itemObject_ = 0, menuObject_ = 0, ownerWatch_ = 0;
  uint32_t menuRevision_ = 1;
  std::string tip_, label_, title_;
  uint32_t width_ = 0, height_ = 0;
  std::string pixels_;
  // Pending asynchronous calls hold this; the destructor clears it.
  std::shared_ptr<CStatusNotifierItem*> alive_;
};

}  // namespace qel::ui
