#include "download/CDownloadHttp.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>

#include <unistd.h>
#include <cerrno>

#include "app/log/CSimpleLog.h"
#include "download/HostAddressPool.h"
#include "net/HttpParse.h"
#include "platform/Settings.h"
#include "platform/base/Utf8.h"

namespace {

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*": *total = -1).
bool ParseContentRange(std::string_view value, int64_t* first, int64_t* last, int64_t* total) {
  auto number = [](std::string_view text, int64_t* out) { return qel::http::ParseContentLength(text, out); };
  if (value.size() < 6 || !qel::EqualsIgnoreAsciiCase(value.substr(0, 6), "bytes ")) return false;
  value.remove_prefix(6);
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  if (!number(value.substr(0, dash), first) || !number(value.substr(dash + 1, slash - dash - 1), last)) return false;
  std::string_view t = value.substr(slash + 1);
  if (t == "*") {
    *total = -1;
    return true;
  }
  return number(t, total);
}

int MonthNumber(std::string_view word) {
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  if (word.size() < 3) return 0;
  for (int i = 0; i < 12; ++i) {
    if (qel::EqualsIgnoreAsciiCase(word.substr(0, 3), kMonths[i])) return i + 1;
  }
  return 0;
}

std::string_view NextWord(std::string_view* text) {
  size_t b = text->find_first_not_of(" \t");
  if (b == std::string_view::npos) {
    *text = std::string_view();
    return std::string_view();
  }
  text->remove_prefix(b);
  size_t e = text->find_first_of(" \t");
  std::string_view word = text->substr(0, e);
  text->remove_prefix(e == std::string_view::npos ? text->size() : e);
  return word;
}

}  // namespace

CDownloadHttp::~CDownloadHttp() { Stop(); }

void CDownloadHttp::RequestRange(int64_t* from, int64_t* to) const {
  const int64_t length = SegmentLength();
  *from = start_ + Downloaded() - overlap_;
  *to = length > 0 ? start_ + length - 1 : -1;
  // The single connection that may get the whole file asks for all of it.
  if (index_ >= 0 && !wholeFileAllowed_ && *to >= 0) *to = std::min(*to, *from + RangeBytes() - 1);
}

int64_t CDownloadHttp::RangeBytes() const {
  if (rangeRate_ <= 0) return kRequestChunk;
  const int64_t ms = std::max(1, qel::Settings::Get().timings.rangeTargetMs);
  const int64_t most = bdp_ > 0 ? std::clamp(kRangePerBdp * bdp_, kMinRange, kMaxRange) : kMaxRange;
  return std::clamp(rangeRate_ / 1000 * ms, kMinRange, most);
}

void CDownloadHttp::BeforeReceive(int64_t answerLeft) {
  if (!pipelineDue_) return;
  if (answerLeft > std::max(kMinLead, kLeadPerBdp * bdp_)) return;
  pipelineDue_ = false;
  PipelineNextRange();
}

std::string CDownloadHttp::TargetKey() const {
  return (tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_);
}

void CDownloadHttp::PipelineNextRange() {
  if (!keepAlive_ || !lastKeepsOpen_ || index_ < 0 || chunkedBody_ || !resumeSupported_ || askedTo_ < 0 ||
      servedLast_ != askedTo_) {
    return;
  }
  const int64_t length = SegmentLength();
  if (length <= 0) return;
  const int64_t last = start_ + length - 1;
  if (askedTo_ >= last) return;
  const int64_t from = askedTo_ + 1;
  const int64_t to = ReserveRequest(from, std::min(last, from + RangeBytes() - 1));
  if (to < from) return;  // a takeover left nothing after this answer
  if (!socket_.SendText(ComposeGet(from, to))) {
    // This answer is still read whole; the next range goes on a fresh
    // connection.
    answerKeepsOpen_ = false;
    return;
  }
  pipelined_ = true;
  pendingFrom_ = from;
  pendingTo_ = to;
}

