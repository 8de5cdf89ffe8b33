/*
 * Lets processes find each other's windows and send them messages through a folder of locked JSON
 * records and Unix sockets. A WindowRegistration binds a socket under a random handle, publishes
 * its record and starts a thread in Serve, which collects requests, calls the handler and writes
 * replies. On the other side, lookups go through ReadLiveRecord, which takes a held lock as the
 * sign of a living owner, and messages go through Exchange, which checks the record before it
 * connects. Order matters: a record is locked before it becomes visible, and the thread is joined
 * before its descriptors are closed.
 */
#include "platform/WindowHandles.h"

#include <cjson/cJSON.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "app/log/CSimpleLog.h"
#include "platform/Settings.h"
#include "platform/base/Paths.h"
#include "platform/base/UserFolder.h"
#include "platform/base/Utf8.h"
#include "platform/base/ThreadSignalStack.h"

namespace qel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kRequestMagic[4] = {'Q', 'E', 'L', 'W'};
constexpr char kReplyMagic[4] = {'Q', 'E', 'L', 'R'};
constexpr uint8_t kKindCopyData = 1;
constexpr uint8_t kKindActivate = 2;
// 4 + 1 + 4 + 4 bytes, so kind sits at offset 4, dwData at 5, the length at 9 and the payload at
// 13. ParseRequest relies on these offsets.
constexpr size_t kRequestHeaderBytes = 13;  // magic, kind, dwData, length
constexpr size_t kReplyBytes = 12;          // magic, result
constexpr size_t kMaxRecordBytes = 4 * kMaxWindowTextBytes;
constexpr int kHandleTries = 64;

std::string RecordPath(WindowHandle h) { return WindowFolder() + std::to_string(h) + ".win"; }
std::string SocketPath(WindowHandle h) { return WindowFolder() + std::to_string(h) + ".sock"; }

// Least significant byte first, whatever the host's order: 0x01020304 goes out as 04 03 02 01.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  // The step through uint8_t matters where char is signed: a byte 0xFF would otherwise widen to
  // 0xFFFFFFFF and overwrite the higher bytes.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}
void PutI64(std::string& out, int64_t value) {
  // Shifting the unsigned form keeps negative results intact: -1 travels as eight 0xFF bytes and
  // GetI64 turns them back into -1.
  const auto v = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
int64_t GetI64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return static_cast<int64_t>(v);
}

// Waits until fd is ready for `events`, the deadline passes or wakeFd is
// signalled; true when fd is ready.
bool WaitReady(int fd, short events, Clock::time_point deadline, int wakeFd) {
  for (;;) {
    // Rounded up, so 0.4 ms left still waits 1 ms and the result reaches 0 only once the deadline
    // has passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    struct pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    // The cap keeps the value within int. A longer wait takes several rounds, since a poll that
    // times out finds no revents and loops back to the deadline check.
    const int n = poll(p, wakeFd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (n < 0) {
      // The time left is worked out again from the deadline, so signals do not lengthen the wait.
      if (errno == EINTR) continue;
      return false;
    }
    // Tested before fd, so a stop request wins even when both are ready.
    if (wakeFd >= 0 && (p[1].revents & POLLIN)) return false;
    // Errors and hang-ups count as ready too; the caller's next recv or send then reports what
    // happened.
    if (p[0].revents) return true;
  }
}

// Reads exactly n bytes from a non-blocking socket within the deadline.
bool ReadFull(int fd, char* buf, size_t n, Clock::time_point deadline, int wakeFd) {
  size_t got = 0;
  while (got < n) {
    // Receives first and waits only when nothing is there, so bytes that have already arrived cost
    // no poll.
    const ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return false;  // the peer closed
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!WaitReady(fd, POLLIN, deadline, wakeFd)) return false;
  }
  return true;
}

bool WriteFull(int fd, const std::string& data, Clock::time_point deadline, int wakeFd) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE, which
    // by default ends the process.
    const ssize_t r = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!WaitReady(fd, POLLOUT, deadline, wakeFd)) return false;
  }
  return true;
}

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // The >= leaves room for the terminating NUL that the memset has put there. With Linux's
  // 108-byte sun_path the longest path is 107 bytes.
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

struct Record {
  std::string className;
  std::string title;
  // Orders windows of equal class and title in FindWindow; 0 when the record has no numeric
  // serial.
  int64_t serial = 0;
};

