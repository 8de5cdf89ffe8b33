/*
 * Keeps, per host, the IPv4 addresses downloads may connect to with a use count each, and learns
 * remote file sizes by HEAD requests. FetchRemoteSiteInfo drives the start of a download: it has
 * InitHost resolve and vet the host when the table is empty, then repeats the information query,
 * steering it away from addresses that refused. InitHost keeps the addresses that agree on the
 * most reported size. PickAddress and ReleaseAddress must be paired so that the counts spread
 * connections. ProbeCdnFileSize takes a similar vote without touching the table, to judge a file
 * already present. The mutex guards the tables and the vetting flag and is not held during network
 * work.
 */
#include "download/HostAddressPool.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>

#include "app/log/CSimpleLog.h"
#include "download/CDownloadHttp.h"
#include "net/CurlRequest.h"
#include "platform/ProxyEnvironment.h"
#include "platform/Resolver.h"
#include "platform/Settings.h"
#include "platform/base/Utf8.h"
#include "platform/base/Mutex.h"

namespace {

// Up to this many addresses agreeing on one size end the probing.
constexpr size_t kEnoughAgreeing = 6;
// How often a download waiting for another's vetting asks its stop check.
constexpr int kStopPollMs = 20;

using SizeVotes = std::map<int64_t, std::vector<uint32_t>>;

// One line for a probe that failed, with the text of the step it failed
// in and libcurl's code as the error.
void LogProbeFailure(const std::string& ip, int code, const CurlStages& stages) {
  // The codes are tested before the stages because a malformed URL also leaves connected false;
  // with the order reversed it would be logged as a connect failure.
  if (code == CURLE_FAILED_INIT || code == CURLE_OUT_OF_MEMORY) {
    QLOG_ERROR("get cdn file size, win http open failed! err=[%d].", code);
  } else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
    QLOG_ERROR("get cdn file size, win http open request failed! ip=[%s], err=[%d].", ip.c_str(), code);
  } else if (code == CURLE_BAD_FUNCTION_ARGUMENT) {
    QLOG_ERROR("get cdn file size, win http add request headers failed! ip=[%s], err=[%d].", ip.c_str(), code);
  } else if (!stages.connected) {
    QLOG_ERROR("get cdn file size, win http connect failed! ip=[%s], err=[%d].", ip.c_str(), code);
  } else if (!stages.sent) {
    QLOG_ERROR("get cdn file size, win http send request failed! ip=[%s], err=[%d].", ip.c_str(), code);
  } else {
    QLOG_ERROR("get cdn file size, win http receive response failed! ip=[%s], err=[%d].", ip.c_str(), code);
  }
}

// The size most addresses reported (the smaller one on a tie); 0 when none.
int64_t MajoritySize(const SizeVotes& votes, const char* prefix) {
  // The map runs from the smallest size up and only a strictly larger count takes the lead, which
  // is what settles a tie. With 100 reported by two addresses, 200 by two and 300 by three, the
  // lead goes from 100 to 300 and 200 never has it. Each change of lead is logged, so the last
  // line names the winner.
  int64_t best = 0;
  size_t count = 0;
  for (const auto& [size, addresses] : votes) {
    if (addresses.size() > count) {
      best = size;
      count = addresses.size();
      QLOG_INFO("%sulfs_max=[%lld], count=[%d]", prefix, static_cast<long long>(best), static_cast<int>(count));
    }
  }
  return best;
}

