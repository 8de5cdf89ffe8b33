/*
 * Shows a tray icon with a one-entry menu by exporting two D-Bus objects and registering them with
 * the desktop's watcher. Register starts a chain of asynchronous calls: request a bus name,
 * register that name with the watcher, ask whether a host is present; Finish then moves from
 * pending to registered or back to idle and reports the result. A generation number and a shared
 * cell let late replies be dropped after a cancel or after destruction. Hosts read properties and
 * send clicks through OnGetProperty and OnMethodCall, while changes are announced by signals.
 */
#include "ui/tray/CStatusNotifierItem.h"

#include <gio/gio.h>
#include <unistd.h>

namespace qel::ui {
namespace {

// The watcher is given a bus name and no path, so hosts look for the item at this conventional
// path; the menu's path is free, as hosts learn it from the Menu property.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// The order of the interfaces matters: Export takes index 0 as the item and index 1 as the menu.
// GDBus also checks incoming calls against this text, so a new method or property needs an entry
// here as well as a branch in the handlers.
constexpr const char* kIntrospection =
    "<node>"
    "<interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='OverlayIconName' type='s' access='read'/>"
    "<property name='OverlayIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionIconName' type='s' access='read'/>"
    "<property name='AttentionIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionMovieName' type='s' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/>"
    "</method>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/>"
    "</method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/>"
    "<arg name='orientation' type='s' direction='in'/></method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewAttentionIcon'/>"
    "<signal name='NewOverlayIcon'/><signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg name='status' type='s'/></signal>"
    "</interface>"
    "<interface name='com.canonical.dbusmenu'>"
    "<property name='Version' type='u' access='read'/>"
    "<property name='TextDirection' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='IconThemePath' type='as' access='read'/>"
    "<method name='GetLayout'><arg name='parentId' type='i' direction='in'/>"
    "<arg name='recursionDepth' type='i' direction='in'/><arg name='propertyNames' type='as' direction='in'/>"
    "<arg name='revision' type='u' direction='out'/><arg name='layout' type='(ia{sv}av)' direction='out'/>"
    "</method>"
    "<method name='GetGroupProperties'><arg name='ids' type='ai' direction='in'/>"
    "<arg name='propertyNames' type='as' direction='in'/><arg name='properties' type='a(ia{sv})' direction='out'/>"
    "</method>"
    "<method name='GetProperty'><arg name='id' type='i' direction='in'/><arg name='name' type='s' direction='in'/>"
    "<arg name='value' type='v' direction='out'/></method>"
    "<method name='Event'><arg name='id' type='i' direction='in'/><arg name='eventId' type='s' direction='in'/>"
    "<arg name='data' type='v' direction='in'/><arg name='timestamp' type='u' direction='in'/></method>"
    "<method name='EventGroup'><arg name='events' type='a(isvu)' direction='in'/>"
    "<arg name='idErrors' type='ai' direction='out'/></method>"
    "<method name='AboutToShow'><arg name='id' type='i' direction='in'/>"
    "<arg name='needUpdate' type='b' direction='out'/></method>"
    "<method name='AboutToShowGroup'><arg name='ids' type='ai' direction='in'/>"
    "<arg name='updatesNeeded' type='ai' direction='out'/><arg name='idErrors' type='ai' direction='out'/>"
    "</method>"
    "<signal name='ItemsPropertiesUpdated'><arg type='a(ia{sv})'/><arg type='a(ias)'/></signal>"
    "<signal name='LayoutUpdated'><arg type='u'/><arg type='i'/></signal>"
    "<signal name='ItemActivationRequested'><arg type='i'/><arg type='u'/></signal>"
    "</interface>"
    "</node>";

GDBusNodeInfo* Introspection() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// What a reply needs to find out whether it still counts. One heap instance travels down the
// chain: the callback that receives it owns it and either passes it on with release() or frees it
// on return.
struct Pending {
  std::shared_ptr<CStatusNotifierItem*> alive;
  uint32_t generation;
};

GVariant* EmptyPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// Subscribes to owner changes of the watcher's name alone, through the arg0 filter.
CStatusNotifierItem::CStatusNotifierItem(GDBusConnection* bus, int callTimeoutMs, Callbacks callbacks)
    : bus_(bus), callTimeoutMs_(callTimeoutMs > 0 ? callTimeoutMs : 1), callbacks_(std::move(callbacks)),
      alive_(std::make_shared<CStatusNotifierItem*>(this)) {
  g_object_ref(bus_);
  ownerWatch_ = g_dbus_connection_signal_subscribe(
      bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE,
      reinterpret_cast<GDBusSignalCallback>(&CStatusNotifierItem::OnOwnerChanged), this, nullptr);
}

// alive_ is cleared first, so replies still under way see null. The D-Bus objects must be
// unexported before this object goes, since they hold a bare pointer to it as user data.
CStatusNotifierItem::~CStatusNotifierItem() {
  *alive_ = nullptr;
  if (ownerWatch_) g_dbus_connection_signal_unsubscribe(bus_, ownerWatch_);
  Unexport();
  g_object_unref(bus_);
}

// Registers both objects or neither: if one fails, for example because its path is taken, the
// other is withdrawn. Once made, they stay exported across Unregister, so a later Register finds
// them ready.
bool CStatusNotifierItem::Export() {
  if (itemObject_) return true;
  static const GDBusInterfaceVTable vtable = {
      reinterpret_cast<GDBusInterfaceMethodCallFunc>(&CStatusNotifierItem::OnMethodCall),
      reinterpret_cast<GDBusInterfaceGetPropertyFunc>(&CStatusNotifierItem::OnGetProperty), nullptr, {}};
  GDBusNodeInfo* info = Introspection();
  itemObject_ = g_dbus_connection_register_object(bus_, kItemPath, info->interfaces[0], &vtable, this, nullptr, nullptr);
  menuObject_ = g_dbus_connection_register_object(bus_, kMenuPath, info->interfaces[1], &vtable, this, nullptr, nullptr);
  if (itemObject_ && menuObject_) return true;
  Unexport();
  return false;
}

void CStatusNotifierItem::Unexport() {
  if (itemObject_) g_dbus_connection_unregister_object(bus_, itemObject_);
  if (menuObject_) g_dbus_connection_unregister_object(bus_, menuObject_);
  itemObject_ = menuObject_ = 0;
}

// The new data is stored before the state is looked at, so a chain already under way shows it too.
// Idle starts a new chain; pending sends the signals and leaves the answer to the running chain;
// registered reports kTrayAdded at once.
void CStatusNotifierItem::Register(const TrayCommandData& add) {
  tip_ = add.tip;
  title_ = add.title;
  // The label is part of the menu layout, so a change needs a higher revision; the 0 in
  // LayoutUpdated is the root id and makes hosts fetch the whole menu again.
  if (label_ != add.label) {
    label_ = add.label;
    ++menuRevision_;
    if (menuObject_) {
      g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                    g_variant_new("(ui)", menuRevision_, 0), nullptr);
    }
  }
  width_ = add.width;
  height_ = add.height;
  pixels_ = add.pixels;
  if (state_ != State::kIdle) {
    EmitItemSignal("NewIcon");
    EmitItemSignal("NewToolTip");
    EmitItemSignal("NewTitle");
    if (state_ == State::kRegistered && callbacks_.added) callbacks_.added(kTrayAdded);
    return;
  }
  if (!Export()) {
    if (callbacks_.added) callbacks_.added(kTrayNoName);
    return;
  }
  state_ = State::kPending;
  // Marks replies of earlier attempts as stale: if attempt 4 is cancelled, Unregister makes it 5
  // and the next Register 6, so a late reply carrying 4 is ignored.
  ++generation_;
  // A fresh name for each attempt, so a release still in flight for the old name cannot drop the
  // new one: process 4242 with nameCounter_ at 2 gets a name ending in -4242-3.
  busName_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++nameCounter_);
  // DBUS_NAME_FLAG_DO_NOT_QUEUE (4): the name now or not at all.
  g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "RequestName", g_variant_new("(su)", busName_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, callTimeoutMs_, nullptr,
                         reinterpret_cast<GAsyncReadyCallback>(&CStatusNotifierItem::OnNameRequested),
                         new Pending{alive_, generation_});
}

