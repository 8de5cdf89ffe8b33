/*
 * Plays the desktop side of the tray protocol on a bus given by address. The constructor starts a
 * thread that connects, exports the objects and claims their names, and it returns once that
 * thread has reported success or failure. From then on GLib calls the static handlers on that
 * thread, which record under mu_ what they receive, while the test thread takes copies and sends
 * its own requests through the same connection. A test can therefore block in a call that needs an
 * answer from this peer.
 */
#include "tests/tray/DesktopPeer.h"

#include <future>

namespace tray_test {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kNotifications = "org.freedesktop.Notifications";

// GDBus checks incoming calls against these signatures before OnCall sees them, so they must
// change together with the format strings there. The order counts too: the constructor picks the
// watcher as interfaces[0] and the notifications as interfaces[1].
constexpr const char* kXml =
    "<node>"
    "<interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "</interface>"
    "<interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "</interface>"
    "</node>";

// Flag 4 asks the bus not to queue the request, and reply 1 means the caller became the primary
// owner. A name already held by another connection therefore gives false at once, as does a failed
// call.
bool Own(GDBusConnection* bus, const char* name) {
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return false;
  guint32 code = 0;
  g_variant_get(r, "(u)", &code);
  g_variant_unref(r);
  return code == 1;
}

}  // namespace

DesktopPeer::DesktopPeer(const std::string& address, Behaviour behaviour) : behaviour_(behaviour) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<bool> started;
  auto ready = started.get_future();
  // `started` is captured by reference, which holds because the constructor waits on its future
  // before leaving the scope.
  thread_ = std::thread([this, address, &started] {
    // GDBus delivers calls and signals to the context that is the thread's default when the object
    // is registered or the signal subscribed, so this must come before both.
    g_main_context_push_thread_default(context_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    bool ok = bus_ != nullptr;
    if (ok) {
      // Lets the process outlive its bus, as when a test ends the daemon with PrivateBus::Kill().
      g_dbus_connection_set_exit_on_close(bus_, FALSE);
      static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&DesktopPeer::OnCall, &DesktopPeer::OnProperty, nullptr, {}};
      if (behaviour_.watcher) {
        // The object is exported before the name is requested, so a client that sees the name
        // appear finds the object already answering.
        ok = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                               nullptr, nullptr) != 0 &&
             Own(bus_, kWatcher);
      }
      if (ok && behaviour_.notifications) {
        ok = g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info->interfaces[1], &vtable,
                                               this, nullptr, nullptr) != 0 &&
             Own(bus_, kNotifications);
      }
      g_dbus_connection_signal_subscribe(bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                         "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                         &DesktopPeer::OnOwnerChanged, this, nullptr);
    }
    // Set on failure too, since the constructor blocks on it. A behaviour that turns both services
    // off still counts as ready. Setting it after bus_ also makes the pointer visible to the test
    // thread.
    started.set_value(ok);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  ready_ = ready.get();
}

DesktopPeer::~DesktopPeer() {
  // The thread is joined before anything is released, because its handlers use this object and its
  // loop uses context_. bus_ is null when the connection failed.
  g_main_loop_quit(loop_);
  thread_.join();
  if (bus_) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

std::vector<std::string> DesktopPeer::Registered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return registered_;
}

std::vector<std::string> DesktopPeer::VanishedNames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return vanished_;
}

std::vector<Notification> DesktopPeer::Notifications() const {
  std::lock_guard<std::mutex> lock(mu_);
  return notes_;
}

// Only the name goes: the object stays exported and the connection open. The bus announces the
// change, so OnOwnerChanged also records the watcher's own name as vanished.
void DesktopPeer::ReleaseWatcher() {
  GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", kWatcher),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r) g_variant_unref(r);
}

void DesktopPeer::InvokeAction(uint32_t id, const std::string& action) {
  // A null destination broadcasts the signal, and the id is not compared with notes_, so a test
  // can report an action on a balloon that is not the helper's. The flush sends it out before
  // returning.
  g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications", kNotifications, "ActionInvoked",
                                g_variant_new("(us)", id, action.c_str()), nullptr);
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

void DesktopPeer::OnCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<DesktopPeer*>(data);
  std::string m = method;
  if (m == "RegisterStatusNotifierItem") {
    // A refused item is not recorded in registered_.
    if (self->behaviour_.refuse) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.kde.StatusNotifierWatcher.Error", "refused");
      return;
    }
    const char* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    {
      // Recorded before the reply goes out, so a caller that has its answer can already find the
      // entry in Registered(). `service` points into `parameters` and is copied here.
      std::lock_guard<std::mutex> lock(self->mu_);
      self->registered_.push_back(service);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (m == "Notify") {
    Notification n;
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    GVariantIter* actions = nullptr;
    guint32 replaces = 0;
    // The & strings borrow from `parameters` and are copied into `n` below; the null skips the
    // hints, and the iterator has to be freed.
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, nullptr,
                  &n.timeoutMs);
    n.appName = app;
    n.summary = summary;
    n.body = body;
    const char* a = nullptr;
    while (g_variant_iter_next(actions, "&s", &a)) n.actions.push_back(a);
    g_variant_iter_free(actions);
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      // A new balloon gets the count so far plus one, so the first is 1 and never 0, which means
      // "replaces nothing". A replacing call keeps its id but is appended as well: after ids 1 and
      // 1 the next new one is 3.
      n.id = replaces ? replaces : static_cast<uint32_t>(self->notes_.size() + 1);
      self->notes_.push_back(n);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", n.id));
  } else if (m == "GetCapabilities") {
    const char* caps[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

GVariant* DesktopPeer::OnProperty(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                  GError**, gpointer data) {
  auto* self = static_cast<DesktopPeer*>(data);
  std::string p = property;
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(self->behaviour_.host);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  // What remains is RegisteredStatusNotifierItems. The explicit type keeps an empty list valid.
  std::lock_guard<std::mutex> lock(self->mu_);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const std::string& s : self->registered_) g_variant_builder_add(&b, "s", s.c_str());
  return g_variant_builder_end(&b);
}

void DesktopPeer::OnOwnerChanged(GDBusConnection*, const char*, const char*, const char*, const char*,
                                 GVariant* parameters, gpointer data) {
  auto* self = static_cast<DesktopPeer*>(data);
  const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
  // An empty new owner means the name is gone. Unique names such as ":1.5" are skipped, leaving
  // the well-known ones.
  if (newOwner[0] == '\0' && name[0] != ':') {
    std::lock_guard<std::mutex> lock(self->mu_);
    self->vanished_.push_back(name);
  }
}

}  // namespace tray_test
