// The way through an HTTP proxy for the hand-written HTTP clients (the
// download connections and CHttpRequest):
//   - plain http: a TCP connection to the proxy; the caller sends its
//     request in absolute form (ProxyRequestTarget) with the proxy's
//     credentials (ProxyAuthorizationLine);
//   - https: a TCP connection to the proxy, "CONNECT host:port" with the
//     credentials, and on a 2xx answer TLS with the origin inside the
//     tunnel, its certificate verified for the origin's name.
// The proxy's name is resolved by qel::ResolveIPv4; the origin's name is
// never resolved here (it is the proxy's business). Every failure is one
// log line naming the proxy by ProxyServer::Name() (never its credentials).
#pragma once

#include <cstdint>
#include <string>

#include "net/CCustomizeSocket.h"
#include "platform/ProxyEnvironment.h"

namespace qel {

struct ProxyConnectFailure {
  // How the connection failed at the transport or TLS step (kNone when the
  // proxy answered the CONNECT request with something other than 2xx).
  CCustomizeSocket::Failure transport = CCustomizeSocket::Failure::kNone;
  int status = 0;    // the proxy's status for CONNECT (407: it wants credentials); 0 otherwise
  std::string text;  // in words, naming the proxy
};

// Connects socket to proxy and, with tls, opens the tunnel to host:port and
// speaks TLS with host in it. The CONNECT exchange is bounded by
// timings.socketConnectMs (and the socket's deadline). False with *failure
// filled; the socket is closed then.
bool ConnectThroughProxy(CCustomizeSocket& socket, const ProxyServer& proxy, const std::string& host,
                         uint16_t port, bool tls, ProxyConnectFailure* failure);

// "http://host[:port]" + path: the request target of a plain-http request
// sent to a proxy (the port only when it is not 80).
std::string ProxyRequestTarget(const std::string& host, uint16_t port, const std::string& path);
// "Proxy-Authorization: Basic ...\r\n", or "" when the proxy has no
// credentials.
std::string ProxyAuthorizationLine(const ProxyServer& proxy);

}  // namespace qel
