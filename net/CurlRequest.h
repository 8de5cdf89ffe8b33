// One-shot HTTP(S) request over libcurl: GET, HEAD or POST with extra header
// lines, redirects followed (at most timings.maxRedirects), the response
// text returned. Keeps no state between calls; thread-safe.
//
// Names resolve through qel::ResolveIPv4 (the QEL_HOSTS override, then the
// system resolver) for the first URL and for every redirect target, handed
// to libcurl as CURLOPT_RESOLVE entries. A URL with a proxy
// (qel::ProxyEnvironment: http_proxy, https_proxy, no_proxy) goes through
// it and is not resolved here; libcurl's own reading of the environment is
// switched off. https is verified (chain against
// deployment.caBundle or the system store, and host name); only http and
// https are spoken. Time-outs: timings.curlConnectMs to connect,
// timings.curlTotalMs for the whole call including redirects.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum CurlMethod : int { kCurlGet = 0, kCurlHead = 1, kCurlPost = 2 };

// method: kCurlGet, kCurlHead or kCurlPost. headerLines: complete lines
// ("Name: value") without CR LF; a line holding CR, LF or NUL fails the call.
// forceHttp10: speak HTTP/1.0. captureHeaders: put the response header lines
// (of every response of a redirect chain, with their line ends) in front of
// the result. postData: the POST body, sent with its exact length.
// *errorCode (when given) receives the libcurl result code: 0 on success.
// Result: the captured headers, then the body with every "\r\n" removed;
// whatever arrived when the transfer failed (usually nothing). Header lines
// Authorization, Cookie and Host are not sent on to a redirect target of
// another scheme, host or port. A redirect from https to anything but https
// is refused (CURLE_UNSUPPORTED_PROTOCOL).
std::string CurlRequest(int method, const std::string& url, const std::vector<std::string>& headerLines,
                        bool forceHttp10, bool captureHeaders, const std::string& postData, int* errorCode);

// How far the last transfer of a call got, for a caller that logs the stage
// that failed.
struct CurlStages {
  bool connected = false;  // a connection to the server was made (TLS included)
  bool sent = false;       // the request went out
  bool answered = false;   // a response header came back
  long status = 0;         // its status code
};

// What the overload below adds to a request. Defaults change nothing.
struct CurlOptions {
  // Non-zero (IPv4, network byte order): the URL's host at its port is
  // reached at this address only (CURLOPT_RESOLVE), for the first URL and
  // for every redirect target of the same host and port. The request still
  // names the host, and https still verifies the certificate for it, so one
  // server of a host with many addresses can be asked.
  uint32_t pinAddress = 0;
  // Speak HTTP/1.1 even where libcurl would choose HTTP/2 (https).
  bool http11 = false;
  // Positive: replace timings.curlConnectMs / timings.curlTotalMs.
  int connectMs = 0;
  int totalMs = 0;
  // Asked while the transfer runs; returning true aborts it
  // (CURLE_ABORTED_BY_CALLBACK).
  std::function<bool()> shouldStop;
  // When given: filled with how far the call got.
  CurlStages* stages = nullptr;
};

std::string CurlRequest(int method, const std::string& url, const std::vector<std::string>& headerLines,
                        bool forceHttp10, bool captureHeaders, const std::string& postData, int* errorCode,
                        const CurlOptions& options);
