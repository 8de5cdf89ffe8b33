// What every embedded view of the process shares: one WebKit web context
// with an ephemeral website-data manager (nothing of the pages is stored on
// disk), web processes in WebKit's sandbox, TLS errors failing the load,
// downloads cancelled, and the page bridge: our web-process extension,
// found in the folder qel wrote it to at start (SetExtensionFolder) or else
// written from the executable's resources into a root-owned 0700 folder of
// the session's own, and the private D-Bus server (in a 0700 folder of the
// runtime folder, allowed in WebKit's sandbox) that answers its synchronous
// calls on the UI thread. The folders the session made are removed when it
// ends.
//
// UI thread only. Views hold the session by shared_ptr; Acquire() hands out
// the live one or makes a new one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GDBusServer GDBusServer;
typedef struct _GDBusConnection GDBusConnection;

namespace qel::ui {

inline constexpr const char* kBridgeExtensionResType = "SO";
inline constexpr uint32_t kBridgeExtensionResId = 150;
inline constexpr const char* kBridgeExtensionFile = "libqelbridge.so";

class CBrowserSession {
 public:
  using Opener = std::function<int(const std::string& url)>;

  static std::shared_ptr<CBrowserSession> Acquire();
  // The root-owned 0700 folder that holds the extension as kBridgeExtensionFile
  // (written at start); "" (the default): each session writes its own.
  // UI thread, before the first session.
  static void SetExtensionFolder(std::string folder);
  ~CBrowserSession();
  CBrowserSession(const CBrowserSession&) = delete;
  CBrowserSession& operator=(const CBrowserSession&) = delete;

  WebKitWebContext* Context() const { return context_; }
  // Whether the bridge is available to pages (extension and server up).
  bool BridgeReady() const { return bridgeReady_; }
  // Whether web processes run in WebKit's sandbox; without it the views
  // load nothing.
  bool Sandboxed() const { return sandboxed_; }
  // Replaces how bridge URLs are opened (default: OpenBridgeUrl).
  void SetOpener(Opener opener) { opener_ = std::move(opener); }
  const std::string& SocketFolder() const { return busDir_; }
  const std::string& ExtensionFolder() const { return extDir_; }

 private:
  CBrowserSession();
  bool StartBridge();
  static void OnNewConnection(GDBusServer*, GDBusConnection* connection, void* self);
  static void OnMethodCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                           void* parameters, void* invocation, void* self);
  static void OnClosed(GDBusConnection* connection, int, void*, void* self);

  WebKitWebContext* context_ = nullptr;
  GDBusServer* server_ = nullptr;
  std::vector<GDBusConnection*> connections_;
  std::string extDir_, extFile_, busDir_, busPath_;
  std::string ownExtDir_;  // the extension's folder when this session made it
  bool bridgeReady_ = false;
  bool sandboxed_ = false;
  Opener opener_;
};

}  // namespace qel::ui