// The call is finished and its reply freed even when the object is gone. A failed or timed-out
// call leaves code at 0, which ends as kTrayNoName.
void CStatusNotifierItem::OnNameRequested(GDBusConnection* bus, void* result, void* data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GVariant* reply = g_dbus_connection_call_finish(bus, static_cast<GAsyncResult*>(result), nullptr);
  CStatusNotifierItem* self = *p->alive;
  guint32 code = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
  }
  if (!self || self->generation_ != p->generation || self->state_ != State::kPending) return;
  if (code != 1 && code != 4) {  // neither primary owner nor already the owner
    self->Finish(kTrayNoName);
    return;
  }
  // Without auto-start a missing watcher comes back as an error, which the next step reports as
  // kTrayNoWatcher.
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", self->busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         self->callTimeoutMs_, nullptr,
                         reinterpret_cast<GAsyncReadyCallback>(&CStatusNotifierItem::OnWatcherRegistered),
                         p.release());
}

// Tells a missing watcher from one that refuses or does not answer in time: the first gives
// kTrayNoWatcher, the others kTrayRefused.
void CStatusNotifierItem::OnWatcherRegistered(GDBusConnection* bus, void* result, void* data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(bus, static_cast<GAsyncResult*>(result), &error);
  CStatusNotifierItem* self = *p->alive;
  bool noWatcher = error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
  g_clear_error(&error);
  if (reply) g_variant_unref(reply);
  if (!self || self->generation_ != p->generation || self->state_ != State::kPending) return;
  if (!reply) {
    self->Finish(noWatcher ? kTrayNoWatcher : kTrayRefused);
    return;
  }
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, self->callTimeoutMs_, nullptr,
                         reinterpret_cast<GAsyncReadyCallback>(&CStatusNotifierItem::OnHostProperty), p.release());
}

