/*
 * Appends time-stamped lines to a log file and uses an flock to settle which process rotates and
 * prunes it. Open creates the single instance and, for the owner, the backup thread; Write
 * appends, or holds lines until Admit; Close stops the thread, finishes the file and deletes the
 * instance. writeMu_ guards the instance pointer and the changing state, while path, name, folder
 * and time source are const, so the backup thread reads them without the lock. Close must release
 * writeMu_ before joining, because that thread takes it to rotate.
 */
#include "app/log/CSimpleLog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/base/BoundedLock.h"
#include "platform/base/Paths.h"
#include "platform/base/ThreadSignalStack.h"
#include "platform/base/UserFolder.h"
#include "platform/base/Mutex.h"

namespace qel {

qel::Mutex CSimpleLog::writeMu_;
// Null before Open and after Close; a line written then reaches only the listener.
CSimpleLog* CSimpleLog::instance_ = nullptr;
CSimpleLog::Listener CSimpleLog::listener_;

int CurrentThreadId() { return static_cast<int>(gettid()); }

namespace {

// An entry of that name, a link included (never followed).
bool FileExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string NameOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/a.log" gives "/" and "a.log" gives ".", so the result is never empty and OpenFolderOf may read
// its first character.
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The folder of a path, held open; a relative folder is taken from the
// working folder.
UserFolder OpenFolderOf(const std::string& path) {
  std::string folder = FolderOf(path);
  if (folder[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return {};
    folder = std::string(cwd) + "/" + folder;
  }
  return UserFolder::Open(folder, false);
}

void AtExitClose() { CSimpleLog::Close(); }

constexpr size_t kMaxHeldLines = 1000;  // a start-up writes a few dozen

}  // namespace

// Members are initialised in their declared order, path_ first. It needs both folder and name
// before they are moved from, so path_ must stay declared ahead of name_ and folder_.
CSimpleLog::CSimpleLog(UserFolder folder, std::string name, LogTimeSource time)
    : path_(folder.PathOf(name)), name_(std::move(name)), folder_(std::move(folder)), time_(std::move(time)) {}

std::tm CSimpleLog::LocalNow() const {
  if (time_.localNow) return time_.localNow();
  std::time_t now = std::time(nullptr);
  std::tm tm {};
  localtime_r(&now, &tm);
  return tm;
}

void CSimpleLog::Open(const std::string& fileName, LogTimeSource time) {
  qel::MutexLock lock(writeMu_);
  if (instance_) return;
  if (fileName.empty()) {
    std::printf("[simpleLog::Log] log filename is empty\n");
    return;
  }
  if (!IsPlainName(fileName)) {
    std::printf("[simpleLog::Log] log filename is not a file name\n");
    return;
  }
  // The folder is the user's: it is made and held open component by
  // component, and the file is only ever opened, renamed and removed
  // relative to it.
  std::string temp = PrivateTempFolder();
  UserFolder folder;
  if (!temp.empty()) {
    folder = UserFolder::Open(temp + "Tessaravine/QEL", true, 0755);
    if (!folder.Valid()) folder = UserFolder::Open(temp, false);
  }
  // Open may run again after Close, but the exit handler is registered once per process; Close
  // returns at once when no log is open.
  static bool registered = false;
  if (!registered) {
    registered = true;
    std::atexit(AtExitClose);
  }
  auto* log = new CSimpleLog(std::move(folder), fileName, std::move(time));
  instance_ = log;
  log->owner_ = log->TryOwnLocked();
  // Only a process that owns the file at Open gets this thread. One that gains the lock later does
  // so inside Close, which does the rotation itself.
  if (log->owner_) log->backup_ = std::thread([log] { log->BackupLoop(); });
}

// False only when another open descriptor holds the lock. True does not prove that a lock is held:
// lockFd_ stays -1 when the log works as if alone.
bool CSimpleLog::TryOwnLocked() {
  const std::string runtime = RuntimeFolder();
  if (runtime.empty()) return true;
  // Read-only is enough for flock. The runtime folder is the user's: the
  // file is opened relative to it (no link followed, a FIFO cannot block, a
  // hard link or a foreign owner refused).
  const UserFolder folder = UserFolder::Open(runtime, false);
  const int fd = folder.OpenFile(name_ + ".lock", O_RDONLY | O_CREAT, 0644);
  if (fd < 0) return true;
  struct stat st {};
  int rc = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    do {
      rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EWOULDBLOCK) rc = 0;  // flock unsupported: as if alone, without a lock
  } else {
    rc = 0;  // not a lock file: as if alone
  }
  if (rc == 0 && lockFd_ < 0) {
    // Kept open for the life of the log, since closing the descriptor would give up the flock.
    lockFd_ = fd;
  } else {
    close(fd);
  }
  return rc == 0;
}

void CSimpleLog::Admit() {
  qel::MutexLock lock(writeMu_);
  CSimpleLog* log = instance_;
  if (!log || log->owner_ || log->admitted_) return;
  log->admitted_ = true;
  // Runs under writeMu_, so no new line of this process can slip in among the held ones.
  for (const std::string& line : log->held_) log->AppendLocked(line);
  log->held_.clear();
  log->held_.shrink_to_fit();
}

bool CSimpleLog::IsOwner() {
  qel::MutexLock lock(writeMu_);
  return instance_ && instance_->owner_;
}

void CSimpleLog::Close() {
  CSimpleLog* log = nullptr;
  {
    qel::MutexLock lock(writeMu_);
    if (!instance_ || instance_->closing_) return;
    log = instance_;
    // A second Close returns early from here on. instance_ stays set, so lines from other threads
    // are still taken while the backup thread winds down.
    log->closing_ = true;
  }
  log->stop_.Set();
  // Joined without writeMu_: the thread may be waiting for that lock to rotate, and holding it
  // here would deadlock.
  if (log->backup_.joinable()) log->backup_.join();
  {
    qel::MutexLock lock(writeMu_);
    // An admitted run outlasting the owner finishes the file in its place.
    if (!log->owner_ && log->admitted_) log->owner_ = log->TryOwnLocked();
    if (log->owner_) {
      // Pruned before the rename, so the current file counts among the five and its new name adds
      // none.
      RemoveOldFiles(log->folder_, log->path_, 5);
      if (log->folder_.Exists(log->name_)) {
        log->folder_.Rename(log->name_, NameOf(BackupName(log->path_, log->LocalNow())));
      }
    }
    // Closed after the rename, so no other process can take the lock while this one is still
    // rotating.
    if (log->lockFd_ >= 0) close(log->lockFd_);
    instance_ = nullptr;
  }
  // Safe for writers because they use the instance only under writeMu_, and the pointer was
  // cleared under it.
  delete log;
}

std::string CSimpleLog::Path() {
  qel::MutexLock lock(writeMu_);
  return instance_ ? instance_->path_ : std::string();
}

void CSimpleLog::SetListener(Listener listener) {
  qel::MutexLock lock(writeMu_);
  listener_ = std::move(listener);
}

void CSimpleLog::Write(int level, const char* format, ...) {
  char stackBuf[2048];
  va_list args;
  va_start(args, format);
  va_list copy;
  // The first vsnprintf uses up args, so the second pass for long text needs its own copy.
  va_copy(copy, args);
  int n = std::vsnprintf(stackBuf, sizeof stackBuf, format, args);
  va_end(args);
  std::string text;
  // n excludes the terminator: 2047 characters fit the stack buffer, while 2048 take the second
  // pass with 2049 bytes, trimmed again afterwards.
  if (n >= 0 && static_cast<size_t>(n) < sizeof stackBuf) {
    text.assign(stackBuf, static_cast<size_t>(n));
  } else if (n >= 0) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, copy);
    text.resize(static_cast<size_t>(n));
  }
  va_end(copy);

  BoundedLock lock(writeMu_);  // the thread that crashed drops a line when the lock stays busy
  if (!lock) return;
  // Called before the instance check and the holding of lines, so a listener also sees lines that
  // never reach a file.
  if (listener_) listener_(level, text);
  CSimpleLog* log = instance_;
  if (!log) return;
  std::tm tm = log->LocalNow();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[%4d-%02d-%02d %d:%02d:%02d]", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = std::string(stamp) + " " + text + "\n";
  if (!log->owner_ && !log->admitted_) {
    // Once the limit is reached the newest lines are dropped and the earliest ones kept.
    if (log->held_.size() < kMaxHeldLines) log->held_.push_back(std::move(line));
    return;
  }
  log->AppendLocked(line);
}