std::vector<uint32_t> SortedAddresses(std::vector<uint32_t> addresses) {
  std::sort(addresses.begin(), addresses.end(), [](uint32_t a, uint32_t b) { return ntohl(a) < ntohl(b); });
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

// scheme://host:port/path, without the query: the URL a probe asks.
std::string ProbeUrl(const qel::http::UrlParts& parts) {
  // Without a '?' find returns npos and the whole path is kept; "/a/b.bin?x=1" becomes "/a/b.bin".
  return parts.scheme + "://" + parts.host + ":" + std::to_string(parts.port) +
         parts.path.substr(0, parts.path.find('?'));
}

// The Content-Length of the last response in a text of captured header
// lines, when that response is a 2xx; 0 otherwise.
int64_t FinalContentLength(const std::string& text) {
  // Redirects and interim answers leave several header blocks in the text. Only "HTTP/" at the
  // start of a line counts as a new block, and the last one found is the final answer.
  size_t last = std::string::npos;
  for (size_t pos = 0; pos < text.size();) {
    if (text.compare(pos, 5, "HTTP/") == 0) last = pos;
    size_t eol = text.find("\r\n", pos);
    if (eol == std::string::npos) break;
    pos = eol + 2;
  }
  if (last == std::string::npos) return 0;
  const std::string response = text.substr(last);
  const int status = qel::http::StatusCode(response);
  if (status < 200 || status > 299) return 0;
  // Lowering ASCII letters keeps the length, so a position found in the lowered copy is valid in
  // the response itself.
  const std::string lower = qel::AsciiLower(response);
  const size_t at = lower.rfind("content-length:");
  if (at == std::string::npos) return 0;
  const size_t eol = response.find("\r\n", at);
  // A value without its line end may be cut short, and a shortened number would still parse, so it
  // is refused.
  if (eol == std::string::npos) return 0;
  std::string value;
  // 15 is the length of "content-length:". From "Content-Length: 1048576" the loop leaves
  // "1048576", with the blanks dropped before parsing.
  for (char c : response.substr(at + 15, eol - at - 15)) {
    if (c != ' ' && c != '\t') value.push_back(c);
  }
  int64_t size = 0;
  return qel::http::ParseContentLength(value, &size) ? size : 0;
}

}  // namespace

bool SplitUrl(const std::string& url, qel::http::UrlParts* parts) {
  if (url.empty()) return false;
  return qel::http::SplitUrlParts(url, parts);
}

HostAddressPool& HostAddressPool::Instance() {
  static HostAddressPool* pool = new HostAddressPool();  // never destroyed: workers may use it at exit
  return *pool;
}

// Tables are indexed by the host-order value while each entry keeps the network-order address.
// Insertions and lookups must both go through this function or they will miss each other.
uint32_t HostAddressPool::Key(uint32_t address) { return ntohl(address); }

bool HostAddressPool::HasAddresses(const std::string& url) {
  qel::http::UrlParts parts;
  if (!SplitUrl(url, &parts)) return false;
  qel::MutexLock lock(mu_);
  auto it = hosts_.find(parts.host);
  // A host can have an empty table, since QueryHost creates one even when nothing resolved, so
  // finding the host is not enough.
  return it != hosts_.end() && !it->second.empty();
}

// Refreshes a host without probing its addresses. Resolving may block, so it happens before the
// lock is taken. A new answer replaces the table and resets the use counts; an empty answer leaves
// the old addresses in place, and the result is then still true if there were any.
bool HostAddressPool::QueryHost(const std::string& host) {
  const std::string key = qel::AsciiLower(host);
  const std::vector<uint32_t> addresses = SortedAddresses(qel::ResolveIPv4(key));
  size_t count = 0;
  {
    qel::MutexLock lock(mu_);
    auto& table = hosts_[key];
    if (!addresses.empty()) {
      table.clear();
      for (uint32_t a : addresses) table[Key(a)] = {a, 0};
    }
    count = table.size();
  }
  QLOG_INFO("query host=[%s], ip count=[%d]", key.c_str(), static_cast<int>(count));
  return count > 0;
}

