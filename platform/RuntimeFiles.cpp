/*
 * Keeps a temporary folder and the names of the files put in it, so that the destructor can take
 * away exactly what was made. Create must succeed before Write, which otherwise returns "". The
 * destructor unlinks the files first, since rmdir only removes an empty folder.
 */
#include "platform/RuntimeFiles.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/log/CSimpleLog.h"
#include "platform/base/Paths.h"

namespace qel {

RuntimeFiles::~RuntimeFiles() {
  if (!folder_.Valid()) return;
  for (const std::string& name : names_) folder_.Unlink(name);
  // Copied because the next line replaces folder_, and rmdir still needs the path.
  const std::string path = folder_.Path();
  folder_ = UserFolder();
  if (rmdir(path.c_str()) != 0) QLOG_WARN("run-time files: [%s] not removed: %s.", path.c_str(), strerror(errno));
}

bool RuntimeFiles::Create() {
  const std::string base = OwnPrivateFolder();
  // mkdtemp overwrites the six X's in place, so templ afterwards holds the real path.
  std::string templ = base + "run-XXXXXX";
  if (base.empty() || mkdtemp(templ.data()) == nullptr) {
    QLOG_ERROR("run-time files: no private folder in [%s]: %s.", base.c_str(), strerror(errno));
    return false;
  }
  folder_ = UserFolder::OpenOwn(templ, false);
  if (!folder_.Valid()) {
    QLOG_ERROR("run-time files: [%s] is not root's own: %s.", templ.c_str(), strerror(errno));
    rmdir(templ.c_str());
    return false;
  }
  return true;
}

std::string RuntimeFiles::Write(const std::string& name, const std::string& bytes, mode_t mode) {
  if (!folder_.Valid()) return "";
  const int fd = folder_.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd < 0) {
    QLOG_ERROR("run-time files: cannot create [%s]: %s.", folder_.PathOf(name).c_str(), strerror(errno));
    return "";
  }
  // Recorded before any byte is written, so a file left half-written is still removed.
  names_.push_back(name);
  // The umask may have cut the mode at creation: 0644 under umask 077 gives 0600. This sets it in
  // full.
  bool ok = fchmod(fd, mode) == 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) ok = false;
  if (!ok) {
    QLOG_ERROR("run-time files: cannot write [%s]: %s.", folder_.PathOf(name).c_str(), strerror(errno));
    return "";
  }
  return folder_.PathOf(name);
}

}  // namespace qel
