/*
 * Sets up the web context that the embedded views share and answers the calls their pages make.
 * The constructor fixes the context's policies and then starts the bridge, a private D-Bus server
 * on a Unix socket whose address reaches the web processes through the extension's initialization
 * data. A new connection gets the bridge object registered, and a call on it runs from
 * OnMethodCall through BridgeReply to the opener. If the bridge cannot start, the context still
 * exists and BridgeReady is false.
 */
#include "ui/browser/CBrowserSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "app/log/CSimpleLog.h"
#include "platform/ProxyEnvironment.h"
#include "platform/Resolver.h"
#include "platform/Resources.h"
#include "platform/Settings.h"
#include "ui/browser/BridgeProtocol.h"

namespace qel::ui {
namespace {

// The signature has to agree with OnMethodCall, which unpacks "(t@ay)" and answers with "(s)". As
// a byte array the text need not be valid UTF-8, which D-Bus demands of a string.
constexpr const char* kInterfaceXml =
    "<node><interface name='org.qel.Bridge'>"
    "<method name='Call'><arg type='t' name='page' direction='in'/><arg type='ay' name='text' direction='in'/>"
    "<arg type='s' name='reply' direction='out'/></method>"
    "</interface></node>";

// A folder we own that nobody else may write into, else "".
std::string CheckedBase(const char* path) {
  if (!path || path[0] != '/') return {};
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link is turned down even when it leads to a
  // folder.
  if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  bool sticky = (st.st_mode & S_ISVTX) != 0;
  // Besides our own folder, root's sticky one passes: /tmp with mode 1777 is accepted, because the
  // sticky bit keeps other users from renaming or deleting our entries there.
  if (st.st_uid != geteuid() && !(st.st_uid == 0 && sticky)) return {};
  if ((st.st_mode & 022) != 0 && !sticky) return {};
  return path;
}

// A new 0700 folder (mkdtemp) in the first usable base, "" when none.
std::string MakePrivateFolder(std::initializer_list<const char*> bases, const char* prefix) {
  for (const char* b : bases) {
    std::string base = CheckedBase(b);
    if (base.empty()) continue;
    std::string templ = base + "/" + prefix + "XXXXXX";
    // mkdtemp replaces the six X's in place, so templ holds the real name afterwards. On failure
    // the next base is tried.
    if (mkdtemp(templ.data())) return templ;
  }
  return {};
}

bool WriteNewFile(const std::string& path, const std::string& bytes) {
  // O_EXCL makes the call fail when the name exists already, even as a dangling link, so nothing
  // is overwritten.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than offered; the loop goes on from what is done.
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  return close(fd) == 0;
}

gboolean OnAuthorize(GDBusAuthObserver*, GIOStream*, GCredentials* credentials, gpointer) {
  if (!credentials) return FALSE;
  GError* error = nullptr;
  uid_t uid = g_credentials_get_unix_user(credentials, &error);
  g_clear_error(&error);
  // On an error uid is -1 converted to uid_t, which no process has as its effective id, so the
  // comparison also refuses a peer whose user is unknown.
  return uid == geteuid();
}

// EXTERNAL takes the peer's identity from the socket's credentials, the same source OnAuthorize
// compares; the cookie mechanism GDBus also offers is turned down.
gboolean OnAllowMechanism(GDBusAuthObserver*, const gchar* mechanism, gpointer) {
  return g_strcmp0(mechanism, "EXTERNAL") == 0;
}

void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  QLOG_WARN("browser: download refused.");
  webkit_download_cancel(download);
}

// WebKit ends the whole process when its sandbox's helpers cannot be
// started, so it is asked for the sandbox only when both are there (the
// WebKit package depends on them).
bool SandboxToolsPresent() {
  return access("/usr/bin/bwrap", X_OK) == 0 && access("/usr/bin/xdg-dbus-proxy", X_OK) == 0;
}

// Held weakly, so the session ends with its last view and the next Acquire makes a new one.
std::weak_ptr<CBrowserSession>& Live() {
  static std::weak_ptr<CBrowserSession> live;  // UI thread only
  return live;
}

// The pages take the proxies every other request of QEL takes
// (qel::ProxyEnvironment), not the desktop's settings: each proxy by its
// address (our resolver's answer), with its credentials.
void UseProxies(WebKitWebsiteDataManager* data) {
  const qel::ProxyEnvironment env = qel::ProxyEnvironment::Current();
  // The mode is set even when no proxy is used, since WebKit's default would follow the desktop's
  // settings.
  if (env.Empty() || env.BypassAll()) {
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    return;
  }
  const auto uri = [](const qel::ProxyServer& p) {
    // A colon marks an IPv6 literal, which a URI needs in brackets: "::1" becomes "[::1]". A host
    // name is replaced by the first IPv4 address found and stays as it is when there is none.
    std::string host = p.host;
    if (host.find(':') != std::string::npos) {
      host = "[" + host + "]";
    } else if (const std::vector<uint32_t> a = qel::ResolveIPv4(p.host); !a.empty()) {
      host = qel::Ipv4ToText(a.front());
    }
    std::string credentials;
    if (p.HasCredentials()) {
      // Escaped because an '@' or ':' inside would shift where the host begins: the user "a@b"
      // goes in as "a%40b".
      char* user = g_uri_escape_string(p.user.c_str(), nullptr, FALSE);
      char* password = g_uri_escape_string(p.password.c_str(), nullptr, FALSE);
      credentials = std::string(user) + ":" + password + "@";
      g_free(user);
      g_free(password);
    }
    return "http://" + credentials + host + ":" + std::to_string(p.port);
  };
  std::vector<const char*> ignore;
  for (const std::string& entry : env.NoProxyEntries()) ignore.push_back(entry.c_str());
  ignore.push_back(nullptr);
  // No default proxy is given, so a scheme without an entry of its own connects directly.
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(nullptr, ignore.data());
  if (env.Http()) webkit_network_proxy_settings_add_proxy_for_scheme(settings, "http", uri(*env.Http()).c_str());
  if (env.Https()) webkit_network_proxy_settings_add_proxy_for_scheme(settings, "https", uri(*env.Https()).c_str());
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
  QLOG_INFO("browser: proxies %s.", env.Describe().c_str());
}

std::string& GivenExtensionFolder() {
  static std::string folder;  // UI thread only
  return folder;
}

}  // namespace