std::string CDownloadHttp::ComposeGet(int64_t from, int64_t to) {
  std::string req;
  req.reserve(256 + path_.size() + url_.size());
  // Through a proxy a plain request names the whole URL (a tunnel carries
  // the origin's own form).
  const bool absolute = proxy_ && !tls_;
  req.append("GET ").append(absolute ? qel::ProxyRequestTarget(host_, port_, path_) : path_).append(" HTTP/1.1\r\n");
  req.append("Accept: */*\r\n");
  if (referer_.empty()) referer_ = qel::http::UrlDirectory(url_);
  req.append("Referer: ").append(referer_).append("\r\n");
  req.append("User-Agent: ").append(kUserAgent).append("\r\n");
  req.append("Host: ").append(host_);
  if (port_ != (tls_ ? 443 : 80)) req.append(":").append(std::to_string(port_));
  req.append("\r\n");
  // Kept alive across the ranges of a segment, and past its last range
  // while other connections run (it may take over part of their segments);
  // the single connection's last range, and every request of the
  // information connection (which reads one header and closes), say Close.
  const bool last = index_ < 0 || !keepAlive_ || to < 0 || (wholeFileAllowed_ && to >= start_ + SegmentLength() - 1);
  if (last) req.append("Connection: Close\r\n");
  if (absolute) req.append(qel::ProxyAuthorizationLine(*proxy_));
  req.append("Range: bytes=").append(std::to_string(from)).append("-");
  if (to >= 0) req.append(std::to_string(to));
  req.append("\r\n");
  // A resumed range asks for the file it continues: a server whose file is
  // another one now answers with the whole file instead.
  if (index_ >= 0 && overlap_ > 0 && !ifRange_.empty()) req.append("If-Range: ").append(ifRange_).append("\r\n");
  req.append("\r\n");
  return req;
}

void CDownloadHttp::PrepareConnection() {
  if (socket_.IsConnected() && (reusable_ || preconnected_) && socketTarget_ == TargetKey()) return;
  ReleaseAndClose();
  if (!ConnectToServer()) {
    // The first step connects again and reports what fails.
    ReleaseAndClose();
    return;
  }
  socketTarget_ = TargetKey();
  preconnected_ = true;
}

bool CDownloadHttp::SendRequestReadHeader(const std::string& request, std::string* response, size_t* bodyBytes,
                                          bool* reused) {
  const bool reuse = (reusable_ || pipelined_ || preconnected_) && socket_.IsConnected() && socketTarget_ == TargetKey();
  const bool sent = reuse && pipelined_;
  if (reused) *reused = reuse && !preconnected_;
  preconnected_ = false;
  SetFailure(RequestFailure::kNone, std::string());
  if (!reuse) {
    ReleaseAndClose();
    if (!ConnectToServer()) {
      TakeConnectFailure();
      QLOG_ERROR("http download, connect failed! %s", failure_.text.c_str());
      return false;
    }
    socketTarget_ = TargetKey();
  }
  reusable_ = false;
  pipelined_ = false;
  // One bound for sending the request and reading the whole header: a
  // server that trickles it a byte at a time cannot hold the connection.
  const int headerMs = qel::Settings::Get().timings.headerReadMs;
  socket_.SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(headerMs));
  struct ClearDeadline {
    CCustomizeSocket& socket;
    ~ClearDeadline() { socket.ClearDeadline(); }
  } clear{socket_};
  const auto late = [&] {
    if (socket_.DeadlinePassed()) QLOG_ERROR("http download, response header not read within %d ms.", headerMs);
  };
  if (!sent && !socket_.SendText(request)) {
    late();
    QLOG_ERROR("http download, send failed!");
    SetFailure(RequestFailure::kOther, "the request could not be sent");
    return false;
  }
  if (!EnsureBuffer(index_ >= 0 ? kBufferSize : 2 * kMaxHeader)) {
    QLOG_WARN("new temp save buf failed!");
    return false;
  }
  size_t len = 0;
  for (;;) {
    int n = socket_.Receive(buffer_.get() + len, static_cast<int>(bufferSize_ - len));
    if (n < 1) {
      QLOG_ERROR("http download, receive failed! size=[%d]", n);
      SetFailure(RequestFailure::kOther, n == 0 ? "the server closed the connection without an answer"
                                                : "no answer from the server");
      late();
      return false;
    }
    const size_t searchFrom = len >= 3 ? len - 3 : 0;
    len += static_cast<size_t>(n);
    std::string_view data(buffer_.get(), len);
    const size_t end = data.find("\r\n\r\n", searchFrom);
    if (end != std::string_view::npos) {
      const size_t headerEnd = end + 4;
      response->assign(buffer_.get(), headerEnd);
      const size_t body = len - headerEnd;
      if (bodyBytes) {
        std::memmove(buffer_.get(), buffer_.get() + headerEnd, body);
        *bodyBytes = body;
      }
      return true;
    }
    if (len > kMaxHeader) {
      QLOG_ERROR("http download, response header too large.");
      return false;
    }
  }
}

