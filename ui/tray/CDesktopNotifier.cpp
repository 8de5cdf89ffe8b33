/*
 * Sends a balloon to the desktop's notification service over D-Bus and reports a click on it back
 * to the owner. Show sends Notify without waiting, and OnShown later stores the id the service
 * gave; that id lets the next Show replace the balloon and lets OnAction tell its own balloon from
 * those of other programs. Replies and signals arrive through the main context, so it has to run
 * for ids and clicks to be seen.
 */
#include "ui/tray/CDesktopNotifier.h"

#include <gio/gio.h>

namespace qel::ui {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

}  // namespace

// A timeout of 0 or less becomes 1 ms, because GDBus reads -1 as its own default timeout.
CDesktopNotifier::CDesktopNotifier(GDBusConnection* bus, int callTimeoutMs, std::function<void()> activate)
    : bus_(bus), callTimeoutMs_(callTimeoutMs > 0 ? callTimeoutMs : 1), activate_(std::move(activate)),
      alive_(std::make_shared<CDesktopNotifier*>(this)) {
  g_object_ref(bus_);
  auto callback = reinterpret_cast<GDBusSignalCallback>(&CDesktopNotifier::OnAction);
  actionWatch_ = g_dbus_connection_signal_subscribe(bus_, kService, kService, "ActionInvoked", kPath, nullptr,
                                                    G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr);
  closedWatch_ = g_dbus_connection_signal_subscribe(bus_, kService, kService, "NotificationClosed", kPath, nullptr,
                                                    G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr);
}

// Clears the shared cell first, so a Notify reply that arrives after destruction finds null
// instead of a dead object.
CDesktopNotifier::~CDesktopNotifier() {
  *alive_ = nullptr;
  g_dbus_connection_signal_unsubscribe(bus_, actionWatch_);
  g_dbus_connection_signal_unsubscribe(bus_, closedWatch_);
  g_object_unref(bus_);
}

void CDesktopNotifier::Show(const std::string& appName, const std::string& title, const std::string& text,
                            uint32_t timeoutMs) {
  const char* actions[] = {"default", title.c_str(), nullptr};
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The balloon makes no sound.
  g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  // shownId_ goes in as the id to replace, 0 meaning a new balloon: after a reply of 7 the next
  // call sends 7, and once 7 is closed it sends 0 again.
  GVariant* args = g_variant_new("(susss^asa{sv}i)", appName.c_str(), shownId_, "", title.c_str(), text.c_str(),
                                 actions, &hints, static_cast<int32_t>(timeoutMs));
  // An activatable notification service may be started for it.
  g_dbus_connection_call(bus_, kService, kPath, kService, "Notify", args, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, callTimeoutMs_, nullptr,
                         reinterpret_cast<GAsyncReadyCallback>(&CDesktopNotifier::OnShown),
                         new std::shared_ptr<CDesktopNotifier*>(alive_));
}

void CDesktopNotifier::OnShown(GDBusConnection* bus, void* result, void* data) {
  // Takes over the heap copy made in Show, so it is freed on the early return too.
  std::unique_ptr<std::shared_ptr<CDesktopNotifier*>> alive(static_cast<std::shared_ptr<CDesktopNotifier*>*>(data));
  GVariant* reply = g_dbus_connection_call_finish(bus, static_cast<GAsyncResult*>(result), nullptr);
  if (!reply) return;  // no notification service: nothing is shown
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  if (CDesktopNotifier* self = **alive) self->shownId_ = id;
}

void CDesktopNotifier::OnAction(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                                GVariant* parameters, void* data) {
  auto* self = static_cast<CDesktopNotifier*>(data);
  guint32 id = 0;
  if (g_strcmp0(signal, "ActionInvoked") == 0) {
    // A signal of another shape is dropped, since g_variant_get needs the exact type.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    const char* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (id != 0 && id == self->shownId_ && g_strcmp0(action, "default") == 0 && self->activate_) self->activate_();
  } else {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
    g_variant_get(parameters, "(uu)", &id, nullptr);
    if (id != 0 && id == self->shownId_) self->shownId_ = 0;
  }
}

}  // namespace qel::ui
