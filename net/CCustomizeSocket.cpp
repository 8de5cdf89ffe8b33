#include "net/CCustomizeSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <cstring>

#include "app/log/CSimpleLog.h"
#include "net/TlsContext.h"
#include "platform/Resolver.h"
#include "platform/Settings.h"

namespace {

using Clock = std::chrono::steady_clock;

// The highest SO_RCVLOWAT asked for (see Receive).
constexpr int kMaxLowWater = 32 << 10;

Clock::time_point After(int ms) { return Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms); }

// Waits for events on fd until the deadline: 1 when ready (or in error or
// hung up: the next call tells which), 0 at the deadline, -1 when poll
// fails (errno set).
int WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounded up: a wait that ends within the next millisecond must not
    // turn into polls that return at once until it has passed.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p {fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(left > 0x7FFFFFFF ? 0x7FFFFFFF : left));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 && Clock::now() < deadline) continue;  // woke early: wait out the rest
    return r > 0 ? 1 : r;
  }
}

bool IsIpLiteral(const std::string& host) {
  in_addr a4 {};
  in6_addr a6 {};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

CCustomizeSocket::CCustomizeSocket() = default;

CCustomizeSocket::~CCustomizeSocket() { Close(); }

bool CCustomizeSocket::Aborted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return aborted_;
}

void CCustomizeSocket::DropSocket() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void CCustomizeSocket::SetFailure(Failure failure, const std::string& text) {
  failure_ = failure;
  failureText_ = text;
}

namespace {

CCustomizeSocket::Failure ConnectFailure(int error) {
  switch (error) {
    case ECONNREFUSED:
      return CCustomizeSocket::Failure::kRefused;
    case ETIMEDOUT:
      return CCustomizeSocket::Failure::kTimeout;
    default:
      return CCustomizeSocket::Failure::kOther;
  }
}

std::string ErrorText(int error) {
  if (error == ECONNREFUSED) return "connection refused";
  if (error == ETIMEDOUT) return "connection timed out";
  char buffer[128];
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

bool CCustomizeSocket::Connect(uint32_t address, uint16_t port, const std::string& tlsHost) {
  Close();
  SetFailure(Failure::kNone, std::string());
  const qel::Timings& t = qel::Settings::Get().timings;
  const Clock::time_point deadline = Capped(After(t.socketConnectMs));

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    QLOG_ERROR("socket, create failed!, err=[%d]", errno);
    return false;
  }
  bool aborted;
  {
    std::lock_guard<std::mutex> lock(mu_);  // from here on Abort() reaches the new socket
    aborted = aborted_;
    if (!aborted) fd_ = fd;
  }
  if (aborted) {
    close(fd);
    QLOG_WARN("socket, connect aborted.");
    return false;
  }
  const std::string ipText = qel::Ipv4ToText(address);
  // Before connect: the window scale is chosen from the buffer at the SYN.
  if (receiveBuffer_ > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof receiveBuffer_) != 0) {
    QLOG_WARN("socket, set receive buffer failed! ip=[%s], err=[%d]", ipText.c_str(), errno);
  }

