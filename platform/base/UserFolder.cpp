/*
 * Opens folders and files so that the checks apply to the object held by descriptor and not to a
 * path that may change. Walk keeps a stack of open levels with their stat results and a queue of
 * names still to visit; a followed link puts its target's parts at the front of that queue. The
 * last level becomes the UserFolder, whose methods work relative to its descriptor and reuse the
 * owner chosen by Open or OpenOwn.
 */
#include "platform/base/UserFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include "platform/base/Paths.h"

namespace qel {
namespace {

constexpr int kMaxLinks = 40;

// Empty parts and "." are dropped, while ".." is kept for Walk. With front set, a link's parts go
// before the names still waiting: "/run" put before {qel} gives {run, qel}.
void SplitInto(const std::string& path, std::deque<std::string>* out, bool front) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = slash + 1;
  }
  if (front) {
    out->insert(out->begin(), parts.begin(), parts.end());
  } else {
    out->insert(out->end(), parts.begin(), parts.end());
  }
}

struct Level {
  int fd;
  struct stat st;
};

void CloseAll(std::vector<Level>* stack) {
  for (const Level& l : *stack) close(l.fd);
  stack->clear();
}

bool OpenRoot(std::vector<Level>* stack) {
  CloseAll(stack);
  int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  Level l {fd, {}};
  if (fstat(fd, &l.st) != 0) {
    close(fd);
    return false;
  }
  stack->push_back(l);
  return true;
}

bool PassThrough(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// For uid 1000, a folder of user 1000 and group 1000 passes with mode 0755 but not with 0775. A
// /tmp with mode 1777 fails on the world-write bit, which is why Walk asks PassThrough about
// folders in between.
bool UserFolder::FolderAcceptable(const struct stat& st, uid_t uid) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != uid && st.st_uid != 0) return false;
  if (st.st_mode & S_IWOTH) return false;
  if ((st.st_mode & S_IWGRP) && st.st_gid != 0) return false;
  return true;
}

UserFolder::~UserFolder() = default;

UserFolder::UserFolder(UserFolder&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), folderOwner_(other.folderOwner_), user_(other.user_) {
  other.path_.clear();
}

UserFolder& UserFolder::operator=(UserFolder&& other) noexcept {
  if (this != &other) {
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    folderOwner_ = other.folderOwner_;
    user_ = other.user_;
    other.path_.clear();
  }
  return *this;
}

std::string UserFolder::PathOf(const std::string& name) const {
  return path_ == "/" ? "/" + name : path_ + "/" + name;
}

UserFolder UserFolder::Open(const std::string& path, bool create, mode_t mode) {
  const ActingUser u = GetActingUser();
  return Walk(path, create, mode, Owner {u.uid, u.gid, geteuid() == 0 && u.uid != 0});
}

UserFolder UserFolder::OpenOwn(const std::string& path, bool create, mode_t mode) {
  return Walk(path, create, mode, Owner {geteuid(), getegid(), false});
}

UserFolder UserFolder::Walk(const std::string& path, bool create, mode_t mode, Owner owner) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return {};
  }
  std::deque<std::string> todo;
  SplitInto(path, &todo, false);
  std::vector<Level> stack;
  if (!OpenRoot(&stack)) return {};
  int links = 0;
  auto fail = [&](int err) {
    CloseAll(&stack);
    errno = err;
    return UserFolder();
  };
  while (!todo.empty()) {
    const std::string name = todo.front();
    todo.pop_front();
    // Goes to the real parent of the opened folder, also after a link; at "/" it stays there.
    if (name == "..") {
      if (stack.size() > 1) {
        close(stack.back().fd);
        stack.pop_back();
      }
      continue;
    }
    // Refers into stack, so it must not be used after OpenRoot or push_back.
    const Level& top = stack.back();
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(top.fd, name.c_str(), flags);
    bool created = false;
    if (fd < 0 && errno == ENOENT && create) {
      if (mkdirat(top.fd, name.c_str(), mode) == 0) {
        created = true;
      } else if (errno != EEXIST) {
        return fail(errno);
      }
      fd = openat(top.fd, name.c_str(), flags);
    }
    // A link can show up as ELOOP or ENOTDIR, and a plain file also gives ENOTDIR, so the entry
    // itself is examined. errno is kept first, since fstatat may overwrite it.
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
      const int err = errno;
      struct stat lst {};
      if (fstatat(top.fd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(lst.st_mode)) {
        return fail(err);
      }
      // Only a link that root owns in a folder that root owns and nobody
      // else may change is followed.
      if (lst.st_uid != 0 || top.st.st_uid != 0 || !FolderAcceptable(top.st, 0) || ++links > kMaxLinks) {
        return fail(ELOOP);
      }
      char target[PATH_MAX];
      ssize_t n = readlinkat(top.fd, name.c_str(), target, sizeof target - 1);
      if (n <= 0) return fail(ELOOP);
      const std::string text(target, static_cast<size_t>(n));
      // An absolute target restarts from "/"; a relative one goes on from the folder that holds
      // the link. Its parts then pass through the same loop and checks.
      if (text[0] == '/' && !OpenRoot(&stack)) return fail(errno);
      SplitInto(text, &todo, true);
      continue;
    }
    if (fd < 0) return fail(errno);
    Level level {fd, {}};
    if (fstat(fd, &level.st) != 0) {
      const int err = errno;
      close(fd);
      return fail(err);
    }
    // Only a folder made here inside one the user owns is given away. If fchown fails it stays
    // root's, which the owner rule below accepts as well.
    if (created && owner.giveAway && top.st.st_uid == owner.uid) {
      if (fchown(fd, owner.uid, owner.gid) == 0) {
        level.st.st_uid = owner.uid;
        level.st.st_gid = owner.gid;
      }
    }
    const bool last = todo.empty();
    if (!FolderAcceptable(level.st, owner.uid) && (last || !PassThrough(level.st))) {
      close(fd);
      return fail(EPERM);
    }
    stack.push_back(level);
  }
  Level held = stack.back();
  stack.pop_back();
  // The loop never tests "/" itself, and a path ending in ".." can stop on a folder that was only
  // passed through, as /tmp/x/.. stops on /tmp, so the result is tested again.
  if (!FolderAcceptable(held.st, owner.uid)) {
    stack.push_back(held);
    return fail(EPERM);
  }
  CloseAll(&stack);
  std::string shown = path;
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  return UserFolder(held.fd, shown, held.st.st_uid, owner);
}