std::shared_ptr<CBrowserSession> CBrowserSession::Acquire() {
  if (auto s = Live().lock()) return s;
  // make_shared cannot reach the private constructor.
  std::shared_ptr<CBrowserSession> s(new CBrowserSession());
  Live() = s;
  return s;
}

// A session copies the folder while it is constructed, so a change reaches only sessions made
// later.
void CBrowserSession::SetExtensionFolder(std::string folder) { GivenExtensionFolder() = std::move(folder); }

CBrowserSession::CBrowserSession() : opener_(OpenBridgeUrl) {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  webkit_website_data_manager_set_tls_errors_policy(data, WEBKIT_TLS_ERRORS_POLICY_FAIL);
  UseProxies(data);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager.
  g_object_unref(data);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Web content runs in WebKit's bubblewrap sandbox, or not at all.
  sandboxed_ = SandboxToolsPresent();
  if (sandboxed_) {
    // WebKit accepts this only before the context has started a web process.
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
  } else {
    QLOG_ERROR("browser: WebKit's sandbox (bwrap, xdg-dbus-proxy) is missing; no page is shown.");
  }
  g_signal_connect(context_, "download-started", G_CALLBACK(OnDownloadStarted), nullptr);
  // Needs the finished context, into which StartBridge enters the extension's folder and the
  // socket folder.
  bridgeReady_ = StartBridge();
}

bool CBrowserSession::StartBridge() {
  busDir_ = MakePrivateFolder({g_get_user_runtime_dir(), g_get_tmp_dir(), "/tmp"}, "qel-bridge-");
  if (busDir_.empty()) {
    QLOG_ERROR("browser: no private folder for the page bridge.");
    return false;
  }
  if (!GivenExtensionFolder().empty()) {
    extDir_ = GivenExtensionFolder();  // not ours to remove
  } else {
    std::string so;
    if (!qel::FindResource(kBridgeExtensionResType, kBridgeExtensionResId, &so) || so.empty()) {
      QLOG_ERROR("browser: the page bridge extension is missing.");
      return false;
    }
    ownExtDir_ = MakePrivateFolder({g_get_tmp_dir(), "/tmp"}, "qel-webext-");
    if (ownExtDir_.empty()) {
      QLOG_ERROR("browser: no private folder for the page bridge.");
      return false;
    }
    extDir_ = ownExtDir_;
    extFile_ = extDir_ + "/" + kBridgeExtensionFile;
    if (!WriteNewFile(extFile_, so)) {
      QLOG_ERROR("browser: cannot write the page bridge extension.");
      extFile_.clear();
      return false;
    }
  }
  busPath_ = busDir_ + "/bus";
  std::string address = "unix:path=" + busPath_;
  // The two handlers narrow who may connect: first the mechanism is chosen, then the peer it has
  // identified is checked.
  GDBusAuthObserver* observer = g_dbus_auth_observer_new();
  g_signal_connect(observer, "authorize-authenticated-peer", G_CALLBACK(OnAuthorize), nullptr);
  g_signal_connect(observer, "allow-mechanism", G_CALLBACK(OnAllowMechanism), nullptr);
  char* guid = g_dbus_generate_guid();
  GError* error = nullptr;
  server_ = g_dbus_server_new_sync(address.c_str(), G_DBUS_SERVER_FLAGS_NONE, guid, observer, nullptr, &error);
  g_free(guid);
  g_object_unref(observer);
  if (!server_) {
    QLOG_ERROR("browser: bridge server failed: %s", error ? error->message : "?");
    g_clear_error(&error);
    // Keeps the destructor from unlinking a socket this session did not make.
    busPath_.clear();
    return false;
  }
  // Connected before the start, so no connection can arrive unnoticed.
  g_signal_connect(server_, "new-connection", G_CALLBACK(OnNewConnection), this);
  g_dbus_server_start(server_);

  // These settings have to be in place before the first page loads, because a web process receives
  // them when it starts. The type "(si)" is shared with the extension and has to change on both
  // sides together.
  webkit_web_context_set_web_extensions_directory(context_, extDir_.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context_, g_variant_new("(si)", address.c_str(), qel::Settings::Get().timings.browserBridgeCallMs));
  // The sandbox hides most of the file system, so without this the extension could not reach the
  // socket. FALSE asks for a writable mount.
  webkit_web_context_add_path_to_sandbox(context_, busDir_.c_str(), FALSE);
  return true;
}

