// The process's TLS client context for CCustomizeSocket: peer verification
// on, TLS 1.2 or later, trusting the CA bundle of the deployment settings
// (the system store when none is set). Internal to net/.
#pragma once

#include <string>

struct ssl_ctx_st;
struct ssl_session_st;
struct bio_method_st;

namespace qel::tls {

// A context for the current CA bundle setting, with a reference the caller
// owns (SSL_CTX_free it, or hand it to SSL_new and free it then). Null, with
// one log line, when the bundle cannot be loaded.
ssl_ctx_st* AcquireClientContext();

// A BIO method over a connected non-blocking socket (BIO data = descriptor)
// that sends with MSG_NOSIGNAL, so a peer that went away never raises
// SIGPIPE.
const bio_method_st* SocketBioMethod();

// Session resumption. A connection points the SSL object's ex_data slot
// SessionKeyIndex() at its key ("host:port", the name its certificate is
// verified for) while the object lives; the tickets the server sends on it
// are kept under that key, one per key, and dropped with the context.
int SessionKeyIndex();
// The kept session for key with a reference the caller owns
// (SSL_SESSION_free), or null.
ssl_session_st* CachedSession(const std::string& key);

// Text of the last OpenSSL error of this thread, "" when none.
std::string LastErrorText();

}  // namespace qel::tls