bool CDownloadHttp::RangedRequest(bool wantBody, size_t* bodyBytes) {
  const int maxRedirects = qel::Settings::Get().timings.maxRedirects;
  for (int hop = 0;;) {
    // A pipelined request stands only when the answer before it came in
    // whole: it asks from where the written bytes end.
    if (pipelined_ && pendingFrom_ != start_ + Downloaded() - overlap_) ReleaseAndClose();
    if (pipelined_) {
      askedFrom_ = pendingFrom_;
      askedTo_ = pendingTo_;
    } else {
      RequestRange(&askedFrom_, &askedTo_);
      if (index_ >= 0) askedTo_ = ReserveRequest(askedFrom_, askedTo_);
    }
    const std::string request = pipelined_ ? std::string() : ComposeGet(askedFrom_, askedTo_);
    std::string response;
    size_t body = 0;
    bool reused = false;
    if (!SendRequestReadHeader(request, &response, wantBody ? &body : nullptr, &reused)) {
      if (reused && !StopRequested()) {
        // The server closed the kept-alive connection, or no answer came
        // on it: the same range again on a fresh connection.
        QLOG_WARN("http download, no answer on the kept-alive connection, index=[%d], reconnecting.", index_);
        if (++lostAnswers_ >= kMaxLostAnswers) keepAlive_ = false;
        ReleaseAndClose();
        continue;
      }
      QLOG_ERROR("http download, send request failed!");
      if (proxy_) QLOG_ERROR("http download, through proxy=[%s].", proxy_->Name().c_str());
      return false;
    }
    lastKeepsOpen_ = qel::http::KeepsConnectionOpen(response);
    if (reused && index_ >= 0 && !wholeFileAllowed_ && qel::http::StatusCode(response) == 200) {
      // A server that serves ranges only as the first request of a
      // connection: its whole file is not read, the range is asked again
      // on a fresh connection, and so is every range after it.
      QLOG_WARN("http download, the whole file answered a range on a kept-alive connection, index=[%d]; ranges go "
                "on fresh connections.",
                index_);
      keepAlive_ = false;
      ReleaseAndClose();
      continue;
    }
    bool redirected = false;
    if (!ParseDownloadResponse(response, false, &redirected)) {
      QLOG_ERROR("http download, parse response failed!");
      if (proxy_ && !tls_) {
        QLOG_ERROR("http download, through proxy=[%s]%s.", proxy_->Name().c_str(),
                   qel::http::StatusCode(response) == 407 ? ", which asks for credentials (407)" : "");
      }
      socket_.Close();  // not given back: later picks prefer other addresses
      return false;
    }
    if (!redirected) {
      if (bodyBytes) *bodyBytes = body;
      return true;
    }
    if (hop >= maxRedirects) {
      QLOG_ERROR("http download, too many redirects.");
      SetFailure(RequestFailure::kRedirects, "too many redirects (" + std::to_string(maxRedirects) + ")");
      return false;
    }
    ++hop;
    // A redirect's body is not read: the next request goes on a fresh
    // connection (to the new target anyway, most often).
    ReleaseAndClose();
  }
}