void CStatusNotifierItem::OnHostProperty(GDBusConnection* bus, void* result, void* data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GVariant* reply = g_dbus_connection_call_finish(bus, static_cast<GAsyncResult*>(result), nullptr);
  CStatusNotifierItem* self = *p->alive;
  // A watcher that cannot say whether a host shows items is taken at its
  // word; one that says no host is registered is not.
  bool host = true;
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  if (!self || self->generation_ != p->generation || self->state_ != State::kPending) return;
  self->Finish(host ? kTrayAdded : kTrayNoHost);
}

// On failure the item goes back to idle and gives up its name before the callback runs, so the
// callback can call Register again and start a new attempt.
void CStatusNotifierItem::Finish(TrayAddResult result) {
  if (result == kTrayAdded) {
    state_ = State::kRegistered;
  } else {
    Unregister();
  }
  if (callbacks_.added) callbacks_.added(result);
}

// Cancels an attempt as well as a finished registration. ReleaseName is sent without waiting for
// an answer; the bus handles messages of one connection in order, so it also undoes a RequestName
// that is still unanswered. The exported objects stay.
void CStatusNotifierItem::Unregister() {
  if (state_ == State::kIdle) return;
  state_ = State::kIdle;
  ++generation_;
  g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ReleaseName", g_variant_new("(s)", busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         callTimeoutMs_, nullptr, nullptr, nullptr);
  busName_.clear();
}

// The tip is stored in each state, but the signal waits for a registered item; hosts that come to
// it later read the new text from ToolTip.
void CStatusNotifierItem::SetTip(const std::string& tip) {
  if (tip == tip_) return;
  tip_ = tip;
  if (state_ == State::kRegistered) EmitItemSignal("NewToolTip");
}

// Sends a signal without arguments, which tells hosts to read the property again; NewStatus
// carries a string and cannot go through here.
void CStatusNotifierItem::EmitItemSignal(const char* name) {
  if (!itemObject_) return;
  g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, name, nullptr, nullptr);
}

// Acts when the watcher's name loses its owner, that is when newOwner is empty. A watcher that
// appears is not acted on here, so registering again is up to the owner of this object.
void CStatusNotifierItem::OnOwnerChanged(GDBusConnection*, const char*, const char*, const char*, const char*,
                                         GVariant* parameters, void* data) {
  auto* self = static_cast<CStatusNotifierItem*>(data);
  const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
  if (g_strcmp0(name, kWatcherName) != 0 || (newOwner && newOwner[0])) return;
  // The watcher is gone, and with it every item it showed.
  if (self->state_ == State::kIdle) return;
  // Read before Unregister sets the state to idle. Unregister also raises the generation, so the
  // call in flight cannot report a second result after kTrayNoWatcher.
  bool wasRegistered = self->state_ == State::kRegistered;
  self->Unregister();
  if (wasRegistered) {
    if (self->callbacks_.lost) self->callbacks_.lost();
  } else if (self->callbacks_.added) {
    self->callbacks_.added(kTrayNoWatcher);
  }
}

// Returns a floating value that GDBus takes over, or null for an unknown name, which OnGetProperty
// turns into an error.
GVariant* CStatusNotifierItem::ItemProperty(const char* name) {
  std::string_view n(name);
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string("qel");
  if (n == "Title") return g_variant_new_string(title_.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" || n == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (n == "IconPixmap") {
    if (width_ == 0 || height_ == 0) return EmptyPixmaps();
    // The bytes are copied out unconverted, so pixels_ must already hold 32-bit ARGB with the
    // alpha byte first; 22 x 22 pixels need 22 * 22 * 4 = 1936 bytes.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixels_.data(), pixels_.size(), 1);
    GVariant* one = g_variant_new("(ii@ay)", static_cast<int32_t>(width_), static_cast<int32_t>(height_), bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
  }
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return EmptyPixmaps();
  if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", EmptyPixmaps(), tip_.c_str(), "");
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

GVariant* CStatusNotifierItem::MenuProperty(const char* name) {
  std::string_view n(name);
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "Status") return g_variant_new_string("normal");
  if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

// Id 0 is the root and merely declares that it has children; another id gets the entry's
// properties, so callers must reject unknown ids first.
GVariant* CStatusNotifierItem::MenuItemProperties(int32_t id) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else {
    g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(label_.c_str()));
    g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&b);
}

