#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "app/log/CSimpleLog.h"
#include "platform/base/Paths.h"
#include "platform/base/UserFolder.h"

namespace qel {

std::string InstanceLock::FileName(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                 c == '-' || c == '.';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + ".lock";
}

std::string InstanceLock::FilePath(const std::string& name) {
  std::string folder = RuntimeFolder();
  return folder.empty() ? std::string() : folder + FileName(name);
}

InstanceLock::Result InstanceLock::Acquire(const std::string& name) {
  Release();
  if (name.empty()) {
    QLOG_ERROR("instance lock: empty name.");
    return Result::kFailed;
  }
  const std::string runtime = RuntimeFolder();
  if (runtime.empty()) {
    QLOG_ERROR("instance lock [%s]: no runtime folder.", name.c_str());
    return Result::kFailed;
  }
  const std::string path = runtime + FileName(name);
  // The runtime folder is the user's: the file is opened relative to the
  // folder held open, never through a link, and must be a plain file of the
  // user's or root's. Read-only is enough for flock.
  const UserFolder folder = UserFolder::Open(runtime, false);
  int fd = folder.OpenFile(FileName(name), O_RDONLY | O_CREAT, 0644);
  if (fd < 0) {
    QLOG_ERROR("instance lock [%s]: open failed, errno=[%d].", path.c_str(), errno);
    return Result::kFailed;
  }
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    fd_ = fd;
    return Result::kAcquired;
  }
  int err = errno;
  close(fd);
  if (err == EWOULDBLOCK) return Result::kAlreadyExists;
  QLOG_ERROR("instance lock [%s]: flock failed, errno=[%d].", path.c_str(), err);
  return Result::kFailed;
}

void InstanceLock::Release() {
  if (fd_ < 0) return;
  close(fd_);  // the file stays: removing it would let two holders lock different files
  fd_ = -1;
}

}  // namespace qel
