// One accepted connection of the simulator (plain TCP or TLS) and the stop
// signal that every blocking step of every thread waits on.
//
// All I/O is non-blocking with poll() on the socket and the stop signal, so
// a raised stop ends every wait at once and no thread touches another
// thread's descriptor. A Connection is used by its own worker thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;

namespace vsim {

// Raised once, never cleared: an eventfd that turns readable.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Raise();
  bool Raised() const;
  // Waits `ms` milliseconds; false when the stop is (or becomes) raised.
  bool Sleep(int64_t ms) const;

 private:
  int fd_ = -1;
};

// Longest time a write may make no progress before the peer counts as gone.
inline constexpr int kWriteIdleMs = 30000;

class Connection {
 public:
  // Takes ownership of the non-blocking socket `fd` and of `ssl` (null for
  // plain TCP; already bound to fd in accept state).
  Connection(int fd, SSL* ssl, const StopSignal& stop);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool tls() const { return ssl_ != nullptr; }
  bool open() const { return fd_ >= 0; }
  const StopSignal& stop() const { return stop_; }

  // TLS handshake (true at once for plain TCP).
  bool Handshake(int timeout_ms, std::string* error);
  // >0: bytes read; 0: the peer closed; -1: failure, time-out or stop.
  long Read(char* buf, size_t cap, int timeout_ms);
  bool WriteAll(std::string_view data);
  // Sends `length` bytes of the file `file_fd` (of `file_size` bytes) from
  // `offset`; bytes past the file's end go out as zeros. At most `rate`
  // bytes per second when rate > 0. Returns the bytes handed to the kernel;
  // fewer than length when the peer went away, a write stalled or stop.
  uint64_t SendFile(int file_fd, uint64_t file_size, uint64_t offset, uint64_t length, uint64_t rate);
  // Keeps the connection open without sending until the peer closes it, `ms`
  // pass (0: no limit) or stop; whatever the peer sends is discarded.
  void Hold(int64_t ms);
  // Ends the connection at once: no TLS close_notify; `reset` sends an RST.
  void Abort(bool reset);
  // Orderly end: close_notify, FIN, then a short drain of what the peer
  // still sends so that the answer is not lost to an RST.
  void Close();

 private:
  enum class Wait { kReady, kTimeout, kStop };
  Wait WaitFor(short events, int timeout_ms);
  long WriteSome(const char* data, size_t n);  // >0 written, -1 failed
  bool WriteExact(const char* data, size_t n, uint64_t* written);

  int fd_;
  SSL* ssl_;
  const StopSignal& stop_;
};

}  // namespace vsim