// Returns at once when the host already has addresses; otherwise resolves it, lets the addresses
// vote on the file size and stores the winners. The failure text is filled only when resolving
// gave nothing; a stop or a bad URL returns false with it empty.
bool HostAddressPool::InitHost(const std::string& url, const StopCheck& shouldStop, std::string* failure,
                               bool* unknownHost) {
  if (failure) failure->clear();
  if (unknownHost) *unknownHost = false;
  if (url.empty()) {
    QLOG_ERROR("init host url is empty.");
    return false;
  }
  qel::http::UrlParts parts;
  if (!SplitUrl(url, &parts) || parts.host.empty()) {
    QLOG_ERROR("parse url failed!");
    return false;
  }
  const std::string& host = parts.host;
  // One vetting at a time; a download waiting for another's gives up as
  // soon as it is stopped.
  {
    qel::MutexLock lock(mu_);
    // The table check, the flag check and setting the flag happen under one lock, so two downloads
    // cannot both start vetting. The table is looked at again after each wait, so a download
    // waiting for the same host takes over the finished result. A stop does not signal vetDone_,
    // hence the short timed wait. The stop check runs with the mutex held and must not call back
    // into the pool.
    for (;;) {
      auto it = hosts_.find(host);
      if (it != hosts_.end() && !it->second.empty()) return true;
      if (!vetting_) break;
      if (shouldStop && shouldStop()) {
        QLOG_WARN("init host, stopped while another host is vetted.");
        return false;
      }
      vetDone_.wait_for(lock.Native(), std::chrono::milliseconds(kStopPollMs));
    }
    vetting_ = true;
  }
  // Clears the flag on every return below; a path that left it set would block vetting for all
  // hosts. On success the table is stored before this runs, so a woken waiter finds the addresses.
  struct VettingEnds {
    HostAddressPool* pool;
    ~VettingEnds() {
      {
        qel::MutexLock lock(pool->mu_);
        pool->vetting_ = false;
      }
      pool->vetDone_.notify_all();
    }
  } vettingEnds{this};
  std::string error;
  bool unknown = false;
  const std::vector<uint32_t> resolved = SortedAddresses(qel::ResolveIPv4(host, &error, &unknown, shouldStop));
  // Tested before the empty result, so that a cancelled lookup is not reported as a host that
  // could not be resolved.
  if (shouldStop && shouldStop()) {
    QLOG_WARN("init host, stopped.");
    return false;
  }
  QLOG_INFO("query host=[%s], ip count=[%d]", host.c_str(), static_cast<int>(resolved.size()));
  if (resolved.empty()) {
    QLOG_ERROR("query host failed! %s", error.c_str());
    if (failure) *failure = "could not resolve host " + host + ": " + error;
    if (unknownHost) *unknownHost = unknown;
    return false;
  }

  const std::string probeUrl = ProbeUrl(parts);
  SizeVotes votes;
  for (uint32_t address : resolved) {
    QLOG_INFO("host ip=[%s]", qel::Ipv4ToText(address).c_str());
    // A single address stays whatever it reports: its probe would only
    // cost round trips before the download starts.
    if (resolved.size() == 1) break;
    const int64_t size = ProbeContentLength(probeUrl, std::string(), address, shouldStop);
    if (shouldStop && shouldStop()) {
      QLOG_WARN("init host, stopped.");
      return false;
    }
    // An address that failed or gave no length casts no vote; it does not vote for size 0.
    if (size > 0) {
      std::vector<uint32_t>& agreeing = votes[size];
      agreeing.push_back(address);
      if (agreeing.size() >= kEnoughAgreeing) break;
    }
  }
  const int64_t majority = MajoritySize(votes, "");
  std::vector<uint32_t> vetted = resolved;
  // With no vote at all, or a single address, everything resolved is kept, so a server that gives
  // no length stays usable. Otherwise only the winners stay: sizes 500, 500 and 480 from A, B and
  // C keep A and B. Addresses not asked because of the early end are dropped too: if the first six
  // of ten agree, the table holds those six.
  if (majority != 0) {
    vetted = votes[majority];
    for (uint32_t a : resolved) {
      if (std::find(vetted.begin(), vetted.end(), a) == vetted.end()) {
        QLOG_WARN("remove host ip=[%s]", qel::Ipv4ToText(a).c_str());
      }
    }
  }
  {
    qel::MutexLock lock(mu_);
    auto& table = hosts_[host];
    table.clear();
    for (uint32_t a : vetted) table[Key(a)] = {a, 0};
  }
  QLOG_INFO("init host, vaild ip count=[%d]", static_cast<int>(vetted.size()));
  return !vetted.empty();
}