bool ParseRecord(const std::string& text, Record* out) {
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
  if (!doc || !cJSON_IsObject(doc.get())) return false;
  const cJSON* cls = cJSON_GetObjectItemCaseSensitive(doc.get(), "class");
  const cJSON* title = cJSON_GetObjectItemCaseSensitive(doc.get(), "title");
  const cJSON* serial = cJSON_GetObjectItemCaseSensitive(doc.get(), "serial");
  if (!cJSON_IsString(cls) || !cJSON_IsString(title)) return false;
  out->className = cls->valuestring;
  out->title = title->valuestring;
  out->serial = cJSON_IsNumber(serial) ? static_cast<int64_t>(serial->valuedouble) : 0;
  return true;
}

// Compares device and inode, which tells whether the path still names the file that was opened.
// False when the path was replaced by a rename or is gone.
bool SameFile(int fd, const std::string& path) {
  struct stat a {}, b {};
  return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The record of a live window. A record whose lock is free is a dead
// owner's, unless the owner replaced the file meanwhile (a new title):
// then the new file is read.
bool ReadLiveRecord(WindowHandle handle, Record* out) {
  if (handle <= 0) return false;
  const std::string path = RecordPath(handle);
  for (int attempt = 0; attempt < 3; ++attempt) {
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a FIFO
    // before the regular-file check below can reject it.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid()) return false;
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // The owner holds an exclusive lock, so getting a shared one means that no owner has this
    // file. Readers use shared locks so that they do not exclude each other.
    if (flock(fd.Get(), LOCK_SH | LOCK_NB) == 0) {
      if (SameFile(fd.Get(), path)) return false;  // nobody holds it: the owner is gone
      // The file was replaced between open and flock. For example, the reader opened the old
      // record, SetTitle renamed a new one over it and released the old lock; the next attempt
      // opens the new record.
      continue;
    }
    // EWOULDBLOCK is the good case here: somebody holds the lock, so the record is read.
    if (errno != EWOULDBLOCK) return false;
    std::string text(kMaxRecordBytes, '\0');
    const ssize_t n = pread(fd.Get(), text.data(), text.size(), 0);
    if (n <= 0) return false;
    text.resize(static_cast<size_t>(n));
    return ParseRecord(text, out);
  }
  return false;
}

// Removes the entries of owners that have gone.
void SweepStale(const std::string& folder) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return;
  // Names are gathered before anything is unlinked, so the folder does not change under readdir by
  // this function's own hand.
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir.get())) {
    std::string name = e->d_name;
    if (name.size() > 4 && name.ends_with(".win")) names.push_back(name);
  }
  for (const std::string& name : names) {
    const std::string path = folder + name;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid()) continue;
    // The exclusive lock shows that the owner is gone, and SameFile that the path still names the
    // locked file. Without the second test the unlink could remove a newer record.
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0 || !SameFile(fd.Get(), path)) continue;
    // Record first, so that no reader finds it while the socket goes.
    unlink(path.c_str());
    const std::string stem = folder + name.substr(0, name.size() - 4);
    unlink((stem + ".sock").c_str());
    unlink((stem + ".tmp").c_str());  // a new title that its owner did not finish
  }
}

// The mask clears the sign bit, giving 0 to 2147483647. Zero is possible and Register skips it.
// Uniqueness does not rest on the randomness, since bind refuses a name already taken.
WindowHandle RandomHandle() {
  uint32_t v = 0;
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    v = static_cast<uint32_t>(Clock::now().time_since_epoch().count()) ^ static_cast<uint32_t>(getpid());
  }
  return static_cast<WindowHandle>(v & 0x7FFFFFFF);
}

