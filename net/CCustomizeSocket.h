// The TCP client under every hand-written HTTP exchange: the download
// connections and CHttpRequest. Connects to one IPv4 address (or the first
// address of a host name) with a bounded wait, optionally speaks TLS on top,
// sends a buffer, receives with a bounded wait. Knows nothing of HTTP.
//
// Waits come from qel::Settings::Get().timings: socketConnectMs for the TCP
// connect and the TLS handshake together, socketSendMs for each stall of a
// send, socketReceiveMs for one Receive. Every failure is logged and
// reported by the return value.
//
// TLS (OpenSSL): when Connect is given a tlsHost, the handshake sends it as
// SNI (unless it is an IP literal) and verifies the certificate chain against
// the CA bundle of qel::Settings::Get().deployment.caBundle (the system store
// when empty) and the certificate's names against tlsHost, whatever address
// the connection went to. Connect(PickAddress(host), 443, host) therefore
// reaches the picked server and still checks that it is `host`.
//
// Threads: the object belongs to one owner thread. The only calls allowed
// from another thread are Abort() and the read-only accessors IsConnected(),
// PeerAddress(), Port() and PeerAddressText(). Abort() shuts the socket down
// so that a Connect, Send or Receive waiting in the owner fails at once; the
// owner still closes the descriptor (a descriptor closed across threads may
// be reused before the waiting call returns).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

struct ssl_st;

class CCustomizeSocket {
 public:
  CCustomizeSocket();
  virtual ~CCustomizeSocket();
  CCustomizeSocket(const CCustomizeSocket&) = delete;
  CCustomizeSocket& operator=(const CCustomizeSocket&) = delete;

  // Closes any previous socket, then connects to address (IPv4, network
  // byte order) and port. With a non-empty tlsHost a TLS handshake follows,
  // verified for tlsHost. A refused connection fails at once.
  bool Connect(uint32_t address, uint16_t port, const std::string& tlsHost = std::string());
  // Resolves host (qel::ResolveIPv4, ended by Abort() as well) and connects
  // to its first address; with tls the handshake is verified for host.
  bool ConnectHost(const std::string& host, uint16_t port, bool tls = false);
  // On a connected plain socket: the TLS handshake with host, verified for
  // host (a tunnel through a proxy reaches the origin this way). Bounded by
  // socketConnectMs and the deadline; the object is closed on failure.
  // port: the origin's, which names its TLS sessions with host.
  bool StartTls(const std::string& host, uint16_t port = 443);
  // Kernel receive buffer (SO_RCVBUF) of the sockets connected from now on;
  // 0 (the default) leaves it to the kernel's autotuning. A bound keeps
  // what the peer has sent but this side has not read small.
  void SetReceiveBufferSize(int bytes) { receiveBuffer_ = bytes; }

  // Sends the whole buffer; false when data is null, length is not
  // positive, the object is not connected, or the peer takes nothing for
  // socketSendMs.
  bool Send(const void* data, int length);
  bool SendText(const std::string& text);

  // Receives up to capacity bytes: the count (at least 1); 0 when the peer
  // closed the connection (the object is then closed); -1 on a failure, an
  // abort, or no data within socketReceiveMs (the object stays connected).
  // With atLeast above 1 the call first waits up to
  // timings.receiveCoalesceMs for that many bytes (SO_RCVLOWAT), so that a
  // bulk reader takes many packets per call instead of one; it returns what
  // has come when that wait ends. TLS records already received are all
  // taken, up to capacity, without a further wait.
  int Receive(void* buffer, int capacity, int atLeast = 1);

  // Owner only: no wait of Connect, Send or Receive goes past `deadline`
  // (each still has its own bound) until ClearDeadline. One overall bound
  // for a whole exchange: a peer that trickles a byte now and then cannot
  // hold the owner longer. A wait cut short by it fails like its own
  // time-out. DeadlinePassed() tells afterwards.
  void SetDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  void ClearDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  std::chrono::steady_clock::time_point Deadline() const { return deadline_; }
  bool DeadlinePassed() const { return std::chrono::steady_clock::now() >= deadline_; }

  // Not connected afterwards, descriptor closed. Safe on a closed object.
  void Close();

  // From any thread: wakes a blocked Connect, Send or Receive of the owner,
  // which then fails, and makes every later Connect, Send and Receive fail
  // until the owner calls ClearAbort().
  void Abort();
  // Owner only, while no other thread uses the object.
  void ClearAbort();

  bool IsConnected() const { return connected_.load(); }
  // The connected address (network byte order); 0 when closed.
  uint32_t PeerAddress() const { return peer_.load(); }
  // The port of the last successful connect.
  uint16_t Port() const { return port_.load(); }
  // Dotted text of the address of the last successful connect (kept after
  // Close); empty before the first.
  std::string PeerAddressText() const;
  // Owner only: the current connection speaks TLS.
  bool IsTls() const { return ssl_ != nullptr; }
  // Owner only: the kernel's smoothed round-trip time of the current
  // connection in microseconds (the larger of its sending and receiving
  // estimates); 0 when not connected or not known.
  int64_t RoundTripMicros() const;
  // Owner only: the current TLS connection resumed a session of an earlier
  // connection to the same host and port (no full handshake).
  bool SessionReused() const;

  // Owner only: why the last Connect or ConnectHost failed, in words
  // ("connection refused", the resolver's or the TLS library's error).
  // kUnknownHost: the name does not exist; kResolve: the lookup failed
  // otherwise (it may work later).
  enum class Failure { kNone, kUnknownHost, kResolve, kRefused, kTimeout, kTlsVerify, kTls, kOther };
  Failure LastFailure() const { return failure_; }
  const std::string& LastFailureText() const { return failureText_; }

 private:
  using Clock = std::chrono::steady_clock;

  bool Handshake(int fd, const std::string& host, uint16_t port, const std::string& ipText,
                 Clock::time_point deadline);
  // SO_RCVLOWAT of the current socket, set only when it changes.
  void SetLowWater(int fd, int bytes);
  void DropSocket();       // closes the descriptor under mu_
  void SetFailure(Failure failure, const std::string& text);
  bool Aborted() const;
  // The earlier of `own` (a wait's own bound) and the overall deadline.
  Clock::time_point Capped(Clock::time_point own) const { return own < deadline_ ? own : deadline_; }

  mutable std::mutex mu_;  // orders fd_ changes against Abort()
  int receiveBuffer_ = 0;  // owner only
  Clock::time_point deadline_ = Clock::time_point::max();  // owner only
  uint32_t lastLogged_ = 0;  // owner only: the address whose connect was last logged
  int fd_ = -1;            // written by the owner under mu_; read by Abort() under mu_
  bool aborted_ = false;   // guarded by mu_
  ssl_st* ssl_ = nullptr;  // owner only
  std::string sessionKey_;  // owner only: "host:port" of the TLS connection, for its session tickets
  int lowWater_ = 1;        // owner only: SO_RCVLOWAT of the current socket
  std::atomic<bool> connected_{false};
  std::atomic<uint16_t> port_{0};
  std::atomic<uint32_t> peer_{0};
  std::atomic<uint32_t> lastPeer_{0};
  Failure failure_ = Failure::kNone;  // owner only
  std::string failureText_;           // owner only
};