// Takes the least used address and counts the use, which the caller gives back through
// ReleaseAddress. Returns 0 when the host has no addresses.
uint32_t HostAddressPool::PickAddress(const std::string& host, const std::vector<uint32_t>& avoid) {
  qel::MutexLock lock(mu_);
  auto it = hosts_.find(qel::AsciiLower(host));
  if (it == hosts_.end() || it->second.empty()) return 0;
  auto avoided = [&](uint32_t a) { return std::find(avoid.begin(), avoid.end(), a) != avoid.end(); };
  bool others = false;
  // The avoid list is a preference: it applies only while some other address exists. If every
  // address is on it, all are candidates again, so a non-empty table always yields a choice and
  // chosen is never null below.
  for (const auto& [key, entry] : it->second) others = others || !avoided(entry.first);
  std::pair<uint32_t, int>* chosen = nullptr;
  for (auto& [key, entry] : it->second) {
    if (others && avoided(entry.first)) continue;
    // No count can be lower than 0, so the search ends here. With counts 2, 1, 1 the second entry
    // is taken, because an equal count does not replace it.
    if (entry.second == 0) {
      chosen = &entry;
      break;
    }
    if (!chosen || entry.second < chosen->second) chosen = &entry;
  }
  ++chosen->second;
  return chosen->first;
}

// Accepts the 0 that PickAddress returns for no address. The table may have been replaced or
// cleared since the pick, so a missing entry is ignored and a count already at 0 stays there.
void HostAddressPool::ReleaseAddress(const std::string& host, uint32_t address) {
  if (host.empty() || address == 0) return;
  qel::MutexLock lock(mu_);
  auto it = hosts_.find(qel::AsciiLower(host));
  if (it == hosts_.end()) return;
  auto entry = it->second.find(Key(address));
  if (entry != it->second.end() && entry->second.second > 0) --entry->second.second;
}

bool HostAddressPool::GetDnsInfo(const std::string& url, std::string* domain, std::string* addresses) {
  qel::http::UrlParts parts;
  if (!SplitUrl(url, &parts)) return false;
  qel::MutexLock lock(mu_);
  *domain = parts.host;
  addresses->clear();
  auto it = hosts_.find(parts.host);
  if (it != hosts_.end()) {
    for (const auto& [key, entry] : it->second) {
      if (!addresses->empty()) addresses->push_back(',');
      addresses->append(qel::Ipv4ToText(entry.first));
    }
  }
  // The domain is filled in even when this is false for lack of addresses; only a URL that cannot
  // be split leaves both outputs untouched.
  return !addresses->empty();
}

std::vector<std::pair<uint32_t, int>> HostAddressPool::Addresses(const std::string& host) {
  std::vector<std::pair<uint32_t, int>> out;
  qel::MutexLock lock(mu_);
  auto it = hosts_.find(qel::AsciiLower(host));
  if (it != hosts_.end()) {
    for (const auto& [key, entry] : it->second) out.push_back(entry);
  }
  return out;
}

void HostAddressPool::Clear() {
  qel::MutexLock lock(mu_);
  hosts_.clear();
}

// Returns 0 for a failed request as well as for an answer without a usable length; the request's
// code is not examined.
int64_t ProbeContentLength(const std::string& url, const std::string& host, uint32_t pinAddress,
                           const StopCheck& shouldStop) {
  std::vector<std::string> lines = {"connection: close", "Cache-Control: no-cache", "Pragma: no-cache"};
  if (!host.empty()) lines.push_back("Host: " + host);
  CurlOptions options;
  options.pinAddress = pinAddress;
  options.http11 = true;
  options.shouldStop = shouldStop;
  int code = 0;
  const std::string text = CurlRequest(kCurlHead, url, lines, false, true, std::string(), &code, options);
  return FinalContentLength(text);
}

