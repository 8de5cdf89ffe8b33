// A folder in a place the acting user controls (the user's temporary,
// runtime and config folders, the home), held open by its descriptor so that
// a link the user plants never redirects root.
//
// Opening walks the path from "/" one component at a time with
// openat(O_NOFOLLOW|O_DIRECTORY). Every folder on the way must be owned by
// the acting user or root and writable by nobody else; a root-owned folder
// with the sticky bit (such as /tmp) may be passed through, never held. A
// link on the way is followed only when root owns it and the folder that
// holds it (system links such as /var/run). Files are opened, renamed and
// removed relative to the held descriptor (openat, renameat, unlinkat), with
// O_NOFOLLOW and O_NONBLOCK (a planted FIFO cannot block), and an opened file
// must be a regular file with one link, owned by the acting user or root.
// What root creates in a folder that belongs to the user belongs to the
// user. Nothing here logs; failures set errno.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "platform/base/UniqueFd.h"

namespace qel {

class UserFolder {
 public:
  UserFolder() = default;
  ~UserFolder();
  UserFolder(UserFolder&& other) noexcept;
  UserFolder& operator=(UserFolder&& other) noexcept;
  UserFolder(const UserFolder&) = delete;
  UserFolder& operator=(const UserFolder&) = delete;

  // Opens the absolute folder `path` (a trailing "/" is allowed); with
  // `create`, missing folders are made with `mode`. Invalid on failure,
  // with errno set (EPERM for a folder that fails the owner or mode rule,
  // ELOOP for a link that is not followed).
  static UserFolder Open(const std::string& path, bool create, mode_t mode = 0700);
  // The same for a folder of this process's own (root's, when QEL runs as
  // root): every folder on the way is owned by the effective user or root,
  // files in it too, and what is created stays the effective user's. A
  // folder that passes can be used by path as well: nobody else can change
  // it.
  static UserFolder OpenOwn(const std::string& path, bool create, mode_t mode = 0700);
  // A folder inside this one (one name, no "/"), by the same rules.
  UserFolder Child(const std::string& name, bool create, mode_t mode = 0700) const;

  bool Valid() const { return fd_.Valid(); }
  int Fd() const { return fd_.Get(); }
  // The path as given, without a trailing "/" (empty when invalid).
  const std::string& Path() const { return path_; }
  // Path() + "/" + name.
  std::string PathOf(const std::string& name) const;

  // Opens the file `name` (one component) with `flags` (O_CREAT, O_EXCL,
  // O_TRUNC, O_APPEND and the access mode are honoured; O_TRUNC applies
  // only after the checks). Returns a close-on-exec, blocking descriptor,
  // or -1 with errno (EPERM: not a regular file, more than one link, or a
  // foreign owner).
  int OpenFile(const std::string& name, int flags, mode_t mode = 0600) const;
  // renameat / unlinkat inside this folder; true on success.
  bool Rename(const std::string& from, const std::string& to) const;
  bool Unlink(const std::string& name) const;
  // True when an entry of that name exists (a link counts, unfollowed).
  bool Exists(const std::string& name) const;

  // The rule every folder on the way passes, for a folder's stat: owned by
  // `uid` or root, writable by nobody else (group-writable only for group
  // root).
  static bool FolderAcceptable(const struct stat& st, uid_t uid);

 private:
  struct Owner {
    uid_t uid = 0;
    gid_t gid = 0;
    bool giveAway = false;  // root creates for another user: what it makes is chowned to it
  };
  UserFolder(int fd, std::string path, uid_t folderOwner, Owner user)
      : fd_(fd), path_(std::move(path)), folderOwner_(folderOwner), user_(user) {}
  static UserFolder Walk(const std::string& path, bool create, mode_t mode, Owner user);
  UniqueFd fd_;
  std::string path_;
  uid_t folderOwner_ = 0;  // what is created here is given to the user when the user owns the folder
  Owner user_;
};

// True when `name` is one usable path component (not empty, ".", "..", and
// without "/" or NUL).
bool IsPlainName(const std::string& name);

}  // namespace qel