bool CDownloadHttp::ParseDownloadResponse(const std::string& response, bool probe, bool* redirected) {
  *redirected = false;
  const int status = qel::http::StatusCode(response);
  if (status == 0) {
    QLOG_ERROR("http download, parse response code=[%d]", status);
    return false;
  }
  if (status >= 300 && status <= 399) {
    *redirected = true;
    const std::string location = qel::http::HeaderValue(response, "location");
    referer_ = qel::http::UrlDirectory(url_);
    std::string target;
    qel::http::UrlParts parts;
    if (!qel::http::ResolveRedirect(url_, location, &target) || !SplitUrl(target, &parts)) {
      if (!probe) QLOG_ERROR("http download, parse response redirect failed!");
      return false;
    }
    if (tls_ && parts.scheme != "https") {
      QLOG_ERROR("http download, redirect from https to http refused! url=[%s]", target.c_str());
      // Another attempt cannot mend it: a final failure, like a redirect loop.
      if (!probe) SetFailure(RequestFailure::kRedirects, "redirected from https to plain http");
      return false;
    }
    if (probe) {
      QLOG_INFO("resume, redirect url=[%s]", target.c_str());
    } else {
      QLOG_INFO("redirect url=[%s]", target.c_str());
      redirectUrl_ = target;
    }
    SetTarget(target, parts);
    return true;
  }
  if (status >= 200 && status <= 299) {
    if (probe) {
      resumeSupported_ = status == 206;
      return true;
    }
    if (qel::http::HeaderValue(response, "content-type").find("error") != std::string::npos) {
      QLOG_WARN("http download, parse response, is error.");
      return false;
    }
    const std::string modified = qel::http::HeaderValue(response, "last-modified");
    if (index_ == -1) {
      int64_t size = -1, first = 0, last = 0, total = -1;
      if (status == 206 &&
          ParseContentRange(qel::http::HeaderValue(response, "content-range"), &first, &last, &total) && total >= 0) {
        size = total;
      } else if (!qel::http::HeaderValue(response, "transfer-encoding").empty() ||
                 !qel::http::ParseContentLength(qel::http::HeaderValue(response, "content-length"), &size)) {
        size = -1;  // a transfer coding makes any Content-Length meaningless
      }
      etag_ = qel::http::HeaderValue(response, "etag");
      lastModifiedText_ = modified;
      remoteSize_.store(size, std::memory_order_release);
      QLOG_INFO("http download, target file size=[%lld]", static_cast<long long>(size));
      Notify(ns_ZOR::kNotifyFileName, 0, UrlFileName());
      Notify(ns_ZOR::kNotifyFileSize, size);
    }
    if (!modified.empty()) {
      const int64_t seconds = ParseLastModified(modified);
      if (seconds != lastModified_) {
        lastModified_ = seconds;
        QLOG_INFO("http download, package last-modified=[%lld].", static_cast<long long>(lastModified_));
      }
    }
    resumeSupported_ = status == 206;
    return index_ >= 0 ? CheckSegmentAnswer(response, status) : true;
  }
  if (status == 416 && index_ == -1 && !probe) {
    // An empty file: no range of it can be served, and the server says so.
    int64_t total = -1;
    const std::string range = qel::http::HeaderValue(response, "content-range");
    if (qel::EqualsIgnoreAsciiCase(range.substr(0, 8), "bytes */") &&
        qel::http::ParseContentLength(range.substr(8), &total) && total == 0) {
      etag_ = qel::http::HeaderValue(response, "etag");
      lastModifiedText_ = qel::http::HeaderValue(response, "last-modified");
      remoteSize_.store(0, std::memory_order_release);
      resumeSupported_ = false;
      QLOG_INFO("http download, target file size=[%lld]", 0LL);
      Notify(ns_ZOR::kNotifyFileName, 0, UrlFileName());
      Notify(ns_ZOR::kNotifyFileSize, 0);
      return true;
    }
  }
  if (probe) {
    QLOG_ERROR("resume, response code=[%d].", status);
  } else {
    QLOG_ERROR("http download, response code=[%d].", status);
    SetFailure(RequestFailure::kStatus, qel::http::StatusText(response), status);
  }
  return false;
}