void CSimpleLog::AppendLocked(const std::string& line) const {
  // Opened by name for each line, so the first line after a rename starts a new file. O_APPEND
  // places each write at the current end, even when two processes share the file.
  int fd = folder_.OpenFile(name_, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0) return;
  const char* p = line.data();
  size_t left = line.size();
  // write may take only part of the line, so the loop goes on with the remainder.
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
  close(fd);
}

std::string CSimpleLog::BackupName(const std::string& path, const std::tm& date) {
  char suffix[32];
  // For "a.log" on 7 March 2024 the name is "a.log.2024-03-07", and "a.log.2024-03-07.1" if that
  // exists.
  std::snprintf(suffix, sizeof suffix, ".%4d-%02d-%02d", date.tm_year + 1900, date.tm_mon + 1, date.tm_mday);
  std::string name = path + suffix;
  if (!FileExists(name)) return name;
  for (int i = 1; i > 0; ++i) {
    std::string numbered = name + "." + std::to_string(i);
    if (!FileExists(numbered)) return numbered;
  }
  return name;
}

void CSimpleLog::RemoveOldFiles(const std::string& path, size_t keep) {
  RemoveOldFiles(OpenFolderOf(path), path, keep);
}

void CSimpleLog::RemoveOldFiles(const UserFolder& dir, const std::string& path, size_t keep) {
  if (!dir.Valid()) return;
  const std::string folder = FolderOf(path);
  std::string fileName = NameOf(path);
  // "zxQEL.log" splits into "zxQEL" and ".log". Both also occur in "zxQEL.log.2024-03-07", which
  // is how backups are recognised.
  size_t dot = fileName.find_last_of('.');
  std::string base = dot == std::string::npos ? fileName : fileName.substr(0, dot);
  size_t pathDot = path.find_last_of('.');
  std::string ext = pathDot == std::string::npos ? std::string() : path.substr(pathDot);

  // A descriptor of its own, because closedir closes it; the one held by dir must stay open for
  // the removals.
  const int listFd = openat(dir.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR* list = fdopendir(listFd);
  if (!list) {
    close(listFd);
    return;
  }
  std::map<time_t, std::string> byTime;  // files with equal times count once; names inside the folder
  while (dirent* e = readdir(list)) {
    const std::string name = e->d_name;
    std::string full = folder + "/" + name;
    struct stat st {};
    if (!IsPlainName(name) || fstatat(dir.Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    if (full.find(base) == std::string::npos || full.find(ext) == std::string::npos) continue;
    // Of two files with the same time the later one read replaces the other, which this call then
    // leaves in place.
    byTime[st.st_mtime] = name;
  }
  closedir(list);
  // The map is sorted by time, so begin() is the oldest: seven distinct times with keep 5 remove
  // the first two.
  while (byTime.size() > keep) {
    dir.Unlink(byTime.begin()->second);
    byTime.erase(byTime.begin());
  }
}

void CSimpleLog::RotateLocked() {
  folder_.Rename(name_, NameOf(BackupName(path_, LocalNow())));
  // Creates the empty file at once. BackupLoop skips empty files, so a night without new lines
  // makes no further backup.
  int fd = folder_.OpenFile(name_, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    std::printf("[simpleLog::Log] Cannot open the output file: %s", path_.c_str());
    return;
  }
  close(fd);
}

void CSimpleLog::BackupLoop() {
  qel::SetUpThreadSignalStack();
  using std::chrono::milliseconds;
  auto sleep = [this](milliseconds nominal) {
    milliseconds real = time_.sleep ? time_.sleep(nominal) : nominal;
    return !stop_.WaitFor(real);  // false once stopping
  };
  for (;;) {
    std::tm now = LocalNow();
    if (now.tm_hour == 23) {
      struct stat st {};
      if (fstatat(folder_.Fd(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          st.st_size > 0) {
        // Held across rename and re-creation, so no line of this process is written between the
        // two.
        qel::MutexLock lock(writeMu_);
        RotateLocked();
      }
      // Together with the next wait this makes 125 minutes, enough to leave the 23 o'clock hour
      // from its first minute: 23:00 leads to 01:05, so one night rotates once. Outside that hour
      // the clock is checked every five minutes.
      if (!sleep(milliseconds(7200000))) return;
      if (!sleep(milliseconds(300000))) return;
    } else {
      if (!sleep(milliseconds(300000))) return;
    }
  }
}

}  // namespace qel
