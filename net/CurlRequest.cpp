/*
 * Performs one HTTP transfer on a fresh libcurl handle and follows redirects itself instead of
 * leaving them to libcurl. Options that hold for the whole call are set once; then each hop sets
 * the remaining time, the URL, the proxy or resolved addresses and the header list, and performs.
 * Callbacks append to two local strings, which are joined at the end. The handle keeps pointers to
 * those strings, the header lists and the caller's arguments, so they have to outlive the last
 * transfer.
 */
#include "net/CurlRequest.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <mutex>

#include "app/log/CSimpleLog.h"
#include "platform/CurlProxy.h"
#include "platform/Resolver.h"
#include "platform/Settings.h"
#include "platform/base/Utf8.h"

namespace {

// Neither text may grow beyond this; a larger answer fails the transfer
// (CURLE_WRITE_ERROR) instead of exhausting memory.
constexpr size_t kMaxText = 16u << 20;

// libcurl takes any return value other than n as a failed write, so returning 0 is what stops the
// transfer at the limit.
size_t AppendText(char* data, size_t size, size_t count, void* user) {
  auto* text = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (text->size() + n > kMaxText) return 0;
  text->append(data, n);
  return n;
}

// call_once makes concurrent first requests wait until the global set-up has finished, so no
// handle is created before it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Origin {
  std::string scheme;
  std::string host;  // without brackets for IPv6 literals
  std::string port;
  bool operator==(const Origin&) const = default;
};

bool UrlOrigin(const std::string& url, Origin* out) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  const CURLUPart parts[] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
  std::string* fields[] = {&out->scheme, &out->host, &out->port};
  for (int i = 0; ok && i < 3; ++i) {
    char* value = nullptr;
    ok = curl_url_get(u, parts[i], &value, i == 2 ? CURLU_DEFAULT_PORT : 0) == CURLUE_OK;
    if (ok) *fields[i] = value;
    curl_free(value);
  }
  curl_url_cleanup(u);
  if (ok && out->host.size() >= 2 && out->host.front() == '[') out->host = out->host.substr(1, out->host.size() - 2);
  if (ok) out->host = qel::AsciiLower(out->host);
  return ok;
}

// The 16 bytes of buf hold either form: 4 are written for IPv4, 16 for IPv6.
bool IsIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Lines that must not follow a redirect to another scheme, host or port.
bool IsOriginBound(const std::string& line) {
  std::string name = qel::AsciiLower(line.substr(0, line.find(':')));
  return name == "authorization" || name == "cookie" || name == "host";
}

// Copies the stretches between the pairs; a lone CR or LF stays. "a\r\nb\nc" becomes "ab\nc".
std::string WithoutCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t start = 0;;) {
    size_t pair = text.find("\r\n", start);
    if (pair == std::string::npos) {
      out.append(text, start, std::string::npos);
      return out;
    }
    out.append(text, start, pair - start);
    start = pair + 2;
  }
}

// A non-zero return makes libcurl abort. user points at the caller's own shouldStop, which stays
// alive because the transfer is synchronous.
int AbortCheck(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const std::function<bool()>*>(user);
  return (*stop)() ? 1 : 0;
}

}  // namespace

std::string CurlRequest(int method, const std::string& url, const std::vector<std::string>& headerLines,
                        bool forceHttp10, bool captureHeaders, const std::string& postData, int* errorCode) {
  return CurlRequest(method, url, headerLines, forceHttp10, captureHeaders, postData, errorCode, CurlOptions());
}