bool CDownloadHttp::CheckSegmentAnswer(const std::string& response, int status) {
  probeTail_ = false;
  chunkedBody_ = false;
  chunked_.Reset();
  servedLast_ = -1;
  const int64_t length = SegmentLength();
  // Transfer codings: chunked is decoded on the single whole-file
  // connection, nothing else is understood.
  const std::string coding = qel::http::HeaderValue(response, "transfer-encoding");
  if (!coding.empty()) {
    if (!qel::EqualsIgnoreAsciiCase(coding, "chunked") || !wholeFileAllowed_) {
      QLOG_ERROR("http download, transfer encoding=[%s] not accepted, index=[%d].", coding.c_str(), index_);
      return false;
    }
    chunkedBody_ = true;
  }
  if (status == 206) {
    const std::string range = qel::http::HeaderValue(response, "content-range");
    int64_t first = 0, last = 0, total = -1;
    if (!ParseContentRange(range, &first, &last, &total) || last < first) {
      QLOG_ERROR("http download, content range=[%s] does not match bytes=[%lld-%lld].", range.c_str(),
                 static_cast<long long>(askedFrom_), static_cast<long long>(askedTo_));
      return false;
    }
    if (expectedSize_ >= 0 && total >= 0 && total != expectedSize_) {
      QLOG_ERROR("http download, file size=[%lld] differs from the expected size=[%lld].",
                 static_cast<long long>(total), static_cast<long long>(expectedSize_));
      if (total > expectedSize_) oversize_.store(true, std::memory_order_release);
      return false;
    }
    // A server may serve less than asked (a range ending early); the rest
    // is asked for next.
    if (first != askedFrom_ || (askedTo_ >= 0 && last > askedTo_) || last - first + 1 < overlap_) {
      QLOG_ERROR("http download, content range=[%s] does not match bytes=[%lld-%lld].", range.c_str(),
                 static_cast<long long>(askedFrom_), static_cast<long long>(askedTo_));
      return false;
    }
    if (askedTo_ >= 0 && last < askedTo_) {
      QLOG_INFO("http download, content range=[%s] shorter than bytes=[%lld-%lld].", range.c_str(),
                static_cast<long long>(askedFrom_), static_cast<long long>(askedTo_));
    }
    servedLast_ = last;
    return true;
  }
  // The whole file from byte 0: only for the single connection whose
  // segment starts there.
  if (status != 200 || !wholeFileAllowed_ || start_ != 0) {
    if (status == 200 && overlap_ > 0 && !ifRange_.empty() &&
        qel::http::HeaderValue(response, "etag") != ifRange_ &&
        qel::http::HeaderValue(response, "last-modified") != ifRange_) {
      // If-Range did not hold at this server: its file is another one (or
      // another version of it). Refused like any whole-file answer; the
      // address is not given back, so the next attempt prefers others.
      QLOG_ERROR("http download, the server's file differs from the partial file (If-Range=[%s]), start_pos=[%lld].",
                 ifRange_.c_str(), static_cast<long long>(start_));
      return false;
    }
    QLOG_ERROR("http download, range not served, response code=[%d], start_pos=[%lld].", status,
               static_cast<long long>(start_));
    return false;
  }
  int64_t announced = -1;
  const bool known = !chunkedBody_ &&
                     qel::http::ParseContentLength(qel::http::HeaderValue(response, "content-length"), &announced);
  if (known && length > 0 && announced != length) {
    QLOG_ERROR("http download, file size=[%lld] differs from the expected size=[%lld].",
               static_cast<long long>(announced), static_cast<long long>(length));
    if (announced > length) oversize_.store(true, std::memory_order_release);
    return false;
  }
  if (Downloaded() != 0 || overlap_ > 0) {
    QLOG_WARN("http download, whole file answered, restart at byte 0.");
    SetDownloaded(0);
    restarts_.fetch_add(1, std::memory_order_acq_rel);
    overlap_ = 0;
  }
  probeTail_ = !known && !chunkedBody_ && length > 0;
  return true;
}

