/*
 * Moves bytes over one non-blocking socket, plain or through OpenSSL, and cuts waits short once a
 * shared eventfd turns readable. Reads, writes and the handshake try the operation first, call
 * WaitFor for the direction they lack, then try again. Writes go through WriteExact and WriteSome,
 * except that SendFile gives file data for plain sockets straight to sendfile(). Abort releases
 * the TLS object and the socket and sets fd_ to -1, which the other operations take as the sign of
 * an ended connection; Close and the destructor both finish through it.
 */
#include "tools/vendor-sim/Connection.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

namespace vsim {
namespace {

// The steady clock keeps deadlines right when the system time is changed.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Bounds one sendfile() call so that SendFile gets back to its stop check between pieces.
constexpr size_t kSendFileChunk = 4 * 1024 * 1024;
constexpr size_t kBufferChunk = 256 * 1024;
constexpr int kCloseDrainMs = 2000;

}  // namespace

// Non-blocking, so Raise cannot hang on a full counter.
StopSignal::StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) close(fd_);
}

// poll() does not consume the count, so one write wakes every waiter and later waits see it too.
void StopSignal::Raise() {
  uint64_t one = 1;
  if (write(fd_, &one, sizeof one) < 0) { /* already raised to the limit */
  }
}

bool StopSignal::Raised() const {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// A negative ms counts as 0. One poll() is capped at 2^30 ms, about 12 days, and the loop covers
// longer waits as well as interruptions by recomputing what is left.
bool StopSignal::Sleep(int64_t ms) const {
  int64_t deadline = NowMs() + std::max<int64_t>(ms, 0);
  while (true) {
    int64_t left = deadline - NowMs();
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30)));
    if (r > 0) return false;
    if (r == 0 && NowMs() >= deadline) return true;
    if (r < 0 && errno != EINTR) return !Raised();
  }
}

Connection::Connection(int fd, SSL* ssl, const StopSignal& stop) : fd_(fd), ssl_(ssl), stop_(stop) {}

Connection::~Connection() { Abort(false); }

// A negative timeout means no limit. A failing poll() is reported as kStop, so callers give up.
Connection::Wait Connection::WaitFor(short events, int timeout_ms) {
  int64_t deadline = timeout_ms < 0 ? -1 : NowMs() + timeout_ms;
  while (true) {
    pollfd p[2] = {{fd_, events, 0}, {stop_.fd(), POLLIN, 0}};
    int wait = -1;
    if (deadline >= 0) wait = static_cast<int>(std::max<int64_t>(deadline - NowMs(), 0));
    int r = poll(p, 2, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wait::kStop;
    }
    // Tested before the socket, so a stop wins when both are ready. Error and hang-up events on
    // the socket count as ready; the caller's next I/O call then reports them.
    if (p[1].revents) return Wait::kStop;
    if (p[0].revents) return Wait::kReady;
    if (deadline >= 0 && NowMs() >= deadline) return Wait::kTimeout;
  }
}

bool Connection::Handshake(int timeout_ms, std::string* error) {
  if (!ssl_) return true;
  int64_t deadline = NowMs() + timeout_ms;
  while (true) {
    int r = SSL_do_handshake(ssl_);
    if (r == 1) return true;
    int e = SSL_get_error(ssl_, r);
    short events;
    if (e == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      *error = "TLS handshake failed";
      return false;
    }
    // One deadline covers the whole handshake, so a peer that sends a little at a time cannot
    // extend it.
    int left = static_cast<int>(std::max<int64_t>(deadline - NowMs(), 0));
    if (WaitFor(events, left) != Wait::kReady) {
      *error = "TLS handshake timed out or stopped";
      return false;
    }
  }
}

long Connection::Read(char* buf, size_t cap, int timeout_ms) {
  if (fd_ < 0) return -1;
  int64_t deadline = NowMs() + timeout_ms;
  while (true) {
    short events = POLLIN;
    if (ssl_) {
      // Read before polling: OpenSSL may already hold decrypted bytes, for which the socket would
      // never turn readable.
      int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(cap, 1 << 30)));
      if (r > 0) return r;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      if (e == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else if (e != SSL_ERROR_WANT_READ) {
        // A peer that drops the connection without a close_notify is reported as a normal end, 0,
        // when OpenSSL shows it as a system-call error with r == 0.
        return e == SSL_ERROR_SYSCALL && r == 0 ? 0 : -1;
      }
    } else {
      ssize_t r = recv(fd_, buf, cap, 0);
      if (r >= 0) return static_cast<long>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
    int left = static_cast<int>(std::max<int64_t>(deadline - NowMs(), 0));
    if (WaitFor(events, left) != Wait::kReady) return -1;
  }
}

long Connection::WriteSome(const char* data, size_t n) {
  if (fd_ < 0) return -1;
  while (true) {
    short events = POLLOUT;
    if (ssl_) {
      // After a "want" result OpenSSL expects the same buffer and length again, which the loop
      // gives it by leaving data and n alone.
      int r = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (r > 0) return r;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (e != SSL_ERROR_WANT_WRITE) {
        return -1;
      }
    } else {
      // Without MSG_NOSIGNAL a write to a closed peer would raise SIGPIPE, which ends the process
      // by default.
      ssize_t r = send(fd_, data, n, MSG_NOSIGNAL);
      if (r > 0) return static_cast<long>(r);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
    }
    // The limit applies to each stall, not to the whole transfer; a slow peer that keeps reading
    // is not cut off.
    if (WaitFor(events, kWriteIdleMs) != Wait::kReady) return -1;
  }
}