CBrowserSession::~CBrowserSession() {
  for (GDBusConnection* c : connections_) {
    // The close runs asynchronously; a "closed" signal arriving afterwards would otherwise call
    // OnClosed with a session that is gone.
    g_signal_handlers_disconnect_by_data(c, this);
    g_dbus_connection_close(c, nullptr, nullptr, nullptr);
    g_object_unref(c);
  }
  if (server_) {
    g_signal_handlers_disconnect_by_data(server_, this);
    g_dbus_server_stop(server_);
    g_object_unref(server_);
  }
  if (context_) {
    g_signal_handlers_disconnect_by_data(context_, nullptr);
    g_object_unref(context_);
  }
  // Non-empty paths mark what this session made: a folder given by SetExtensionFolder is only in
  // extDir_ and stays. Socket and library go before their folders, as rmdir removes only empty
  // ones.
  if (!busPath_.empty()) unlink(busPath_.c_str());
  if (!busDir_.empty()) rmdir(busDir_.c_str());
  if (!extFile_.empty()) unlink(extFile_.c_str());
  if (!ownExtDir_.empty()) rmdir(ownExtDir_.c_str());
}

void CBrowserSession::OnNewConnection(GDBusServer*, GDBusConnection* connection, void* data) {
  auto* self = static_cast<CBrowserSession*>(data);
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
  // The cast hides a mismatch from the compiler, so OnMethodCall has to keep the parameter order
  // of GDBusInterfaceMethodCallFunc.
  static const GDBusInterfaceVTable vtable = {
      reinterpret_cast<GDBusInterfaceMethodCallFunc>(&CBrowserSession::OnMethodCall), nullptr, nullptr, {}};
  GError* error = nullptr;
  if (!g_dbus_connection_register_object(connection, "/org/qel/Bridge", info->interfaces[0], &vtable, self, nullptr,
                                         &error)) {
    QLOG_ERROR("browser: bridge object failed: %s", error ? error->message : "?");
    g_clear_error(&error);
    return;
  }
  // Keeps the connection alive beyond this signal, until OnClosed or the destructor gives the
  // reference up.
  g_object_ref(connection);
  self->connections_.push_back(connection);
  g_signal_connect(connection, "closed", G_CALLBACK(OnClosed), self);
}

void CBrowserSession::OnClosed(GDBusConnection* connection, int, void*, void* data) {
  auto* self = static_cast<CBrowserSession*>(data);
  for (auto it = self->connections_.begin(); it != self->connections_.end(); ++it) {
    if (*it == connection) {
      // The iterator is invalid from here on, hence the return. Our reference goes last, since the
      // connection is still used to remove the handler.
      self->connections_.erase(it);
      g_signal_handlers_disconnect_by_data(connection, self);
      g_object_unref(connection);
      return;
    }
  }
}

void CBrowserSession::OnMethodCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                   void* parameters, void* invocation, void* data) {
  auto* self = static_cast<CBrowserSession*>(data);
  auto* inv = static_cast<GDBusMethodInvocation*>(invocation);
  if (g_strcmp0(method, "Call") != 0) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.qel.Bridge.Error", "unknown method");
    return;
  }
  guint64 page = 0;
  GVariant* bytes = nullptr;
  // "@ay" hands out the array as a new reference. text points into it, so it is released only
  // after the reply is built.
  g_variant_get(static_cast<GVariant*>(parameters), "(t@ay)", &page, &bytes);
  gsize size = 0;
  const char* text = static_cast<const char*>(g_variant_get_fixed_array(bytes, &size, 1));
  // An empty array gives a null pointer, which becomes an empty text and so the unsupported reply.
  // The opener runs inside this call, and the page waits until it returns.
  std::string reply = BridgeReply(std::string_view(text ? text : "", text ? size : 0), self->opener_);
  g_variant_unref(bytes);
  g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", reply.c_str()));
}

}  // namespace qel::ui