// Wall-clock nanoseconds since the epoch, so serials from different processes compare. Widening
// before the multiplication keeps it in 64 bits: 5 s and 20 ns give 5000000020.
int64_t NowSerial() {
  timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Clock::time_point MessageDeadline() {
  return Clock::now() + std::chrono::milliseconds(Settings::Get().timings.windowMessageMs);
}

// One message per connection: checks size and liveness, connects, writes the request and waits for
// the reply. Nullopt means no valid answer came, which differs from a handler result of 0.
std::optional<int64_t> Exchange(WindowHandle handle, uint8_t kind, uint32_t dwData, std::string_view data) {
  if (data.size() > kMaxCopyDataBytes) {
    QLOG_WARN("window [%d]: message of %zu bytes refused, at most %zu.", handle, data.size(), kMaxCopyDataBytes);
    return std::nullopt;
  }
  Record record;
  if (!ReadLiveRecord(handle, &record)) {
    QLOG_WARN("window [%d] not found.", handle);
    return std::nullopt;
  }
  sockaddr_un addr;
  if (!FillAddress(SocketPath(handle), &addr)) return std::nullopt;
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return std::nullopt;
  // The bound covers a connect that waits for room in the listen queue.
  const int ms = Settings::Get().timings.windowMessageMs;
  // Split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // One connection ahead of this one may hold the owner for the bound.
  const Clock::time_point deadline = MessageDeadline() + std::chrono::milliseconds(ms);
  int rc;
  do {
    rc = connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    QLOG_WARN("window [%d]: connect failed, errno=[%d].", handle, errno);
    return std::nullopt;
  }
  // Only after connect, which has to block for the send timeout to bound it. From here on the
  // deadline in WaitReady limits the waiting.
  SetNonBlocking(fd.Get());
  // Copy data "abc" with dwData 7 becomes QELW, 01, 07 00 00 00, 03 00 00 00, abc: 16 bytes.
  std::string request(kRequestMagic, sizeof kRequestMagic);
  request.push_back(static_cast<char>(kind));
  PutU32(request, dwData);
  PutU32(request, static_cast<uint32_t>(data.size()));
  request.append(data);
  char reply[kReplyBytes];
  // The -1 stands for no wake descriptor, so only the deadline or the peer ends the wait. An owner
  // that drops the connection without replying shows up as a failed ReadFull.
  if (!WriteFull(fd.Get(), request, deadline, -1) || !ReadFull(fd.Get(), reply, sizeof reply, deadline, -1) ||
      std::memcmp(reply, kReplyMagic, sizeof kReplyMagic) != 0) {
    QLOG_WARN("window [%d]: no answer to message kind=[%d].", handle, kind);
    return std::nullopt;
  }
  return GetI64(reply + 4);
}

}  // namespace

std::string CopyDataText(const WindowMessage& message) {
  // Without a NUL, find returns npos and substr keeps the whole payload.
  const std::string text = message.data.substr(0, message.data.find('\0'));
  return IsValidUtf8(text) ? text : std::string();
}

std::string WindowFolder() {
  const std::string runtime = RuntimeFolder();
  // An empty runtime folder stays empty instead of becoming the relative path "windows/"; Register
  // and FindWindow test for that.
  return runtime.empty() ? std::string() : runtime + "windows/";
}

// Writes a locked temporary file and renames it over the record, so readers see either the old
// record or the complete new one. The old descriptor, and its lock, is released only after the
// rename; a reader caught in between finds the path changed and tries again. Needs handle_ and
// className_ set.
bool WindowRegistration::WriteRecord(const std::string& title) {
  const std::string folder = WindowFolder();
  const std::string tmp = folder + std::to_string(handle_) + ".tmp";
  UniqueFd fd(open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) {
    QLOG_ERROR("window record [%s] not created, errno=[%d].", tmp.c_str(), errno);
    return false;
  }
  // Locked before the rename, because a visible record without a lock reads as a dead owner's.
  if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    QLOG_ERROR("window record [%s] not locked, errno=[%d].", tmp.c_str(), errno);
    unlink(tmp.c_str());
    return false;
  }
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_CreateObject(), cJSON_Delete);
  cJSON_AddStringToObject(doc.get(), "class", className_.c_str());
  cJSON_AddStringToObject(doc.get(), "title", title.c_str());
  cJSON_AddNumberToObject(doc.get(), "pid", static_cast<double>(getpid()));
  cJSON_AddNumberToObject(doc.get(), "serial", static_cast<double>(NowSerial()));
  std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(doc.get()), cJSON_free);
  const size_t len = text ? std::strlen(text.get()) : 0;
  // A short write counts as failure. The rename comes last, so a failure up to there leaves the
  // previous record in place.
  if (!text || write(fd.Get(), text.get(), len) != static_cast<ssize_t>(len) ||
      rename(tmp.c_str(), RecordPath(handle_).c_str()) != 0) {
    QLOG_ERROR("window record [%s] not written, errno=[%d].", tmp.c_str(), errno);
    unlink(tmp.c_str());
    return false;
  }
  // The new file holds the lock now; the old one (if any) goes.
  recordFd_ = std::move(fd);
  return true;
}

