// Where things live: the system root, the user QEL acts for and the per-user
// folders. Every machine-wide path is built under the system root
// (QEL_SYSROOT, "/" by default) so tests and the demo never touch the real
// machine. All folder texts returned with a trailing "/" say so below.
#pragma once

#include <string>
#include <sys/types.h>

namespace qel {

// The system root without a trailing "/" ("" stands for "/").
std::string SysRoot();
// SysRoot() + "/" + relative (relative must not begin with "/").
std::string SysPath(const std::string& relative);

// The user every per-user location belongs to: when QEL runs as root on
// behalf of a desktop user (PKEXEC_UID or SUDO_UID), that user; otherwise
// the process's own user.
struct ActingUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;    // no trailing "/"
  bool onBehalf = false;  // true when root acts for another user
};
ActingUser GetActingUser();

// Set (to "1") by an elevated run that took the user's own environment
// from the user's process (app/Elevation.h): root acting for a user then
// takes HOME and the XDG_* folders from the environment, as the user had
// them, instead of the account's home. Every folder is still checked as
// the user's own where it is opened.
inline constexpr const char* kUserEnvironmentPassed = "QEL_USER_ENV";

// Private temporary folder with a trailing "/": $TMPDIR when set, else
// /tmp/qel-UID/ (0700, a real folder owned by the acting user), else a fresh
// mkdtemp folder. Created on demand; empty only when nothing can be created.
std::string PrivateTempFolder();
// Runtime folder (locks, window sockets) with a trailing "/":
// $XDG_RUNTIME_DIR/qel/ when set, else PrivateTempFolder() + "qel-run/".
std::string RuntimeFolder();
// True when `path` is a folder that only this process's effective user (and
// root) controls all the way up: every folder from "/" on is owned by one of
// them and writable by nobody else (see UserFolder::OpenOwn). When QEL runs
// as root, that is root's own folder: safe to keep, check and run files in.
bool IsOwnFolder(const std::string& path);
// A private (0700) folder of the effective user under SYSROOT/tmp/, with a
// trailing "/": qel-EUID, else a fresh mkdtemp folder when that name is
// taken. Empty when none can be made. For root, where files are kept and run
// when the usual folders are controlled by someone else.
std::string OwnPrivateFolder();
// $XDG_DATA_HOME, else ~/.local/share (no trailing "/", not created).
std::string LocalAppDataFolder();
// $XDG_CONFIG_HOME, else ~/.config (no trailing "/", not created).
std::string ConfigHomeFolder();
// $XDG_DESKTOP_DIR, else ~/Desktop (no trailing "/", not created).
std::string DesktopFolder();

// Path and folder (no trailing "/") of the running executable.
std::string ModulePath();
std::string ModuleFolder();

// Creates a folder and its missing parents with the given mode; true when
// the folder exists afterwards.
bool MakeFolders(const std::string& path, mode_t mode = 0755);

}  // namespace qel