UserFolder UserFolder::Child(const std::string& name, bool create, mode_t mode) const {
  if (!Valid() || !IsPlainName(name)) {
    errno = EINVAL;
    return {};
  }
  const Owner& owner = user_;
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // Unlike Walk, Child follows no link: openat fails on one and its errno is left for the caller.
  int fd = openat(fd_.Get(), name.c_str(), flags);
  bool created = false;
  if (fd < 0 && errno == ENOENT && create) {
    if (mkdirat(fd_.Get(), name.c_str(), mode) == 0) created = true;
    else if (errno != EEXIST) return {};
    fd = openat(fd_.Get(), name.c_str(), flags);
  }
  if (fd < 0) return {};
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return {};
  }
  if (created && owner.giveAway && folderOwner_ == owner.uid && fchown(fd, owner.uid, owner.gid) == 0) {
    // Kept current because the new object stores it as folderOwner_, which decides whether things
    // created inside are given away.
    st.st_uid = owner.uid;
  }
  if (!FolderAcceptable(st, owner.uid)) {
    close(fd);
    errno = EPERM;
    return {};
  }
  return UserFolder(fd, PathOf(name), st.st_uid, owner);
}

int UserFolder::OpenFile(const std::string& name, int flags, mode_t mode) const {
  if (!Valid() || !IsPlainName(name)) {
    errno = EINVAL;
    return -1;
  }
  const Owner& owner = user_;
  const int base = (flags & (O_ACCMODE | O_APPEND)) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = -1;
  bool created = false;
  // Creating exclusively first tells whether the file is new, which the fchown below depends on.
  // If the name exists, it is opened plainly; if it vanishes between the two calls, the round is
  // repeated, three at most.
  for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
    if (flags & O_CREAT) {
      fd = openat(fd_.Get(), name.c_str(), base | O_CREAT | O_EXCL, mode);
      if (fd >= 0) {
        created = true;
        break;
      }
      if (errno != EEXIST || (flags & O_EXCL)) return -1;
    }
    fd = openat(fd_.Get(), name.c_str(), base);
    if (fd < 0 && !(errno == ENOENT && (flags & O_CREAT))) return -1;
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      (st.st_uid != owner.uid && st.st_uid != 0)) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  // Unlike a folder, a new file that cannot be handed over is removed again, and the call fails
  // with the fchown error.
  if (created && owner.giveAway && folderOwner_ == owner.uid && fchown(fd, owner.uid, owner.gid) != 0) {
    const int err = errno;
    close(fd);
    unlinkat(fd_.Get(), name.c_str(), 0);
    errno = err;
    return -1;
  }
  if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY && st.st_size > 0 && ftruncate(fd, 0) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

bool UserFolder::Rename(const std::string& from, const std::string& to) const {
  if (!Valid() || !IsPlainName(from) || !IsPlainName(to)) {
    errno = EINVAL;
    return false;
  }
  return renameat(fd_.Get(), from.c_str(), fd_.Get(), to.c_str()) == 0;
}

bool UserFolder::Unlink(const std::string& name) const {
  if (!Valid() || !IsPlainName(name)) {
    errno = EINVAL;
    return false;
  }
  return unlinkat(fd_.Get(), name.c_str(), 0) == 0;
}

// False also covers an invalid folder, a bad name and a failed lookup, so it does not prove that
// the name is free.
bool UserFolder::Exists(const std::string& name) const {
  struct stat st {};
  return Valid() && IsPlainName(name) && fstatat(fd_.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace qel
