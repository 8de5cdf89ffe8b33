// The web-process side of the page bridge, loaded by WebKit into every web
// process of the installer's views. It defines window.external with
// ZXClientFunction (asks the installer over its private D-Bus connection and
// returns the reply text synchronously) and ZXClientLabel (no behaviour).
// The installer hands over the bus address and the call time-out as the
// initialisation data "(si)".
//
// Built without sanitizers: the web process is not instrumented.
#include <webkit2/webkit-web-extension.h>

#include <string>

namespace {

GDBusConnection* g_bus = nullptr;
int g_callTimeoutMs = 30000;
// Longer texts are answered locally: a D-Bus message has a bounded size.
constexpr size_t kMaxText = 16u << 20;
constexpr const char* kUnsupported =
    "{\"status\":404,\"msg\":\"\",\"sesssion_id\":\"5073404\",\"action\":\"ZX_APP_OPEN_BROWSER\","
    "\"result\":\"unsupported method\"}";

JSCValue* ClientFunction(GPtrArray* args, gpointer page) {
  JSCContext* ctx = jsc_context_get_current();
  if (!args || args->len == 0) return jsc_value_new_undefined(ctx);
  char* text = jsc_value_to_string(static_cast<JSCValue*>(g_ptr_array_index(args, 0)));
  if (!text) return jsc_value_new_string(ctx, "");
  size_t size = strlen(text);
  if (size > kMaxText) {
    g_free(text);
    return jsc_value_new_string(ctx, kUnsupported);
  }
  std::string reply;
  if (g_bus) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text, size, 1);
    GError* error = nullptr;
    GVariant* result = g_dbus_connection_call_sync(
        g_bus, nullptr, "/org/qel/Bridge", "org.qel.Bridge", "Call",
        g_variant_new("(t@ay)", static_cast<guint64>(webkit_web_page_get_id(WEBKIT_WEB_PAGE(page))), bytes),
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, g_callTimeoutMs, nullptr, &error);
    if (result) {
      const char* s = nullptr;
      g_variant_get(result, "(&s)", &s);
      reply = s ? s : "";
      g_variant_unref(result);
    } else {
      g_warning("bridge call failed: %s", error ? error->message : "?");
      g_clear_error(&error);
    }
  }
  g_free(text);
  return jsc_value_new_string(ctx, reply.c_str());
}

JSCValue* ClientLabel(GPtrArray*, gpointer) { return jsc_value_new_undefined(jsc_context_get_current()); }

void OnWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* external = jsc_value_new_object(ctx, nullptr, nullptr);
  JSCValue* fn = jsc_value_new_function_variadic(ctx, "ZXClientFunction", G_CALLBACK(ClientFunction), page, nullptr,
                                                 JSC_TYPE_VALUE);
  jsc_value_object_set_property(external, "ZXClientFunction", fn);
  g_object_unref(fn);
  fn = jsc_value_new_function_variadic(ctx, "ZXClientLabel", G_CALLBACK(ClientLabel), nullptr, nullptr,
                                       JSC_TYPE_VALUE);
  jsc_value_object_set_property(external, "ZXClientLabel", fn);
  g_object_unref(fn);
  JSCValue* global = jsc_context_get_global_object(ctx);
  jsc_value_object_define_property_data(global, "external", JSC_VALUE_PROPERTY_ENUMERABLE, external);
  g_object_unref(global);
  g_object_unref(external);
  g_object_unref(ctx);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*,
                                                                               const GVariant* data) {
  const char* address = nullptr;
  if (data && g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE("(si)"))) {
    g_variant_get(const_cast<GVariant*>(data), "(&si)", &address, &g_callTimeoutMs);
  }
  if (address && *address) {
    GError* error = nullptr;
    g_bus = g_dbus_connection_new_for_address_sync(address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
                                                   nullptr, &error);
    if (!g_bus) {
      g_warning("bridge connection failed: %s", error ? error->message : "?");
      g_clear_error(&error);
    }
  }
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(OnWindowObjectCleared),
                   nullptr);
}