// Depth 0 asks for the node alone and -1 for the full tree; with one level below the root, a
// nonzero depth gives the same result. Parent 0 with depth -1 yields the root with one child,
// while the entry as parent yields itself with no children.
GVariant* CStatusNotifierItem::MenuLayout(int32_t parent, int32_t depth) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (parent == 0 && depth != 0) {
    GVariant* none = g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0);
    g_variant_builder_add(&children, "v",
                          g_variant_new("(i@a{sv}@av)", kMenuItemId, MenuItemProperties(kMenuItemId), none));
  }
  return g_variant_new("(i@a{sv}av)", parent, MenuItemProperties(parent), &children);
}

// Answers before running the callback, so the host does not wait for what the click sets off. The
// click position is not used.
void CStatusNotifierItem::ItemCall(const char* method, GVariant*, GDBusMethodInvocation* invocation) {
  std::string_view m(method);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // ContextMenu and Scroll do nothing: hosts show the menu from the Menu
  // property.
  if (m == "Activate" && callbacks_.activate) callbacks_.activate(kTrayActivateItem);
  if (m == "SecondaryActivate" && callbacks_.activate) callbacks_.activate(kTrayActivateSecondary);
}

// GDBus has checked the argument types against the introspection text, so g_variant_get may rely
// on them. Each branch has to answer the invocation exactly once, since answering consumes it.
void CStatusNotifierItem::MenuCall(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
  std::string_view m(method);
  auto known = [](int32_t id) { return id == 0 || id == kMenuItemId; };
  auto unknownItem = [&] {
    g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error", "unknown item");
  };
  if (m == "GetLayout") {
    int32_t parent = 0, depth = 0;
    // The list of wanted property names is skipped; the reply carries the full set.
    g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
    if (!known(parent)) return unknownItem();
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(u@(ia{sv}av))", menuRevision_, MenuLayout(parent, depth)));
  } else if (m == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    g_variant_get(parameters, "(aias)", &ids, nullptr);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    int32_t id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
      // Unknown ids are left out of the reply instead of failing the whole call.
      if (known(id)) g_variant_builder_add(&b, "(i@a{sv})", id, MenuItemProperties(id));
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &b));
  } else if (m == "GetProperty") {
    int32_t id = 0;
    const char* name = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &name);
    GVariant* props = known(id) ? MenuItemProperties(id) : nullptr;
    GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
    // props is still floating, as nothing has consumed it; taking and dropping a reference frees
    // it. value holds its own reference and outlives it.
    if (props) g_variant_unref(g_variant_ref_sink(props));
    if (!value) return unknownItem();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (m == "Event") {
    int32_t id = 0;
    const char* event = nullptr;
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    if (!known(id)) return unknownItem();
    bool clicked = id == kMenuItemId && g_strcmp0(event, "clicked") == 0;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (clicked && callbacks_.menu) callbacks_.menu(static_cast<uint32_t>(kMenuItemId));
  } else if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    int32_t id = 0;
    const char* event = nullptr;
    // Several clicks in one group run the callback once, after the reply: two clicks on the entry
    // and one event for an unknown id give one callback and one id in errors.
    bool clicked = false;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      if (!known(id)) g_variant_builder_add(&errors, "i", id);
      if (id == kMenuItemId && g_strcmp0(event, "clicked") == 0) clicked = true;
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    if (clicked && callbacks_.menu) callbacks_.menu(static_cast<uint32_t>(kMenuItemId));
  } else if (m == "AboutToShow") {
    // Label changes are announced by LayoutUpdated when they happen, so there is nothing left to
    // refresh as the menu opens.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)",
                                                                    g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                                    g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

// Both objects share one vtable and one user pointer; the interface name decides which handler
// gets the call.
void CStatusNotifierItem::OnMethodCall(GDBusConnection*, const char*, const char*, const char* interface,
                                       const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                       void* data) {
  auto* self = static_cast<CStatusNotifierItem*>(data);
  if (g_strcmp0(interface, kItemInterface) == 0) {
    self->ItemCall(method, parameters, invocation);
  } else {
    self->MenuCall(method, parameters, invocation);
  }
}

GVariant* CStatusNotifierItem::OnGetProperty(GDBusConnection*, const char*, const char*, const char* interface,
                                             const char* property, GError** error, void* data) {
  auto* self = static_cast<CStatusNotifierItem*>(data);
  GVariant* v = g_strcmp0(interface, kItemInterface) == 0 ? self->ItemProperty(property) : self->MenuProperty(property);
  if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", property);
  return v;
}

}  // namespace qel::ui