bool WindowRegistration::Register(const std::string& className, const std::string& title, Handler handler) {
  Unregister();
  if (className.size() > kMaxWindowTextBytes || title.size() > kMaxWindowTextBytes) {
    QLOG_ERROR("register window failed: class or title longer than %zu bytes.", kMaxWindowTextBytes);
    return false;
  }
  const std::string folder = WindowFolder();
  if (folder.empty() || !UserFolder::Open(folder, true, 0700).Valid()) {
    QLOG_ERROR("register window failed: no window folder [%s], errno=[%d].", folder.c_str(), errno);
    return false;
  }
  // Comes before the handle search, because socket files left by dead owners would still make bind
  // fail with EADDRINUSE.
  SweepStale(folder);

  // Non-blocking because Serve accepts in a loop until nothing is pending; a blocking accept would
  // stall the thread there.
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.Get() < 0) {
    QLOG_ERROR("register window failed: socket, errno=[%d].", errno);
    return false;
  }
  WindowHandle handle = 0;
  // A candidate of 0 or one already in use costs a try, so the loop ends even if no free handle
  // turns up.
  for (int i = 0; i < kHandleTries && handle == 0; ++i) {
    const WindowHandle candidate = RandomHandle();
    if (candidate == 0) continue;
    sockaddr_un addr;
    if (!FillAddress(SocketPath(candidate), &addr)) {
      QLOG_ERROR("register window failed: socket path [%s] too long.", SocketPath(candidate).c_str());
      return false;
    }
    // The socket file is made by bind, exclusively: a handle in use fails.
    if (bind(listener.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      handle = candidate;
    } else if (errno != EADDRINUSE) {
      // EADDRINUSE moves on to another candidate; other errors end the registration.
      QLOG_ERROR("register window failed: bind [%s], errno=[%d].", addr.sun_path, errno);
      return false;
    }
  }
  // Listening starts before the record is published, so a sender that finds the window early can
  // already connect and wait in the queue.
  if (handle == 0 || listen(listener.Get(), 16) != 0) {
    QLOG_ERROR("register window failed: no free handle or listen, errno=[%d].", errno);
    if (handle != 0) unlink(SocketPath(handle).c_str());
    return false;
  }
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Set before WriteRecord, which reads both members. On failure handle_ returns to 0, which makes
  // Unregister do nothing.
  handle_ = handle;
  className_ = className;
  if (wake.Get() < 0 || !WriteRecord(title)) {
    unlink(SocketPath(handle).c_str());
    handle_ = 0;
    return false;
  }
  handler_ = std::move(handler);
  listenFd_ = std::move(listener);
  wakeFd_ = std::move(wake);
  stop_ = false;
  // Started last: Serve uses the handler and descriptors without a lock, so they must be in place
  // before the thread exists.
  thread_ = std::thread([this] { Serve(); });
  return true;
}

bool WindowRegistration::SetTitle(const std::string& title) {
  if (handle_ == 0 || title.size() > kMaxWindowTextBytes) return false;
  // Writes a new serial as well, so among windows of equal class and title the one retitled last
  // is the one FindWindow prefers.
  return WriteRecord(title);
}

void WindowRegistration::Unregister() {
  if (handle_ == 0) return;
  stop_ = true;
  uint64_t one = 1;
  // Serve never reads the eventfd, so it stays readable and ends both its main poll and a wait
  // inside WriteFull.
  if (write(wakeFd_.Get(), &one, sizeof one) < 0) { /* a wake-up is pending already */ }
  // Must come before the resets below, since the thread still uses the descriptors and handler_.
  // For the same reason the handler must not call Unregister: the thread would be joining itself.
  if (thread_.joinable()) thread_.join();
  // The names go while the lock is still held, so a sweep in another process leaves them alone
  // until then.
  unlink(RecordPath(handle_).c_str());
  unlink(SocketPath(handle_).c_str());
  recordFd_.Reset();
  listenFd_.Reset();
  wakeFd_.Reset();
  handle_ = 0;
  handler_ = nullptr;
}

