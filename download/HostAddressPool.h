// Host resolution and address vetting for the download engine.
//
// A download host resolves to many addresses, some of which may serve a
// stale or different file. Before the first transfer the host is resolved,
// every address (up to six that agree) is asked for the file's size, and
// only the addresses that report the majority size stay in the pool;
// connections then take addresses least-used first.
//
// Hosts are keyed in lower case (as URLs are split), so a host written with
// capitals is vetted and picked like any other. Addresses are IPv4 in
// network byte order; tables are walked in ascending dotted order.
//
// Threads: every function is thread-safe. The pool's table lock is held only
// for table operations; vetting (InitHost) runs its probes without it, one
// vetting at a time, and installs the vetted table at once when done. A
// download waiting for another's vetting stops waiting when its stop check
// says so.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/HttpParse.h"
#include "platform/base/Mutex.h"

class CDownloadHttp;

// Splits a download URL: scheme, lower-case host, port (the URL's, else 443
// for https, else 80), path with query (blanks as "%20", "+" as "%2B",
// control and non-ASCII bytes as %XX). No scheme means http; https is
// spoken over TLS, every other scheme as plain HTTP. Fails on an empty text,
// a URL without a path ("http://host"), and what qel::http::SplitUrlParts
// refuses.
bool SplitUrl(const std::string& url, qel::http::UrlParts* parts);

using StopCheck = std::function<bool()>;

class HostAddressPool {
 public:
  // The process's pool, created on first use and never destroyed.
  static HostAddressPool& Instance();

  // The url's host has at least one address.
  bool HasAddresses(const std::string& url);
  // Resolves and vets the url's host unless it already has addresses; true
  // when at least one address remains. shouldStop (asked during the probes)
  // abandons the vetting, leaving the host as it was.
  // *failure (when given) says why it failed; *unknownHost tells that the
  // name does not exist.
  bool InitHost(const std::string& url, const StopCheck& shouldStop = {}, std::string* failure = nullptr,
                bool* unknownHost = nullptr);
  // Refills the host's table from a name lookup (use counts 0).
  bool QueryHost(const std::string& host);
  // The least-used address of host (the first unused one, else the one
  // with the lowest count, ascending order breaking ties), its count raised
  // by one; 0 when host has none.
  // Addresses in `avoid` are passed over while the host has others.
  uint32_t PickAddress(const std::string& host, const std::vector<uint32_t>& avoid = {});
  // Lowers the address's count by one, never below 0. Nothing for an empty
  // host, address 0, or an address not in the table.
  void ReleaseAddress(const std::string& host, uint32_t address);
  // domain := the url's host; addresses := its addresses, dotted, joined by
  // ","; true when that text is not empty.
  bool GetDnsInfo(const std::string& url, std::string* domain, std::string* addresses);

  // The host's addresses with their use counts, in ascending order.
  std::vector<std::pair<uint32_t, int>> Addresses(const std::string& host);
  // Forgets every host (tests).
  void Clear();

 private:
  HostAddressPool() = default;
  static uint32_t Key(uint32_t address);  // host order: dotted order

  qel::Mutex mu_;  // guards hosts_ and vetting_
  // host -> (address in host order -> (address, use count))
  std::map<std::string, std::map<uint32_t, std::pair<uint32_t, int>>> hosts_;
  bool vetting_ GUARDED_BY(mu_) = false;  // a vetting runs (one at a time)
  std::condition_variable vetDone_;
};

// The file size that url's server announces to a HEAD request: the last
// "Content-Length:" value (any case) of a final 2xx answer, 0 when unknown.
// Asked over HTTP/1.1 with "connection: close", "Cache-Control: no-cache",
// "Pragma: no-cache" and, when host is not empty, "Host: " + host.
// pinAddress (non-zero) sends the request to that address of the url's
// host (https still verified for the host name).
int64_t ProbeContentLength(const std::string& url, const std::string& host, uint32_t pinAddress = 0,
                           const StopCheck& shouldStop = {});

// The size that most addresses of url's host report (asked one by one with
// the cdnProbe* time-outs, without the pool); 0 when none answers or
// shouldStop says so. With a proxy for the url: the size one request
// through the proxy reports (no name is resolved).
int64_t ProbeCdnFileSize(const std::string& url, const StopCheck& shouldStop = {});
// A present file of localSize bytes matches the CDN's size.
bool CheckCdnFileSize(const std::string& url, int64_t localSize, const StopCheck& shouldStop = {});

// The site-information step before every attempt, on the information
// connection: vets the host when the pool has no addresses for it (sending
// the DNS notification; nothing of this with a proxy for the url), then
// asks size and range support (up to timings.siteInfoTries requests),
// reports the server address (the proxy's behind one), gives the
// address back and closes the connection. Notifications go to the
// connection's owner. False when the host cannot be vetted or every try
// failed; then *outcome (when given) tells why, and whether another attempt
// is pointless: the name does not exist, the certificate cannot be
// verified, the redirects do not end, or every vetted address answered
// that the file is not there or not for us (404, 410, 403, 401; the tries
// then go on until each address has answered).
struct SiteInfoOutcome {
  bool final = false;
  std::string cause;
};
bool FetchRemoteSiteInfo(CDownloadHttp* info, SiteInfoOutcome* outcome = nullptr);
