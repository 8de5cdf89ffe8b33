/*
 * Opens the way to an origin on one socket: TCP connect to the proxy, then for TLS a CONNECT
 * request, a read up to the end of the answer's header, a status check and the handshake with the
 * origin. Plain http stops after the TCP connect, and the caller builds its request with the two
 * text helpers. Failures after that connect share one path that fills the record, logs and closes
 * the socket.
 */
#include "net/ProxyConnect.h"

#include <chrono>

#include "app/log/CSimpleLog.h"
#include "net/HttpParse.h"
#include "platform/Settings.h"

namespace qel {
namespace {

// Longest answer header to a CONNECT request.
constexpr size_t kMaxConnectAnswer = 16u << 10;

// A colon marks an IPv6 literal, whose own colons would otherwise run into the port: "::1" and 443
// give "[::1]:443". The host must come without brackets, or they are doubled.
std::string Authority(const std::string& host, uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Keeps the earlier of the socket's deadline and `bound` while it lives.
class DeadlineScope {
 public:
  DeadlineScope(CCustomizeSocket& socket, std::chrono::steady_clock::time_point bound)
      : socket_(socket), saved_(socket.Deadline()) {
    // The scope can shorten the caller's deadline but never extend it: with 3 s left and a bound
    // of 10 s, 3 s stay.
    socket_.SetDeadline(bound < saved_ ? bound : saved_);
  }
  ~DeadlineScope() { socket_.SetDeadline(saved_); }

 private:
  CCustomizeSocket& socket_;
  std::chrono::steady_clock::time_point saved_;
};

}  // namespace

std::string ProxyRequestTarget(const std::string& host, uint16_t port, const std::string& path) {
  const bool v6 = host.find(':') != std::string::npos;
  std::string target = "http://" + (v6 ? "[" + host + "]" : host);
  if (port != 80) target += ":" + std::to_string(port);
  // path is appended as it is, so it must bring its leading slash.
  return target + path;
}

std::string ProxyAuthorizationLine(const ProxyServer& proxy) {
  if (!proxy.HasCredentials()) return std::string();
  // The line carries its own CRLF, so the caller can paste the result into a header block even
  // when it is empty, without a blank line ending the header early.
  return "Proxy-Authorization: " + proxy.BasicAuthorization() + "\r\n";
}

bool ConnectThroughProxy(CCustomizeSocket& socket, const ProxyServer& proxy, const std::string& host,
                         uint16_t port, bool tls, ProxyConnectFailure* failure) {
  *failure = ProxyConnectFailure();
  const std::string name = proxy.Name();
  if (!socket.ConnectHost(proxy.host, proxy.port)) {
    failure->transport = socket.LastFailure();
    // kNone is kept for a proxy that answered with a refusal, so a failed connect without a
    // recorded reason becomes kOther.
    if (failure->transport == CCustomizeSocket::Failure::kNone) failure->transport = CCustomizeSocket::Failure::kOther;
    failure->text = "the proxy " + name + " cannot be reached" +
                    (socket.LastFailureText().empty() ? std::string() : ": " + socket.LastFailureText());
    QLOG_ERROR("proxy, connect failed! proxy=[%s], %s", name.c_str(), failure->text.c_str());
    return false;
  }
  if (!tls) return true;

  const std::string authority = Authority(host, port);
  const auto fail = [&](CCustomizeSocket::Failure transport, int status, const std::string& text) {
    failure->transport = transport;
    failure->status = status;
    failure->text = text;
    QLOG_ERROR("proxy, tunnel to [%s] failed! proxy=[%s], %s", authority.c_str(), name.c_str(), text.c_str());
    socket.Close();
    return false;
  };
  {
    DeadlineScope bound(socket, std::chrono::steady_clock::now() +
                                    std::chrono::milliseconds(Settings::Get().timings.socketConnectMs));
    const std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" +
                                ProxyAuthorizationLine(proxy) + "\r\n";
    if (!socket.SendText(request)) {
      return fail(CCustomizeSocket::Failure::kOther, 0, "the proxy " + name + " took no CONNECT request");
    }
    std::string answer;
    char buffer[4096];
    size_t end = std::string::npos;
    while (end == std::string::npos) {
      const int n = socket.Receive(buffer, sizeof buffer);
      if (n < 1) {
        return fail(socket.DeadlinePassed() ? CCustomizeSocket::Failure::kTimeout : CCustomizeSocket::Failure::kOther,
                    0, "the proxy " + name + (n == 0 ? " closed the connection" : " did not answer") +
                           " to CONNECT");
      }
      answer.append(buffer, static_cast<size_t>(n));
      end = http::FindHeaderEnd(answer);
      // Only an unfinished header is measured, after each append, so answer can reach 16384 + 4096
      // = 20480 bytes. The break leaves end at npos, which the check below reports as garbage.
      if (end == std::string::npos && answer.size() > kMaxConnectAnswer) break;
    }
    const int status = http::StatusCode(answer);
    if (end == std::string::npos || status == 0) {
      return fail(CCustomizeSocket::Failure::kOther, 0, "the proxy " + name + " answered CONNECT with garbage");
    }
    if (status < 200 || status > 299) {
      const std::string why = status == 407 ? " (it wants credentials)" : std::string();
      return fail(CCustomizeSocket::Failure::kNone, status,
                  "the proxy " + name + " refused CONNECT: " + http::StatusText(answer) + why);
    }
    // The origin speaks only after the client's hello: anything more is not
    // a tunnel.
    if (end != answer.size()) {
      // These bytes have already been taken off the socket, so the TLS handshake would never see
      // them.
      return fail(CCustomizeSocket::Failure::kOther, 0, "the proxy " + name + " sent data after its CONNECT answer");
    }
  }
  // The deadline scope has ended, so the handshake runs under the socket's own deadline again.
  if (!socket.StartTls(host, port)) {
    CCustomizeSocket::Failure transport = socket.LastFailure();
    if (transport == CCustomizeSocket::Failure::kNone) transport = CCustomizeSocket::Failure::kTls;
    return fail(transport, 0, socket.LastFailureText().empty() ? "TLS through the proxy " + name + " failed"
                                                               : socket.LastFailureText() + " (through the proxy " +
                                                                     name + ")");
  }
  return true;
}

}  // namespace qel