namespace {

// Tells Serve what to do with a connection: keep it waiting, drop it unanswered, or run the
// handler.
enum class RequestState { kIncomplete, kMalformed, kComplete };

// Reads a request from the bytes received so far: kComplete fills *message
// (kind, dwData, data) and *used (the request's size).
RequestState ParseRequest(std::string_view bytes, WindowMessage* message, size_t* used) {
  if (bytes.size() < kRequestHeaderBytes) {
    // Compares as much of the magic as has arrived, so a wrong start is refused early: "QE" is
    // incomplete, "QX" malformed.
    const size_t n = std::min(bytes.size(), sizeof kRequestMagic);
    return std::memcmp(bytes.data(), kRequestMagic, n) == 0 ? RequestState::kIncomplete : RequestState::kMalformed;
  }
  const char* head = bytes.data();
  const uint8_t kind = static_cast<uint8_t>(head[4]);
  const uint32_t length = GetU32(head + 9);
  // The length is checked before waiting for the payload, so an oversized request is refused on
  // its header alone.
  if (std::memcmp(head, kRequestMagic, sizeof kRequestMagic) != 0 || (kind != kKindCopyData && kind != kKindActivate) ||
      length > kMaxCopyDataBytes || (kind == kKindActivate && length != 0)) {
    return RequestState::kMalformed;
  }
  if (bytes.size() < kRequestHeaderBytes + length) return RequestState::kIncomplete;
  message->kind = kind == kKindCopyData ? WindowMessage::Kind::kCopyData : WindowMessage::Kind::kActivate;
  message->dwData = GetU32(head + 5);
  message->data.assign(head + kRequestHeaderBytes, length);
  *used = kRequestHeaderBytes + length;
  return RequestState::kComplete;
}

// At most this many connections wait for their request at once; beyond it
// the oldest is dropped. Each waits at most timings.windowPeerMs.
constexpr size_t kMaxWaitingPeers = 256;

}  // namespace

// One thread serves every connection: connections that have not sent their
// whole request wait side by side, each with its own deadline, so a peer
// that connects and stays silent holds nobody up; complete requests are
// handled one at a time, in the order they complete.
void WindowRegistration::Serve() {
  qel::SetUpThreadSignalStack();
  // Owns fd as a plain number: drop or the loop at the end of Serve must close it. The credentials
  // are those read when the connection was accepted.
  struct Peer {
    int fd;
    Clock::time_point deadline;
    ucred cred;
    std::string bytes;
  };
  std::vector<Peer> peers;
  // At least 1 ms, so a setting of 0 or less does not make connections expire the moment they are
  // accepted.
  const auto peerBound = std::chrono::milliseconds(std::max(1, Settings::Get().timings.windowPeerMs));
  // Erasing shifts the later peers down, so callers that loop must run from the back. It also
  // keeps the order of arrival, which makes index 0 the oldest.
  auto drop = [&](size_t i) {
    close(peers[i].fd);
    peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
  };
  std::vector<struct pollfd> fds;
  while (!stop_) {
    // Rebuilt each round: slot 0 is the listener, slot 1 the wake-up, and peers[k] sits in slot k
    // + 2.
    fds.assign({{listenFd_.Get(), POLLIN, 0}, {wakeFd_.Get(), POLLIN, 0}});
    Clock::time_point next = Clock::time_point::max();
    for (const Peer& peer : peers) {
      fds.push_back({peer.fd, POLLIN, 0});
      next = std::min(next, peer.deadline);
    }
    // With no peers there is no deadline to meet, and -1 lets poll sleep until a connection or the
    // wake-up.
    int timeoutMs = -1;
    if (!peers.empty()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      // A deadline already past gives 0, so poll returns at once and the expiry pass below drops
      // the peer.
      timeoutMs = static_cast<int>(std::clamp<long long>(left, 0, 60000));
    }
    if (poll(fds.data(), fds.size(), timeoutMs) < 0) {
      if (errno == EINTR) continue;
      QLOG_ERROR("window [%d]: poll failed, errno=[%d].", handle_, errno);
      break;
    }
    // Stops before further requests are handled; senders still waiting see their connection close
    // and get nullopt.
    if (fds[1].revents) break;

    // Requests first (the descriptors polled are the peers' as they were).
    for (size_t i = fds.size(); i-- > 2;) {
      if (!fds[i].revents) continue;
      const size_t index = i - 2;
      Peer& peer = peers[index];
      // One read per peer and round, so a large payload is gathered over several rounds. The
      // deadline set at accept is not extended by progress.
      char buf[16384];
      const ssize_t n = recv(peer.fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) {
        drop(index);
        continue;
      }
      peer.bytes.append(buf, static_cast<size_t>(n));
      WindowMessage message;
      size_t used = 0;
      const RequestState state = ParseRequest(peer.bytes, &message, &used);
      if (state == RequestState::kIncomplete) continue;
      if (state == RequestState::kMalformed) {
        QLOG_WARN("window [%d]: malformed message from pid [%d] refused.", handle_, static_cast<int>(peer.cred.pid));
        drop(index);
        continue;
      }
      message.senderPid = peer.cred.pid;
      message.senderUid = peer.cred.uid;
      int64_t result = 0;
      // An exception leaving the thread function would end the process. Caught here, the result
      // stays 0 and the sender still gets a reply, so ActivateWindow reports true.
      try {
        if (handler_) result = handler_(message);
      } catch (...) {
        QLOG_ERROR("window [%d]: the message handler failed.", handle_);
      }
      std::string reply(kReplyMagic, sizeof kReplyMagic);
      PutI64(reply, result);
      // The outcome is not needed, since the connection is dropped either way.
      WriteFull(peer.fd, reply, Clock::now() + peerBound, wakeFd_.Get());
      drop(index);
    }
    const Clock::time_point now = Clock::now();
    // Runs after the requests, so one completed in this round is answered even if its deadline has
    // just passed.
    for (size_t i = peers.size(); i-- > 0;) {
      if (peers[i].deadline <= now) drop(i);
    }

    if (fds[0].revents) {
      for (;;) {
        // On Linux accepted sockets do not inherit the listener's flags, so both are given again.
        const int fd = accept4(listenFd_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          if (errno == EMFILE || errno == ENFILE) {
            // Out of descriptors: make room and do not spin on the pending connection.
            if (!peers.empty()) drop(0);
            struct pollfd w {wakeFd_.Get(), POLLIN, 0};
            // Pauses up to 100 ms, less if Unregister signals; the signal stays pending for the
            // main poll.
            poll(&w, 1, 100);
          }
          break;
        }
        ucred cred {};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            (cred.uid != 0 && cred.uid != geteuid() && cred.uid != getuid())) {
          QLOG_WARN("window [%d]: message from uid [%d] refused.", handle_, static_cast<int>(cred.uid));
          close(fd);
          continue;
        }
        if (peers.size() >= kMaxWaitingPeers) drop(0);  // the oldest
        peers.push_back(Peer{fd, Clock::now() + peerBound, cred, {}});
      }
    }
  }
  for (const Peer& peer : peers) close(peer.fd);
}