  sockaddr_in sin {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = address;
  int ret = connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
  if (ret != 0 && errno != EINPROGRESS) {
    const int error = errno;
    QLOG_WARN("socket, connect failed! ip=[%s], ret=[%d], err=[%d]", ipText.c_str(), ret, error);
    SetFailure(ConnectFailure(error), ErrorText(error));
    DropSocket();
    return false;
  }
  if (ret != 0) {
    int w = WaitFd(fd, POLLOUT, deadline);
    if (w <= 0) {
      const int error = w == 0 ? ETIMEDOUT : errno;
      QLOG_ERROR("socket, ip=[%s], fd count 0, err=[%d]", ipText.c_str(), error);
      SetFailure(ConnectFailure(error), ErrorText(error));
      DropSocket();
      return false;
    }
  }
  // Writable also means "finished with an error": a refused connection
  // ends here at once.
  int soError = 0;
  socklen_t len = sizeof soError;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
  if (soError == 0 && Aborted()) soError = ECANCELED;
  if (soError != 0) {
    QLOG_WARN("socket, connect failed! ip=[%s], ret=[%d], err=[%d]", ipText.c_str(), -1, soError);
    SetFailure(ConnectFailure(soError), ErrorText(soError));
    DropSocket();
    return false;
  }

  lowWater_ = 1;
  if (!tlsHost.empty() && !Handshake(fd, tlsHost, port, ipText, deadline)) {
    DropSocket();
    return false;
  }
  peer_ = address;
  lastPeer_ = address;
  port_ = port;
  connected_ = true;
  // A connection that asks range after range of one server logs it once.
  if (address != lastLogged_) QLOG_INFO("socket, connect ok, ip=[%s]", ipText.c_str());
  lastLogged_ = address;
  return true;
}

bool CCustomizeSocket::Handshake(int fd, const std::string& host, uint16_t port, const std::string& ipText,
                                 Clock::time_point deadline) {
  SSL_CTX* ctx = qel::tls::AcquireClientContext();
  if (!ctx) return false;  // logged there
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the SSL object holds its own reference
  BIO* bio = ssl ? BIO_new(qel::tls::SocketBioMethod()) : nullptr;
  if (!bio) {
    QLOG_ERROR("socket, tls handshake failed! ip=[%s], host=[%s], err=[%s]", ipText.c_str(), host.c_str(),
               qel::tls::LastErrorText().c_str());
    SSL_free(ssl);
    return false;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);

  bool named;
  if (IsIpLiteral(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  // A session of an earlier connection to this host and port (verified
  // for the same name) saves the full handshake; new tickets of this
  // connection are kept under the same key (TlsContext).
  sessionKey_ = host + ":" + std::to_string(port);
  SSL_set_ex_data(ssl, qel::tls::SessionKeyIndex(), &sessionKey_);
  if (SSL_SESSION* session = qel::tls::CachedSession(sessionKey_)) {
    SSL_set_session(ssl, session);
    SSL_SESSION_free(session);  // the SSL object holds its own reference
  }
  std::string failure;
  if (!named) failure = "bad host name";
  while (failure.empty()) {
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) break;
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      int w = WaitFd(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (w == 0) failure = "time-out";
      else if (w < 0) failure = "poll failed";
      else if (Aborted()) failure = "aborted";
      continue;
    }
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      failure = X509_verify_cert_error_string(verify);
      SetFailure(Failure::kTlsVerify, "TLS certificate verification failed: " + failure);
    } else {
      failure = qel::tls::LastErrorText();
      if (failure.empty()) failure = Aborted() ? "aborted" : "connection closed";
    }
  }
  if (!failure.empty()) {
    QLOG_ERROR("socket, tls handshake failed! ip=[%s], host=[%s], err=[%s]", ipText.c_str(), host.c_str(),
               failure.c_str());
    if (failure_ != Failure::kTlsVerify) SetFailure(Failure::kTls, "TLS handshake failed: " + failure);
    SSL_set_ex_data(ssl, qel::tls::SessionKeyIndex(), nullptr);
    SSL_free(ssl);
    return false;
  }
  ssl_ = ssl;
  return true;
}

bool CCustomizeSocket::StartTls(const std::string& host, uint16_t port) {
  if (!connected_ || ssl_) return false;
  SetFailure(Failure::kNone, std::string());
  const Clock::time_point deadline = Capped(After(qel::Settings::Get().timings.socketConnectMs));
  if (!Handshake(fd_, host, port, qel::Ipv4ToText(peer_.load()), deadline)) {
    Close();
    return false;
  }
  return true;
}

bool CCustomizeSocket::ConnectHost(const std::string& host, uint16_t port, bool tls) {
  if (host.empty()) {
    QLOG_WARN("socket, host is empty.");
    return false;
  }
  std::string error;
  bool unknown = false;
  // An Abort() ends the lookup's wait too.
  std::vector<uint32_t> addresses = qel::ResolveIPv4(host, &error, &unknown, [this] { return Aborted(); });
  if (addresses.empty()) {
    if (Aborted()) {
      QLOG_WARN("socket, connect aborted.");
      return false;
    }
    QLOG_ERROR("socket, no find host.");
    SetFailure(unknown ? Failure::kUnknownHost : Failure::kResolve, "could not resolve host " + host + ": " + error);
    return false;
  }
  return Connect(addresses.front(), port, tls ? host : std::string());
}

bool CCustomizeSocket::Send(const void* data, int length) {
  if (!data || length <= 0 || !connected_ || Aborted()) return false;
  const int fd = fd_;
  const int waitMs = qel::Settings::Get().timings.socketSendMs;
  const char* p = static_cast<const char*>(data);
  size_t left = static_cast<size_t>(length);
  while (left > 0) {
    short want = POLLOUT;
    if (ssl_) {
      ERR_clear_error();
      int n = SSL_write(ssl_, p, static_cast<int>(left));
      if (n > 0) {
        p += n;
        left -= static_cast<size_t>(n);
        continue;
      }
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_READ) want = POLLIN;
      else if (e != SSL_ERROR_WANT_WRITE) return false;
    } else {
      ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
      if (n > 0) {
        p += n;
        left -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    }
    if (WaitFd(fd, want, Capped(After(waitMs))) <= 0 || Aborted()) return false;
  }
  return true;
}

bool CCustomizeSocket::SendText(const std::string& text) {
  if (text.size() > 0x7FFFFFFF) return false;
  return Send(text.data(), static_cast<int>(text.size()));
}

void CCustomizeSocket::SetLowWater(int fd, int bytes) {
  if (bytes == lowWater_) return;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) lowWater_ = bytes;
}

