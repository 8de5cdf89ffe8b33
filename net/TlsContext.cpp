#include "net/TlsContext.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include "app/log/CSimpleLog.h"
#include "platform/Settings.h"

namespace qel::tls {
namespace {

int SocketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int BioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t n = send(SocketOf(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t n = recv(SocketOf(bio), data, static_cast<size_t>(length), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long BioCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioPuts(BIO* bio, const char* text) { return BioWrite(bio, text, static_cast<int>(strlen(text))); }

std::mutex& ContextMutex() {
  static std::mutex mu;
  return mu;
}

// The cached context and the bundle it was made for; guarded by ContextMutex().
SSL_CTX* g_context = nullptr;
std::string g_contextBundle;
// Sessions of g_context's connections by key; guarded by ContextMutex().
// Never destroyed, like the context: connections may outlive static
// destruction at exit.
std::map<std::string, SSL_SESSION*>& g_sessions = *new std::map<std::string, SSL_SESSION*>;
// More keys than this: the oldest are not worth a search, all go.
constexpr size_t kMaxSessions = 64;

// With read-ahead one receive takes what the socket holds, up to this
// much, instead of one TLS record at a time.
constexpr size_t kReadAheadBytes = 128u << 10;

void DropSessions() {
  for (auto& entry : g_sessions) SSL_SESSION_free(entry.second);
  g_sessions.clear();
}

// A new session (TLS 1.3: a ticket after the handshake) of a connection
// that named its key; 1 takes the reference.
int KeepSession(SSL* ssl, SSL_SESSION* session) {
  const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, SessionKeyIndex()));
  if (!key || key->empty() || SSL_SESSION_is_resumable(session) != 1) return 0;
  std::lock_guard<std::mutex> lock(ContextMutex());
  if (SSL_get_SSL_CTX(ssl) != g_context) return 0;  // made for a context since replaced
  auto found = g_sessions.find(*key);
  if (found == g_sessions.end()) {
    if (g_sessions.size() >= kMaxSessions) DropSessions();
    g_sessions.emplace(*key, session);
  } else {
    SSL_SESSION_free(found->second);
    found->second = session;
  }
  return 1;
}

SSL_CTX* MakeContext(const std::string& bundle) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    QLOG_ERROR("socket, tls context failed! err=[%s]", LastErrorText().c_str());
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kReadAheadBytes);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, KeepSession);
  int ok = bundle.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                          : SSL_CTX_load_verify_locations(ctx, bundle.c_str(), nullptr);
  if (ok != 1) {
    QLOG_ERROR("socket, tls ca bundle failed! file=[%s], err=[%s]", bundle.c_str(), LastErrorText().c_str());
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

std::string LastErrorText() {
  unsigned long code = ERR_peek_last_error();
  if (code == 0) return std::string();
  char text[256] = {};
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

SSL_CTX* AcquireClientContext() {
  const std::string bundle = Settings::Get().deployment.caBundle;
  std::lock_guard<std::mutex> lock(ContextMutex());
  if (!g_context || g_contextBundle != bundle) {
    SSL_CTX* fresh = MakeContext(bundle);
    if (!fresh) return nullptr;
    if (g_context) SSL_CTX_free(g_context);  // live connections keep their own reference
    DropSessions();
    g_context = fresh;
    g_contextBundle = bundle;
  }
  SSL_CTX_up_ref(g_context);
  return g_context;
}

int SessionKeyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

SSL_SESSION* CachedSession(const std::string& key) {
  std::lock_guard<std::mutex> lock(ContextMutex());
  auto found = g_sessions.find(key);
  if (found == g_sessions.end()) return nullptr;
  SSL_SESSION_up_ref(found->second);
  return found->second;
}

const BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qel socket");
    if (m) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_puts(m, BioPuts);
      BIO_meth_set_ctrl(m, BioCtrl);
    }
    return m;
  }();
  return method;
}

}  // namespace qel::tls