std::string CurlRequest(int method, const std::string& url, const std::vector<std::string>& headerLines,
                        bool forceHttp10, bool captureHeaders, const std::string& postData, int* errorCode,
                        const CurlOptions& options) {
  // Done before anything is allocated, so the early return has nothing to release. A CR or LF
  // would let one entry become several header lines, and a NUL would cut it short at c_str(). The
  // explicit length 3 keeps the NUL in the search set.
  for (const std::string& line : headerLines) {
    if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      QLOG_ERROR("curl request, header line invalid.");
      if (errorCode) *errorCode = CURLE_BAD_FUNCTION_ARGUMENT;
      return std::string();
    }
  }
  GlobalInit();
  CURL* h = curl_easy_init();
  if (!h) {
    QLOG_ERROR("curl request, curl init failed!");
    return std::string();
  }
  const qel::Settings& settings = qel::Settings::Get();
  const qel::Timings& t = settings.timings;

  curl_slist* lines = nullptr;
  curl_slist* foreignLines = nullptr;  // the lines sent to another origin
  // Both lists are built up front; each hop after the first only chooses between them.
  for (const std::string& line : headerLines) {
    lines = curl_slist_append(lines, line.c_str());
    if (!IsOriginBound(line)) foreignLines = curl_slist_append(foreignLines, line.c_str());
  }
  std::string headers;
  std::string body;

  // HTTP/1.0 wins when both versions are asked for.
  if (forceHttp10) {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  } else if (options.http11) {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }
  if (options.shouldStop) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, AbortCheck);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &options.shouldStop);
    // libcurl calls the progress function only while NOPROGRESS is 0.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (captureHeaders) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, AppendText);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &headers);
  }
  if (method == kCurlHead) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (method == kCurlPost) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and does not copy the body. The size set next lets the body hold
    // NUL bytes, which would otherwise end it.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, postData.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postData.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, lines);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, each target resolved by us
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendText);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connectMs > 0 ? options.connectMs : t.curlConnectMs));
  // Keeps libcurl from using signals for its time-outs, which would not suit a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.deployment.caBundle.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, settings.deployment.caBundle.c_str());
  }

  // One deadline covers the whole chain. With a total of 10000 ms and a first hop that took 4000,
  // the second may use at most 6000.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(options.totalMs > 0 ? options.totalMs : t.curlTotalMs);
  const qel::ProxyEnvironment proxies = qel::ProxyEnvironment::Current();
  std::optional<qel::ProxyServer> proxy;  // of the last hop
  std::string current = url;
  Origin first;
  // When the first URL does not parse, no later hop counts as the same origin: the address is not
  // pinned and the origin-bound lines are dropped.
  const bool haveFirst = UrlOrigin(url, &first);
  CURLcode code = CURLE_OK;
  for (int hop = 0;; ++hop) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A spent deadline has to be caught here, because libcurl reads a time-out of 0 as no limit.
    if (left.count() <= 0) {
      code = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());

    curl_slist* resolve = nullptr;
    Origin o;
    const bool parsed = UrlOrigin(current, &o);
    // With a proxy the origin's name is the proxy's business.
    if (parsed && !qel::SetCurlProxy(h, proxies, o.scheme, o.host, static_cast<uint16_t>(std::atoi(o.port.c_str())),
                                     &proxy)) {
      QLOG_ERROR("curl request, proxy=[%s] does not resolve.", proxy->Name().c_str());
      code = CURLE_COULDNT_RESOLVE_PROXY;
      break;
    }
    if (!parsed) curl_easy_setopt(h, CURLOPT_PROXY, "");  // never libcurl's own reading of the environment
    // Giving libcurl the addresses keeps it from looking the name up itself. An address literal
    // needs no entry, and with a proxy the name is not resolved here.
    if (parsed && !proxy && !IsIpLiteral(o.host)) {
      std::vector<uint32_t> addresses;
      if (options.pinAddress != 0 && haveFirst && o == first) {
        addresses.push_back(options.pinAddress);
      } else {
        addresses = qel::ResolveIPv4(o.host);
      }
      if (addresses.empty()) {
        code = CURLE_COULDNT_RESOLVE_HOST;
        break;
      }
      std::string entry = o.host + ":" + o.port + ":";
      for (size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0) entry.push_back(',');
        entry.append(qel::Ipv4ToText(addresses[i]));
      }
      resolve = curl_slist_append(nullptr, entry.c_str());
    }
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
    // Compared with the first origin, not the previous hop, so a chain that leads back to it gets
    // the full list again.
    if (hop > 0) curl_easy_setopt(h, CURLOPT_HTTPHEADER, haveFirst && o == first ? lines : foreignLines);

    code = curl_easy_perform(h);
    // Overwritten after every transfer, so the caller sees the last one performed. A request that
    // went out counts as connected even if the connect time reads 0.
    if (options.stages) {
      curl_off_t connectTime = 0;
      long requestSize = 0, headerSize = 0, status = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectTime);
      curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &requestSize);
      curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &headerSize);
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      *options.stages = CurlStages{connectTime > 0 || requestSize > 0, requestSize > 0, headerSize > 0, status};
    }
    // Detached before the list is freed, so the handle is not left with a dangling pointer.
    curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
    curl_slist_free_all(resolve);
    if (code != CURLE_OK) break;

    long status = 0;
    char* next = nullptr;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // With FOLLOWLOCATION off, this is the absolute URL libcurl would have gone to. The text
    // belongs to the handle, so it is copied into current before the next transfer.
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    // A 3xx without a redirect target, such as 304, is the final answer.
    if (status < 300 || status > 399 || !next) break;
    // hop equals the redirects already followed: with a limit of 5, hops 0 to 4 may redirect and a
    // redirect at hop 5 fails.
    if (hop >= t.maxRedirects) {
      code = CURLE_TOO_MANY_REDIRECTS;
      break;
    }
    // Once on https, never on to plain http: that would give the answer to
    // whoever sits on the path.
    Origin to;
    if (qel::AsciiLower(current.substr(0, 8)) == "https://" && (!UrlOrigin(next, &to) || to.scheme != "https")) {
      QLOG_ERROR("curl request, redirect from https to http refused! url=[%s]", next);
      code = CURLE_UNSUPPORTED_PROTOCOL;
      body.clear();  // the redirect's own page is no answer
      break;
    }
    current = next;
    body.clear();  // only the final response's body is the answer
    // Other redirects, such as 307 and 308, repeat the POST with its body. HEAD is left out of the
    // test because HTTPGET would turn it into a GET.
    if (method == kCurlPost && (status == 301 || status == 302 || status == 303)) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);  // as browsers do: the body is not sent again
    }
  }

  if (code != CURLE_OK) {
    QLOG_ERROR("curl request, curl easy perform failed, code=[%d].", static_cast<int>(code));
    if (proxy) QLOG_ERROR("curl request, through proxy=[%s].", proxy->Name().c_str());
  } else {
    long status = 0;
    code = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK) QLOG_ERROR("curl request, curl easy getinfo failed, code=[%d].", static_cast<int>(code));
    // To libcurl a 407 answer is a completed transfer, so code stays CURLE_OK and the log is the
    // only hint.
    if (code == CURLE_OK && proxy && status == 407) {
      QLOG_ERROR("curl request, proxy=[%s] asks for credentials (407).", proxy->Name().c_str());
    }
  }
  if (errorCode) *errorCode = static_cast<int>(code);
  // The handle refers to the header lists, so it goes first.
  curl_easy_cleanup(h);
  curl_slist_free_all(lines);
  curl_slist_free_all(foreignLines);
  return headers + WithoutCrLf(body);
}