int64_t CCustomizeSocket::RoundTripMicros() const {
  if (!connected_ || fd_ < 0) return 0;
  tcp_info info {};
  socklen_t length = sizeof info;
  if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  return std::max<int64_t>(info.tcpi_rtt, info.tcpi_rcv_rtt);
}

bool CCustomizeSocket::SessionReused() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

int CCustomizeSocket::Receive(void* buffer, int capacity, int atLeast) {
  if (!buffer || capacity <= 0) return -1;
  if (!connected_) {
    QLOG_ERROR("socket, receive failed! no connected.");
    return -1;
  }
  if (Aborted()) {
    QLOG_WARN("socket, receive aborted.");
    return -1;
  }
  const int fd = fd_;
  const qel::Timings& t = qel::Settings::Get().timings;
  const Clock::time_point deadline = Capped(After(t.socketReceiveMs));
  // Many packets per call: wait a moment for atLeast bytes (the kernel
  // wakes the poll only then), unless TLS has data in hand already. The low
  // water mark stays under the initial receive buffer's window: raising the
  // buffer for it would also clamp the window.
  if (atLeast > 1 && !(ssl_ && SSL_has_pending(ssl_) == 1)) {
    SetLowWater(fd, std::min({atLeast, capacity, kMaxLowWater}));
    if (lowWater_ > 1) {
      const Clock::time_point hold = After(t.receiveCoalesceMs);
      WaitFd(fd, POLLIN, hold < deadline ? hold : deadline);
    }
  }
  for (;;) {
    short want = POLLIN;
    if (ssl_) {
      int got = 0;
      int e = SSL_ERROR_NONE;
      for (;;) {
        ERR_clear_error();
        int n = SSL_read(ssl_, static_cast<char*>(buffer) + got, capacity - got);
        if (n <= 0) {
          e = SSL_get_error(ssl_, n);
          break;
        }
        got += n;
        // Further records already read from the socket, without waiting.
        if (got >= capacity || SSL_has_pending(ssl_) != 1) break;
      }
      if (got > 0) return got;
      if (e == SSL_ERROR_ZERO_RETURN) {
        QLOG_WARN("socket, receive failed! size=[0].");
        Close();
        return 0;
      }
      if (e == SSL_ERROR_WANT_WRITE) {
        want = POLLOUT;
      } else if (e != SSL_ERROR_WANT_READ) {
        if (Aborted()) {
          QLOG_WARN("socket, receive aborted.");
        } else {
          QLOG_ERROR("socket, receive failed! err=[%d]", e == SSL_ERROR_SYSCALL ? errno : e);
        }
        return -1;
      }
    } else {
      ssize_t n = recv(fd, buffer, static_cast<size_t>(capacity), 0);
      if (n > 0) return static_cast<int>(n);
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        int err = errno;
        if (Aborted()) {
          QLOG_WARN("socket, receive aborted.");
          return -1;
        }
        if (n == 0) {
          QLOG_WARN("socket, receive failed! size=[0].");
          Close();
          return 0;
        }
        QLOG_ERROR("socket, receive failed! err=[%d]", err);
        return -1;
      }
      if (errno == EINTR) continue;
    }
    // Nothing at all came: any byte ends the wait now.
    SetLowWater(fd, 1);
    int w = WaitFd(fd, want, deadline);
    if (w < 0) {
      QLOG_ERROR("socket, receive failed! select err=[%d].", errno);
      return -1;
    }
    if (w == 0) {
      QLOG_WARN("socket, receive failed! select ret=[0], err=[%d].", ETIMEDOUT);
      return -1;
    }
  }
}

void CCustomizeSocket::Close() {
  const bool wasConnected = connected_.exchange(false);
  if (ssl_) {
    SSL_set_ex_data(ssl_, qel::tls::SessionKeyIndex(), nullptr);
    if (wasConnected && !Aborted()) {
      ERR_clear_error();
      SSL_shutdown(ssl_);  // one non-blocking close_notify, no wait for the reply
    }
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  DropSocket();
  peer_ = 0;
}

void CCustomizeSocket::Abort() {
  std::lock_guard<std::mutex> lock(mu_);
  aborted_ = true;
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

void CCustomizeSocket::ClearAbort() {
  std::lock_guard<std::mutex> lock(mu_);
  aborted_ = false;
}

std::string CCustomizeSocket::PeerAddressText() const {
  uint32_t a = lastPeer_.load();
  return a == 0 ? std::string() : qel::Ipv4ToText(a);
}
