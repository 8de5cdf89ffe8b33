/*
 * Stands in for the WebKit functions called in this folder: each is defined here under its real
 * name, finds the library's function at its first call and passes the call on. The path runs from
 * a forwarder through Resolve to OpenOnce, which opens the library for whichever caller comes
 * first and leaves the handle in g_library for the rest. Load need not run first, since a
 * forwarder opens the library itself. The handle must stay open once set, because the forwarders
 * keep plain pointers into the library.
 */
#include "ui/browser/WebKitLibrary.h"

#include <dlfcn.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <mutex>

#include "app/log/CSimpleLog.h"

namespace qel::ui {
namespace {

// Null until the library is open, and still null after a failed attempt. It is atomic because
// Loaded reads it without going through the once flag, possibly while another thread is in
// OpenOnce.
std::atomic<void*> g_library{nullptr};

void* OpenOnce() {
  static std::once_flag once;
  // The flag counts as done when the lambda returns, also by the early return after a failure, so
  // a failed open is neither tried nor logged again in this process. Threads that arrive during
  // the open wait here until it ends.
  std::call_once(once, [] {
    // RTLD_NOW binds the symbols at once, so a library that cannot be bound fails here, where it
    // is handled, and not in the middle of a later call.
    void* handle = dlopen(WebKitLibrary::FileName(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      // dlerror may return null, which must not be passed to %s.
      const char* why = dlerror();
      QLOG_ERROR("browser: WebKit not loaded: %s", why ? why : "?");
      return;
    }
    g_library.store(handle);
  });
  return g_library.load();
}

// The library's own function `name`, nullptr when it is not there.
template <typename Fn>
Fn Resolve(const char* name) {
  // A null handle must not reach dlsym: glibc takes it as RTLD_DEFAULT, and that global search
  // could return the forwarder of the same name, which would then call itself. With the real
  // handle only the library and its dependencies are searched.
  void* handle = OpenOnce();
  return handle ? reinterpret_cast<Fn>(dlsym(handle, name)) : nullptr;
}

}  // namespace

// True tells that the library was opened; each function is looked up separately when its forwarder
// first runs.
bool WebKitLibrary::Load() { return OpenOnce() != nullptr; }
bool WebKitLibrary::Loaded() { return g_library.load() != nullptr; }
// Without a slash in the name dlopen searches the linker's usual directories.
const char* WebKitLibrary::FileName() { return "libwebkit2gtk-4.1.so.0"; }

}  // namespace qel::ui

// Each forwarder resolves its target once; the declarations come from
// WebKit's headers, so a signature that differs does not compile.
#define QEL_WEBKIT_FORWARD(ret, name, params, args)                                        \
  extern "C" ret name params {                                                            \
    static const auto fn = qel::ui::Resolve<decltype(&name)>(#name);                      \
    if (!fn) return static_cast<ret>(0);                                                  \
    return fn args;                                                                       \
  }

// The first call of webkit_get_major_version, for instance, opens the library if needed, looks up
// that name and keeps the pointer in its static; the second goes straight to it. A failed lookup
// is kept as well, so that function then answers 0 for good: a null pointer, FALSE or an invalid
// GType, depending on its type. A new entry must list its arguments in the order of its
// parameters, since the compiler misses a swap of equal types, such as scheme and proxyUri.
QEL_WEBKIT_FORWARD(guint, webkit_get_major_version, (void), ())
QEL_WEBKIT_FORWARD(guint, webkit_get_minor_version, (void), ())
QEL_WEBKIT_FORWARD(guint, webkit_get_micro_version, (void), ())
QEL_WEBKIT_FORWARD(GType, webkit_web_view_get_type, (void), ())
QEL_WEBKIT_FORWARD(GType, webkit_response_policy_decision_get_type, (void), ())
QEL_WEBKIT_FORWARD(GType, webkit_navigation_policy_decision_get_type, (void), ())
QEL_WEBKIT_FORWARD(WebKitWebsiteDataManager*, webkit_website_data_manager_new_ephemeral, (void), ())
QEL_WEBKIT_FORWARD(void, webkit_website_data_manager_set_tls_errors_policy,
                   (WebKitWebsiteDataManager * manager, WebKitTLSErrorsPolicy policy), (manager, policy))
QEL_WEBKIT_FORWARD(WebKitWebContext*, webkit_web_context_new_with_website_data_manager,
                   (WebKitWebsiteDataManager * manager), (manager))
QEL_WEBKIT_FORWARD(void, webkit_web_context_set_cache_model, (WebKitWebContext * context, WebKitCacheModel model),
                   (context, model))
QEL_WEBKIT_FORWARD(void, webkit_web_context_set_web_extensions_directory,
                   (WebKitWebContext * context, const gchar* directory), (context, directory))
QEL_WEBKIT_FORWARD(void, webkit_web_context_set_web_extensions_initialization_user_data,
                   (WebKitWebContext * context, GVariant* data), (context, data))
QEL_WEBKIT_FORWARD(void, webkit_web_context_add_path_to_sandbox,
                   (WebKitWebContext * context, const char* path, gboolean readOnly), (context, path, readOnly))
QEL_WEBKIT_FORWARD(void, webkit_web_view_load_uri, (WebKitWebView * view, const gchar* uri), (view, uri))
QEL_WEBKIT_FORWARD(const gchar*, webkit_web_view_get_uri, (WebKitWebView * view), (view))
QEL_WEBKIT_FORWARD(WebKitSettings*, webkit_web_view_get_settings, (WebKitWebView * view), (view))
QEL_WEBKIT_FORWARD(void, webkit_web_view_call_async_javascript_function,
                   (WebKitWebView * view, const char* body, gssize length, GVariant* arguments,
                    const char* worldName, const char* sourceUri, GCancellable* cancellable,
                    GAsyncReadyCallback callback, gpointer data),
                   (view, body, length, arguments, worldName, sourceUri, cancellable, callback, data))
QEL_WEBKIT_FORWARD(void, webkit_settings_set_javascript_can_open_windows_automatically,
                   (WebKitSettings * settings, gboolean enabled), (settings, enabled))
QEL_WEBKIT_FORWARD(void, webkit_settings_set_enable_write_console_messages_to_stdout,
                   (WebKitSettings * settings, gboolean enabled), (settings, enabled))
QEL_WEBKIT_FORWARD(void, webkit_settings_set_enable_developer_extras, (WebKitSettings * settings, gboolean enabled),
                   (settings, enabled))
QEL_WEBKIT_FORWARD(void, webkit_settings_set_allow_universal_access_from_file_urls,
                   (WebKitSettings * settings, gboolean allowed), (settings, allowed))
QEL_WEBKIT_FORWARD(void, webkit_settings_set_allow_file_access_from_file_urls,
                   (WebKitSettings * settings, gboolean allowed), (settings, allowed))
QEL_WEBKIT_FORWARD(void, webkit_policy_decision_ignore, (WebKitPolicyDecision * decision), (decision))
QEL_WEBKIT_FORWARD(gboolean, webkit_response_policy_decision_is_mime_type_supported,
                   (WebKitResponsePolicyDecision * decision), (decision))
QEL_WEBKIT_FORWARD(gboolean, webkit_response_policy_decision_is_main_frame_main_resource,
                   (WebKitResponsePolicyDecision * decision), (decision))
QEL_WEBKIT_FORWARD(WebKitURIResponse*, webkit_response_policy_decision_get_response,
                   (WebKitResponsePolicyDecision * decision), (decision))
QEL_WEBKIT_FORWARD(guint, webkit_uri_response_get_status_code, (WebKitURIResponse * response), (response))
QEL_WEBKIT_FORWARD(const gchar*, webkit_uri_response_get_uri, (WebKitURIResponse * response), (response))
QEL_WEBKIT_FORWARD(WebKitNavigationAction*, webkit_navigation_policy_decision_get_navigation_action,
                   (WebKitNavigationPolicyDecision * decision), (decision))
QEL_WEBKIT_FORWARD(WebKitURIRequest*, webkit_navigation_action_get_request, (WebKitNavigationAction * action),
                   (action))
QEL_WEBKIT_FORWARD(const gchar*, webkit_uri_request_get_uri, (WebKitURIRequest * request), (request))
QEL_WEBKIT_FORWARD(void, webkit_download_cancel, (WebKitDownload * download), (download))
QEL_WEBKIT_FORWARD(void, webkit_website_data_manager_set_network_proxy_settings,
                   (WebKitWebsiteDataManager * manager, WebKitNetworkProxyMode mode, WebKitNetworkProxySettings* settings),
                   (manager, mode, settings))
QEL_WEBKIT_FORWARD(WebKitNetworkProxySettings*, webkit_network_proxy_settings_new,
                   (const gchar* defaultProxyUri, const gchar* const* ignoreHosts), (defaultProxyUri, ignoreHosts))
QEL_WEBKIT_FORWARD(void, webkit_network_proxy_settings_add_proxy_for_scheme,
                   (WebKitNetworkProxySettings * settings, const gchar* scheme, const gchar* proxyUri),
                   (settings, scheme, proxyUri))
QEL_WEBKIT_FORWARD(void, webkit_network_proxy_settings_free, (WebKitNetworkProxySettings * settings), (settings))
QEL_WEBKIT_FORWARD(void, webkit_web_context_set_sandbox_enabled, (WebKitWebContext * context, gboolean enabled),
                   (context, enabled))