// *written is valid on failure too; SendFile relies on that for its count.
bool Connection::WriteExact(const char* data, size_t n, uint64_t* written) {
  *written = 0;
  while (*written < n) {
    long r = WriteSome(data + *written, n - *written);
    if (r <= 0) return false;
    *written += static_cast<uint64_t>(r);
  }
  return true;
}

bool Connection::WriteAll(std::string_view data) {
  uint64_t written = 0;
  return WriteExact(data.data(), data.size(), &written);
}

uint64_t Connection::SendFile(int file_fd, uint64_t file_size, uint64_t offset, uint64_t length, uint64_t rate) {
  uint64_t sent = 0;
  int64_t start = NowMs();
  std::vector<char> buf;
  while (sent < length && fd_ >= 0) {
    if (stop_.Raised()) break;
    uint64_t chunk = length - sent;
    if (rate > 0) {
      int64_t elapsed = NowMs() - start;
      // Bytes allowed so far. At rate 1000, 50 ms after the start 50 bytes are due; if that many
      // are sent, the thread sleeps.
      uint64_t due = rate * static_cast<uint64_t>(elapsed) / 1000;
      if (due <= sent) {
        // First millisecond at which one more byte is due, rounded up. Rate 3 with nothing sent
        // gives (1000 + 2) / 3 = 334, and 3 * 334 / 1000 is 1.
        uint64_t next_ms = ((sent + 1) * 1000 + rate - 1) / rate;
        int64_t wait = std::max<int64_t>(static_cast<int64_t>(next_ms) - elapsed, 1);
        if (!stop_.Sleep(wait)) break;
        continue;
      }
      // Pieces hold at most a twentieth of a second's bytes, which keeps the flow even; the floor
      // of 1 keeps rates below 20 moving.
      chunk = std::min({chunk, due - sent, std::max<uint64_t>(rate / 20, 1)});
    }
    uint64_t pos = offset + sent;
    if (!ssl_ && pos < file_size) {
      off_t off = static_cast<off_t>(pos);
      size_t want = static_cast<size_t>(std::min<uint64_t>({chunk, file_size - pos, kSendFileChunk}));
      // The offset goes through off, so the descriptor's own position is untouched and several
      // connections can send the same file at once.
      ssize_t r = sendfile(fd_, file_fd, &off, want);
      if (r > 0) {
        sent += static_cast<uint64_t>(r);
        continue;
      }
      if (r == 0) {
        file_size = pos;  // the file shrank: the rest goes out as zeros
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      if (WaitFor(POLLOUT, kWriteIdleMs) != Wait::kReady) break;
      continue;
    }
    // Copy path for TLS and for the zeros past the end. With 100 real bytes, offset 90 and length
    // 30, 10 bytes come from the file and 20 are zeros.
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, kBufferChunk));
    buf.resize(kBufferChunk);
    size_t filled = 0;
    while (filled < want && pos + filled < file_size) {
      size_t part = static_cast<size_t>(std::min<uint64_t>(want - filled, file_size - pos - filled));
      ssize_t r = pread(file_fd, buf.data() + filled, part, static_cast<off_t>(pos + filled));
      if (r < 0 && errno == EINTR) continue;
      // A read error is treated like a shortened file: the promised length still goes out, filled
      // with zeros.
      if (r <= 0) {
        file_size = pos + filled;
        break;
      }
      filled += static_cast<size_t>(r);
    }
    std::fill(buf.begin() + static_cast<long>(filled), buf.begin() + static_cast<long>(want), 0);
    uint64_t written = 0;
    bool ok = WriteExact(buf.data(), want, &written);
    sent += written;
    if (!ok) break;
  }
  return sent;
}

// Receives from the raw socket even under TLS, so discarded records are lost to OpenSSL and the
// session cannot be read afterwards.
void Connection::Hold(int64_t ms) {
  int64_t deadline = ms > 0 ? NowMs() + ms : -1;
  char sink[4096];
  while (fd_ >= 0) {
    int wait = -1;
    if (deadline >= 0) {
      int64_t left = deadline - NowMs();
      if (left <= 0) return;
      wait = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    if (WaitFor(POLLIN, wait) != Wait::kReady) return;
    ssize_t r = recv(fd_, sink, sizeof sink, 0);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
  }
}

void Connection::Abort(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    // Lingering with a time of 0 makes close() drop unsent data and send an RST.
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  close(fd_);
  fd_ = -1;
}

void Connection::Close() {
  if (fd_ < 0) return;
  // Must precede the shutdown below, after which the close_notify could no longer be written. The
  // peer's own close_notify is not awaited as such, only drained.
  if (ssl_) SSL_shutdown(ssl_);
  shutdown(fd_, SHUT_WR);
  int64_t deadline = NowMs() + kCloseDrainMs;
  char sink[4096];
  while (true) {
    int64_t left = deadline - NowMs();
    if (left <= 0 || WaitFor(POLLIN, static_cast<int>(left)) != Wait::kReady) break;
    ssize_t r = recv(fd_, sink, sizeof sink, 0);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
  }
  Abort(false);
}

}  // namespace vsim
