// A minimal HTTP/1.1 POST client on CCustomizeSocket: one request with a
// text body, redirects followed by itself (at most timings.maxRedirects),
// success only for a final 2xx. Plain http only: https URLs are refused.
// With a proxy for the target (qel::ProxyEnvironment), the request goes to
// the proxy in absolute form with the proxy's credentials.
// One instance serves one Request and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include <optional>

#include "net/CCustomizeSocket.h"
#include "platform/ProxyEnvironment.h"

class CHttpRequest {
 public:
  CHttpRequest() = default;
  ~CHttpRequest() = default;
  CHttpRequest(const CHttpRequest&) = delete;
  CHttpRequest& operator=(const CHttpRequest&) = delete;

  // POSTs body with the given content type to url: 0 when the final answer
  // has a 2xx status, -1 otherwise (the reason is in the log). The response
  // body is read and discarded.
  int Request(const std::string& url, const std::string& contentType, const std::string& body);

  // The steps of Request, public for their tests.
  // Keeps url as given (the Referer and redirects are derived from it) and
  // parses it (ParseUrl); the path and query go out as given.
  bool SetUrl(const std::string& url);
  // Fills host, path and port from a URL, and the proxy to take for it;
  // only the http scheme is accepted.
  bool ParseUrl(const std::string& text);
  // The request text for method "get" or "post" (exact, lower case).
  std::string BuildRequest(const std::string& method, const std::string& contentType, const std::string& body);
  // Connects, sends the request and reads the response until the server
  // closes (or 204,800 bytes); copies up to *bodyCapacity body bytes into
  // body when given and sets *bodyCapacity to their count.
  bool SendAndReceive(const std::string& request, std::string* response, char* body, int* bodyCapacity);
  // Judges a response: true for 2xx, and for 3xx whose Location could be
  // followed (host, port and path then name the new target and *redirected
  // is set).
  bool EvaluateStatus(const std::string& response, bool* redirected);
  // The current url without query, cut before its last "/".
  std::string UrlDirectory() const;

  const std::string& Host() const { return host_; }
  const std::string& Path() const { return path_; }
  uint16_t Port() const { return port_; }
  // The proxy the current target is reached through; nullopt: direct.
  const std::optional<qel::ProxyServer>& Proxy() const { return proxy_; }
  const std::string& Referer() const { return referer_; }
  const std::string& Url() const { return url_; }

  // Capacity of the response buffer and of the discarded body buffer.
  static constexpr int kResponseCapacity = 204800;
  static constexpr int kBodyCapacity = 20480;

 private:
  // The request loop of Request (redirects included).
  int Exchange(char* bodyBuffer, const std::string& contentType, const std::string& body);

  CCustomizeSocket socket_;
  std::string host_;     // current target host, lower case, without port
  std::string path_;     // path and query of the target, encoded
  std::string referer_;  // Referer value; set by the first request or a redirect
  std::string url_;      // the current absolute URL (as given, then as redirected)
  uint16_t port_ = 80;
  std::optional<qel::ProxyServer> proxy_;
};