bool CDownloadHttp::DownloadStep() {
  const int64_t length = SegmentLength();
  QLOG_INFO("http download: will_download=[%lld], downloaded=[%lld]", static_cast<long long>(length),
            static_cast<long long>(Downloaded()));
  if (length > 0 && Downloaded() >= length) {
    QLOG_INFO("http download done.");
    return true;
  }
  if (!CDownloadBase::DownloadStep()) return false;
  for (;;) {
    size_t first = 0;
    if (!RangedRequest(true, &first)) {
      QLOG_ERROR("http download, request failed! size=[%d]", static_cast<int>(bufferSize_));
      return false;
    }
    if (overlap_ > 0 && !CheckOverlap(&first)) return false;
    // A ranged answer ends where the server said it ends; the whole file
    // (200) at the segment's.
    answerEnd_ = resumeSupported_ && servedLast_ >= 0 ? servedLast_ - start_ + 1 : -1;
    const int64_t end = answerEnd_;
    answerKeepsOpen_ = keepAlive_ && lastKeepsOpen_ && !chunkedBody_ && end > 0;
    pipelineDue_ = answerKeepsOpen_;
    const int64_t before = Downloaded();
    const auto began = std::chrono::steady_clock::now();
    const bool ok = ReceiveAndSave(first);
    answerEnd_ = -1;
    answerKeepsOpen_ = false;
    pipelineDue_ = false;
    // The rate that sizes the next ranges, from an answer long enough to
    // tell.
    const int64_t got = Downloaded() - before;
    const int64_t us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count();
    if (got >= kMinRange && us >= 1000) {
      rangeRate_ = got * 1000000 / us;
      const int64_t rtt = socket_.RoundTripMicros();
      if (rtt > 0) {
        bdp_ = std::max<int64_t>(1, rangeRate_ / 1000 * rtt / 1000);
        roundTripUs_.store(rtt, std::memory_order_relaxed);
      }
    }
    if (ok) return true;
    // The next range follows only when this answer came in whole.
    if (end < 0 || Downloaded() < end || Downloaded() >= SegmentLength() || StopRequested() || Oversize()) {
      return false;
    }
  }
}

bool CDownloadHttp::CheckOverlap(size_t* first) {
  const size_t n = static_cast<size_t>(overlap_);
  while (*first < n) {
    const int got = socket_.Receive(buffer_.get() + *first, static_cast<int>(bufferSize_ - *first));
    if (got < 1) {
      QLOG_ERROR("http download, receive failed! size=[%d]", got);
      return false;
    }
    *first += static_cast<size_t>(got);
  }
  const int64_t at = start_ + Downloaded() - overlap_;
  std::unique_ptr<char[]> saved(new char[n]);
  size_t have = 0;
  while (have < n) {
    const ssize_t r = pread(fd_, saved.get() + have, n - have, at + static_cast<int64_t>(have));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    have += static_cast<size_t>(r);
  }
  if (have != n || std::memcmp(saved.get(), buffer_.get(), n) != 0) {
    QLOG_ERROR("http download, the file on the server differs from the partial file before [%lld].",
               static_cast<long long>(at + overlap_));
    stale_.store(true, std::memory_order_release);
    return false;
  }
  std::memmove(buffer_.get(), buffer_.get() + n, *first - n);
  *first -= n;
  overlap_ = 0;
  return true;
}