WindowHandle FindWindow(const std::string& className, const std::string& title) {
  const std::string folder = WindowFolder();
  if (folder.empty()) return 0;
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return 0;
  std::vector<WindowHandle> handles;
  while (const dirent* e = readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (!name.ends_with(".win")) continue;
    name.remove_suffix(4);
    // Ten digits are enough for 2147483647 and keep stoll from overflowing; 9999999999 passes here
    // and fails the range test below.
    if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const long long v = std::stoll(std::string(name));
    if (v > 0 && v <= 0x7FFFFFFF) handles.push_back(static_cast<WindowHandle>(v));
  }
  WindowHandle best = 0;
  int64_t bestSerial = 0;
  for (WindowHandle h : handles) {
    Record r;
    if (!ReadLiveRecord(h, &r) || r.className != className || r.title != title) continue;
    // The first match is taken whatever its serial, then only a higher one replaces it: of serials
    // 100 and 250 the second wins, and a tie keeps the one found first.
    if (best == 0 || r.serial > bestSerial) {
      best = h;
      bestSerial = r.serial;
    }
  }
  return best;
}

bool IsWindow(WindowHandle handle) {
  Record r;
  return ReadLiveRecord(handle, &r);
}

std::string GetClassName(WindowHandle handle) {
  Record r;
  // An empty string can also be the real class name of a live window; IsWindow tells the two
  // apart.
  return ReadLiveRecord(handle, &r) ? r.className : std::string();
}

std::string GetWindowText(WindowHandle handle) {
  Record r;
  return ReadLiveRecord(handle, &r) ? r.title : std::string();
}

std::optional<int64_t> SendCopyData(WindowHandle handle, uint32_t dwData, std::string_view data) {
  return Exchange(handle, kKindCopyData, dwData, data);
}

// Only the arrival of a reply counts, not its value. The payload is empty because ParseRequest
// rejects an activate request that carries data.
bool ActivateWindow(WindowHandle handle) { return Exchange(handle, kKindActivate, 0, {}).has_value(); }

}  // namespace qel