namespace {

// One HEAD request of the size probe, pinned to `pinAddress` unless it is 0
// (through a proxy); `name` is what the log lines call the peer. The final
// answer's length, 0 when it has none, or -1 when the request failed.
int64_t AskProbeSize(const std::string& probeUrl, uint32_t pinAddress, const std::string& name,
                     const StopCheck& shouldStop) {
  const qel::Timings& t = qel::Settings::Get().timings;
  CurlOptions options;
  options.pinAddress = pinAddress;
  options.http11 = true;
  options.connectMs = t.cdnProbeConnectMs;
  options.totalMs = t.cdnProbeTotalMs;
  options.shouldStop = shouldStop;
  CurlStages stages;
  options.stages = &stages;
  int code = 0;
  const std::string text = CurlRequest(kCurlHead, probeUrl, {}, false, true, std::string(), &code, options);
  // A failed request (-1) is kept apart from an answer without a length (0) so that each gets its
  // own log line. Callers treat both as no size.
  if (code != 0) {
    LogProbeFailure(name, code, stages);
    return -1;
  }
  const int64_t size = FinalContentLength(text);
  if (size > 0) return size;
  // No usable length: the status of the answer stands for the error.
  QLOG_ERROR("get cdn file size, win http query headers failed! ip=[%s], size=[%d], index=[%d], err=[%d].",
             name.c_str(), static_cast<int>(size), 0, static_cast<int>(stages.status));
  return 0;
}

// The size probe of a present file behind a proxy: one request through it
// (the addresses of the host are the proxy's business), its size the vote.
int64_t ProbeThroughProxy(const std::string& probeUrl, const qel::ProxyServer& proxy, const StopCheck& shouldStop) {
  const std::string name = proxy.Name();
  QLOG_INFO("get cdn file size, through proxy=[%s]", name.c_str());
  const int64_t size = AskProbeSize(probeUrl, 0, name, shouldStop);
  if (size < 0) return 0;
  QLOG_INFO("get cdn file size, content size count=[%d]", size > 0 ? 1 : 0);
  return size;
}

}  // namespace

// Returns 0 when the size cannot be learned. Unlike InitHost it asks every address, with no early
// end.
int64_t ProbeCdnFileSize(const std::string& url, const StopCheck& shouldStop) {
  if (url.empty()) {
    QLOG_ERROR("get cdn file size, url is empty.");
    return 0;
  }
  qel::http::UrlParts parts;
  if (!SplitUrl(url, &parts)) {
    QLOG_ERROR("get cdn file size, parse url failed!");
    return 0;
  }
  const std::string probeUrl = ProbeUrl(parts);
  if (const auto proxy =
          qel::ProxyEnvironment::Current().For(parts.scheme == "https" ? "https" : "http", parts.host, parts.port)) {
    return ProbeThroughProxy(probeUrl, *proxy, shouldStop);
  }
  SizeVotes votes;
  for (uint32_t address : SortedAddresses(qel::ResolveIPv4(parts.host, nullptr, nullptr, shouldStop))) {
    // A stop discards the votes collected so far, so a partial vote cannot confirm a file.
    if (shouldStop && shouldStop()) return 0;
    const std::string ip = qel::Ipv4ToText(address);
    QLOG_INFO("get cdn file size, host ip=[%s]", ip.c_str());
    const int64_t size = AskProbeSize(probeUrl, address, ip, shouldStop);
    if (size > 0) votes[size].push_back(address);
  }
  // The count logged is that of distinct sizes, not of addresses that answered.
  QLOG_INFO("get cdn file size, content size count=[%d]", static_cast<int>(votes.size()));
  return MajoritySize(votes, "get cdn file size, ");
}

bool CheckCdnFileSize(const std::string& url, int64_t localSize, const StopCheck& shouldStop) {
  const int64_t cdn = ProbeCdnFileSize(url, shouldStop);
  QLOG_INFO("Check Cdn FileSize %lld, =? %lld", static_cast<long long>(cdn), static_cast<long long>(localSize));
  // 0 means unknown, so an empty local file does not match a failed probe even though both numbers
  // are 0.
  return cdn != 0 && cdn == localSize;
}

namespace {

// Answers that say the file is not there or not for us, whoever is asked.
bool IsFinalStatus(int status) { return status == 404 || status == 410 || status == 403 || status == 401; }

}  // namespace

