// The proxy of one libcurl transfer, chosen by QEL's own rules
// (qel::ProxyEnvironment) instead of libcurl's reading of the environment,
// so that every client of the process takes the same route: the proxy by
// address (its name resolved by qel::ResolveIPv4, so QEL_HOSTS applies) with
// its credentials as separate options, or explicitly no proxy. Header only:
// each library that speaks libcurl links it already.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/ProxyEnvironment.h"
#include "platform/Resolver.h"

namespace qel {

// Sets h's proxy for a request to scheme://host:port. *proxy (when given)
// receives the proxy taken (nullopt: direct; the caller then resolves the
// origin itself, and with a proxy it must not). False when the proxy's name
// does not resolve; h then has no proxy set and the transfer must not run.
inline bool SetCurlProxy(CURL* h, const ProxyEnvironment& env, const std::string& scheme, const std::string& host,
                         uint16_t port, std::optional<ProxyServer>* proxy = nullptr) {
  std::optional<ProxyServer> chosen = env.For(scheme, host, port);
  if (proxy) *proxy = chosen;
  if (!chosen) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // "": no proxy, whatever the environment says
    return true;
  }
  std::string address;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, chosen->host.c_str(), v6) == 1) {
    address = "[" + chosen->host + "]";
    curl_easy_setopt(h, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_WHATEVER));
  } else {
    const std::vector<uint32_t> addresses = ResolveIPv4(chosen->host);
    if (addresses.empty()) {
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      return false;
    }
    address = Ipv4ToText(addresses.front());
  }
  curl_easy_setopt(h, CURLOPT_PROXY, ("http://" + address + ":" + std::to_string(chosen->port)).c_str());
  curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (chosen->HasCredentials()) {
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, chosen->user.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, chosen->password.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, nullptr);
  }
  return true;
}

}  // namespace qel
