#include "net/CHttpRequest.h"

#include <chrono>
#include <memory>
#include <vector>

#include "app/log/CSimpleLog.h"
#include "net/HttpParse.h"
#include "net/ProxyConnect.h"
#include "platform/Settings.h"

namespace http = qel::http;

int CHttpRequest::Request(const std::string& url, const std::string& contentType, const std::string& body) {
  if (!SetUrl(url)) return -1;
  const qel::Timings& t = qel::Settings::Get().timings;
  // One bound for the whole request, redirects included: every wait of the
  // socket ends by then.
  socket_.SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(t.httpRequestTotalMs));
  std::vector<char> bodyBuffer(kBodyCapacity);
  const int result = Exchange(bodyBuffer.data(), contentType, body);
  if (result != 0 && proxy_) QLOG_ERROR("http request, through proxy=[%s].", proxy_->Name().c_str());
  return result;
}

int CHttpRequest::Exchange(char* bodyBuffer, const std::string& contentType, const std::string& body) {
  const qel::Timings& t = qel::Settings::Get().timings;
  const int maxRedirects = t.maxRedirects;
  for (int redirects = 0;; ++redirects) {
    std::string request = BuildRequest("post", contentType, body);
    std::string response;
    int capacity = kBodyCapacity;
    if (!SendAndReceive(request, &response, bodyBuffer, &capacity)) {
      if (socket_.DeadlinePassed()) QLOG_ERROR("http request, no answer within %d ms.", t.httpRequestTotalMs);
      return -1;
    }
    bool redirected = false;
    if (!EvaluateStatus(response, &redirected)) return -1;
    if (!redirected) return 0;
    if (redirects >= maxRedirects) {
      QLOG_ERROR("http request, too many redirects=[%d].", redirects + 1);
      return -1;
    }
  }
}

bool CHttpRequest::SetUrl(const std::string& url) {
  url_ = url;
  return ParseUrl(url);
}

bool CHttpRequest::ParseUrl(const std::string& text) {
  http::UrlParts parts;
  if (!http::SplitUrlParts(text, &parts) || parts.scheme != "http") {
    QLOG_ERROR("http request, parse url failed!");
    return false;
  }
  host_ = parts.host;
  path_ = parts.path;
  port_ = parts.port;
  proxy_ = qel::ProxyEnvironment::Current().For("http", host_, port_);
  return true;
}

std::string CHttpRequest::UrlDirectory() const { return http::UrlDirectory(url_); }

std::string CHttpRequest::BuildRequest(const std::string& method, const std::string& contentType,
                                       const std::string& body) {
  const bool post = method == "post";
  if (!post && method != "get") return std::string();
  std::string r = post ? "POST " : "GET ";
  r += (proxy_ ? qel::ProxyRequestTarget(host_, port_, path_) : path_) + " HTTP/1.1\r\n";
  r += "Accept: */*\r\n";
  if (referer_.empty()) referer_ = UrlDirectory();
  r += "Referer: " + referer_ + "\r\n";
  r += "User-Agent: Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1; Trident/4.0)\r\n";
  r += "Host: " + host_;
  if (port_ != 80) r.append(":").append(std::to_string(port_));
  r += "\r\n";
  if (post) {
    r += "Content-Type: " + contentType + "\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (proxy_) r += qel::ProxyAuthorizationLine(*proxy_);
  r += "Connection: Close\r\n\r\n";
  if (post) r += body;
  return r;
}

bool CHttpRequest::SendAndReceive(const std::string& request, std::string* response, char* body,
                                  int* bodyCapacity) {
  response->clear();
  if (proxy_) {
    qel::ProxyConnectFailure failure;
    if (!qel::ConnectThroughProxy(socket_, *proxy_, host_, port_, false, &failure)) return false;  // logged there
  } else if (!socket_.ConnectHost(host_, port_)) {
    return false;  // logged by the socket
  }
  if (!socket_.SendText(request)) {
    QLOG_ERROR("http request send failed!");
    socket_.Close();
    return false;
  }
  std::unique_ptr<char[]> buffer(new char[kResponseCapacity]);
  int used = 0;
  while (used < kResponseCapacity) {
    int n = socket_.Receive(buffer.get() + used, kResponseCapacity - used);
    if (n == 0) break;
    if (n < 0) {
      QLOG_INFO("http request receive failed!");
      socket_.Close();
      return false;
    }
    used += n;
  }
  socket_.Close();
  response->assign(buffer.get(), static_cast<size_t>(used));

  size_t end = http::FindHeaderEnd(*response);
  if (end != std::string::npos && body && bodyCapacity && *bodyCapacity > 0) {
    size_t n = std::min(response->size() - end, static_cast<size_t>(*bodyCapacity));
    response->copy(body, n, end);
    *bodyCapacity = static_cast<int>(n);
  }
  return true;
}

bool CHttpRequest::EvaluateStatus(const std::string& response, bool* redirected) {
  *redirected = false;
  const int status = http::StatusCode(response);
  if (status == 0 || status < 200 || status > 399) {
    QLOG_ERROR("http request, response code=[%d].", status);
    return false;
  }
  if (http::FindHeaderEnd(response) == std::string::npos) {
    QLOG_ERROR("http request, response header incomplete.");
    return false;
  }
  std::string_view length;
  int64_t ignored = 0;
  if (http::FindHeader(response, "content-length", &length) && !http::ParseContentLength(length, &ignored)) {
    QLOG_ERROR("http request, response content length invalid.");
    return false;
  }
  if (status >= 200 && status <= 299) return true;

  *redirected = true;
  std::string target;
  if (!http::ResolveRedirect(url_, http::HeaderValue(response, "location"), &target)) {
    QLOG_ERROR("http request, redirect location invalid.");
    return false;
  }
  referer_ = UrlDirectory();
  url_ = target;
  return ParseUrl(target);  // an https or malformed target is refused there
}