std::string CDownloadBase::IfRangeValidator() const {
  if (!etag_.empty() && etag_.compare(0, 2, "W/") != 0) return etag_;
  return lastModifiedText_;
}

bool CDownloadHttp::QuerySiteInfo() {
  // Only the header is read: a small receive window keeps the server from
  // pushing much of the body before the connection is closed.
  socket_.SetReceiveBufferSize(kInfoReceiveBuffer);
  if (!RangedRequest(false, nullptr)) {
    QLOG_ERROR("http download, get remote site info pro, request failed!");
    return false;
  }
  if (resumeSupported_ || RemoteSize() == 0) return true;
  const int maxRedirects = qel::Settings::Get().timings.maxRedirects;
  for (int hop = 0; hop <= maxRedirects; ++hop) {
    askedFrom_ = 0;
    askedTo_ = 1;
    std::string response;
    if (!SendRequestReadHeader(ComposeGet(0, 1), &response, nullptr)) {
      QLOG_ERROR("http download, check is support resume, send request failed!");
      break;
    }
    bool redirected = false;
    if (!ParseDownloadResponse(response, true, &redirected)) {
      QLOG_ERROR("http download, check is support resume, parse response failed!");
      break;
    }
    if (!redirected) break;
  }
  return true;
}

std::string CDownloadHttp::UrlFileName() const {
  std::string name = path_.substr(path_.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    size_t e = dot + 1;
    while (e < name.size() && IsAlnum(name[e])) ++e;
    const std::string ext = name.substr(dot + 1, e - dot - 1);
    name = ext.empty() ? name.substr(0, dot) : name.substr(0, dot) + "." + ext;
  }
  return PercentDecode(name);
}

int64_t CDownloadHttp::ParseLastModified(std::string_view value) {
  const size_t comma = value.find(',');
  if (comma == std::string_view::npos) return -1;
  std::string_view rest = value.substr(comma + 1);
  const std::string_view dayText = NextWord(&rest);
  const int monthNumber = MonthNumber(NextWord(&rest));
  const std::string_view yearText = NextWord(&rest);
  const std::string_view timeText = NextWord(&rest);
  int numbers[6] = {0, 0, 0, 0, 0, 0};
  int count = 0;
  auto take = [&](std::string_view text) {
    int64_t v = 0;
    bool any = false;
    for (char c : text) {
      if (c >= '0' && c <= '9') {
        v = v * 10 + (c - '0');
        any = true;
        if (v > 100000) return false;
      } else {
        if (any && count < 6) numbers[count++] = static_cast<int>(v);
        v = 0;
        any = false;
      }
    }
    if (any && count < 6) numbers[count++] = static_cast<int>(v);
    return true;
  };
  // year, month, day, then the time's hour, minute, second
  if (!take(yearText)) return -1;
  if (count != 1) return -1;
  numbers[count++] = monthNumber;
  if (!take(dayText) || count != 3) return -1;
  if (!take(timeText)) return -1;
  const int64_t year = numbers[0] <= 1970 ? 1971 : numbers[0];
  const int64_t month = numbers[1] == 0 ? 1 : numbers[1];
  const int64_t day = numbers[2] == 0 ? 1 : numbers[2];
  if (month > 12 || day > 31 || numbers[3] > 23 || numbers[4] > 59 || numbers[5] > 60) return -1;
  // Days since 1970-01-01 of the (proleptic Gregorian) date; the value is
  // read as the GMT it is written in.
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = y / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + numbers[3] * 3600 + numbers[4] * 60 + numbers[5];
}