// Returns true once a query succeeds. On failure the outcome holds the cause and whether further
// attempts are pointless (final).
bool FetchRemoteSiteInfo(CDownloadHttp* info, SiteInfoOutcome* outcome) {
  SiteInfoOutcome unused;
  if (!outcome) outcome = &unused;
  *outcome = SiteInfoOutcome();
  if (!info) return false;
  HostAddressPool& pool = HostAddressPool::Instance();
  const std::string url = info->Url();
  const StopCheck stop = [info] { return info->StopRequested(); };
  if (info->Proxy()) {
    // Addresses are the proxy's business: nothing is resolved or vetted.
    QLOG_INFO("get remote site info, through proxy=[%s].", info->Proxy()->Name().c_str());
  } else if (!pool.HasAddresses(url)) {
    bool unknown = false;
    if (!pool.InitHost(url, stop, &outcome->cause, &unknown)) {
      if (!info->StopRequested()) {
        QLOG_ERROR("get remote site info, init host failed!");
        info->Notify(ns_ZOR::kNotifySiteInfoFailed, 1);
      }
      // Only a host the resolver reports as unknown is final; other lookup failures may pass, and
      // a stop says nothing about the host.
      outcome->final = unknown && !info->StopRequested();
      return false;
    }
    std::string domain, addresses;
    if (pool.GetDnsInfo(url, &domain, &addresses)) {
      info->Notify(ns_ZOR::kNotifyDnsInfo, 0, domain + ":" + addresses);
    } else {
      QLOG_ERROR("get dns info failed!");
    }
  }
  bool ok = false;
  const int tries = qel::Settings::Get().timings.siteInfoTries;
  // Addresses that answered with a final status; the next tries ask the others.
  std::vector<uint32_t> refused;
  bool onlyFinal = true;
  for (int attempt = 0; !info->StopRequested(); ++attempt) {
    const size_t vetted = pool.Addresses(info->Host()).size();
    // Tries beyond the setting are allowed only while every failure was a final status and some
    // address has not refused yet. With 3 tries and 5 addresses all answering 404, attempts 0 to 4
    // reach each address once and the fifth refusal ends the loop. One timeout among them brings
    // the limit back to 3.
    if (attempt >= tries && !(onlyFinal && refused.size() < vetted)) break;
    // Bounds the loop when the refused list stops growing, for example because the peer's address
    // cannot be parsed.
    if (attempt >= tries + static_cast<int>(vetted)) break;
    QLOG_INFO("get remote site info, try=[%d]", attempt);
    info->SetAvoidAddresses(refused);
    if (info->QuerySiteInfo()) {
      ok = true;
      break;
    }
    const CDownloadBase::RequestFailure& f = info->LastFailure();
    const std::string peer = info->PeerAddressText();
    outcome->cause = f.text.empty() ? std::string("the answer could not be used") : f.text;
    if (f.kind == CDownloadBase::RequestFailure::kStatus && !peer.empty()) outcome->cause += " from " + peer;
    QLOG_ERROR("get remote site info, try=[%d] failed: %s", attempt, outcome->cause.c_str());
    // Asking another address would not cure these failures, so the remaining tries are skipped.
    if (f.kind == CDownloadBase::RequestFailure::kUnknownHost || f.kind == CDownloadBase::RequestFailure::kTlsVerify ||
        f.kind == CDownloadBase::RequestFailure::kRedirects) {
      outcome->final = true;
      break;
    }
    if (f.kind != CDownloadBase::RequestFailure::kStatus || !IsFinalStatus(f.status)) {
      // Stays false for the rest of the loop: an address that failed in another way may still have
      // the file, so later refusals cannot make the outcome final.
      onlyFinal = false;
      continue;
    }
    uint32_t address = 0;
    // Each address is entered once, because the size of the list is compared with the number of
    // vetted addresses.
    if (qel::ParseIpv4(peer, &address) && std::find(refused.begin(), refused.end(), address) == refused.end()) {
      refused.push_back(address);
    }
    // A host outside the pool (a redirect's) is asked at one address only.
    if (onlyFinal && (vetted == 0 || refused.size() >= vetted)) {
      outcome->final = true;
      outcome->cause = f.text + (vetted > 1 ? " from every address" : std::string());
      break;
    }
  }
  // The refusals concern this query only and must not restrict later requests on the same
  // connection object.
  info->SetAvoidAddresses({});
  const std::string peer = info->PeerAddressText();
  QLOG_INFO("get remote site info, ip=[%s]", peer.c_str());
  info->Notify(ns_ZOR::kNotifyServerAddress, 0, peer);
  if (!ok && !info->StopRequested()) info->Notify(ns_ZOR::kNotifySiteInfoFailed, 2);
  QLOG_INFO("get remote site info, result=[%d]", ok ? 1 : 0);
  info->ReleaseAndClose();
  // Earlier failed tries may have left a cause behind; after a success or a stop there is no
  // failure to report.
  if (ok || info->StopRequested()) *outcome = SiteInfoOutcome();
  return ok;
}
