/*
 * Derives folder paths from the environment, the account database and the acting user, and creates
 * and checks the temporary and runtime ones. GetActingUser settles whose uid and home count, and
 * the per-user functions build on its answer. UserFolder::Open calls GetActingUser in turn, so
 * that function must not open folders through UserFolder, or the two would recurse.
 * PrivateTempFolder and OwnPrivateFolder can remember a folder in a static under a mutex; the
 * other results are worked out afresh on each call.
 */
#include "platform/base/Paths.h"

#include "platform/base/UserFolder.h"
#include "platform/base/Mutex.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qel {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string StripTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Accepts decimal digits only and leaves *out alone on failure. "1000" gives 1000; "4294967295"
// passes the length test with its ten digits but is refused for exceeding 0x7fffffff.
bool ParseUid(const std::string& text, uid_t* out) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > 0x7fffffffUL) return false;
  *out = static_cast<uid_t>(v);
  return true;
}

// A real folder (not a link) owned by uid with no access for others.
bool IsPrivateFolder(const std::string& path, uid_t uid) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

}  // namespace

std::string SysRoot() {
  std::string root = StripTrailingSlashes(Env("QEL_SYSROOT"));
  if (root == "/") return "";
  return root;
}

std::string SysPath(const std::string& relative) {
  return SysRoot() + "/" + relative;
}

ActingUser GetActingUser() {
  ActingUser u;
  u.uid = geteuid();
  u.gid = getegid();
  if (u.uid == 0) {
    uid_t other = 0;
    // Read only when the effective user is root, so an ordinary process cannot pick another user
    // this way. SUDO_UID counts only when PKEXEC_UID does not parse; a parsed 0 leaves root acting
    // for itself.
    if (ParseUid(Env("PKEXEC_UID"), &other) || ParseUid(Env("SUDO_UID"), &other)) {
      if (other != 0) {
        u.uid = other;
        u.onBehalf = true;
      }
    }
  }
  // The strings that found points to live in buf, so buf must last until pw_dir is read for the
  // last time below. An unknown uid can give a return of 0 with found still null, hence both
  // tests.
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(u.uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
    u.name = found->pw_name ? found->pw_name : "";
    if (u.onBehalf) {
      u.gid = found->pw_gid;
      u.home = StripTrailingSlashes(found->pw_dir ? found->pw_dir : "");
    }
  }
  // Root acting for another user may carry a HOME that is not that user's, so the account's home
  // stands unless the flag is set.
  if (!u.onBehalf || Env(kUserEnvironmentPassed) == "1") {
    const std::string home = StripTrailingSlashes(Env("HOME"));
    if (!home.empty()) u.home = home;
  }
  if (!u.onBehalf) {
    if (u.home.empty() && found && found->pw_dir) u.home = StripTrailingSlashes(found->pw_dir);
  }
  if (u.home.empty()) u.home = "/";
  return u;
}

bool MakeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  std::string p = StripTrailingSlashes(path);
  struct stat st {};
  if (stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // The recursion climbs to the nearest existing ancestor, then creates on the way back: for a
  // missing /a/b it handles /a first. A slash at index 0 ends the climb.
  size_t slash = p.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (!MakeFolders(p.substr(0, slash), mode)) return false;
  }
  // EEXIST is accepted because another process may have made the name meanwhile; the stat
  // afterwards confirms that it is a folder.
  if (mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return false;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string PrivateTempFolder() {
  std::string tmpdir = StripTrailingSlashes(Env("TMPDIR"));
  // $TMPDIR counts only as a folder of the user's own (made and checked
  // component by component); else the folder below is used.
  if (!tmpdir.empty() && tmpdir[0] == '/' && UserFolder::Open(tmpdir, true, 0700).Valid()) {
    return tmpdir == "/" ? "/" : tmpdir + "/";
  }
  ActingUser u = GetActingUser();
  std::string folder = "/tmp/qel-" + std::to_string(u.uid);
  // Ownership is changed only on a folder this call has just made. An existing name fails mkdir
  // and goes straight to the check, as does a folder whose chown failed.
  if (mkdir(folder.c_str(), 0700) == 0) {
    if (geteuid() == 0 && u.uid != 0) {
      if (chown(folder.c_str(), u.uid, u.gid) != 0) { /* checked below */ }
    }
  }
  if (IsPrivateFolder(folder, u.uid)) return folder + "/";

  // Someone else owns the name (or it is a link): use a fresh folder for the
  // rest of this process.
  static qel::Mutex mu;
  static std::string fallback;
  qel::MutexLock lock(mu);
  if (fallback.empty() || !IsPrivateFolder(StripTrailingSlashes(fallback), u.uid)) {
    char templ[] = "/tmp/qel-XXXXXX";
    if (mkdtemp(templ) == nullptr) return "";
    if (geteuid() == 0 && u.uid != 0) {
      if (chown(templ, u.uid, u.gid) != 0) return "";
    }
    fallback = std::string(templ) + "/";
  }
  return fallback;
}

std::string RuntimeFolder() {
  std::string base = StripTrailingSlashes(Env("XDG_RUNTIME_DIR"));
  if (!base.empty() && base[0] == '/') {
    std::string folder = base + "/qel";
    if (UserFolder::Open(folder, true, 0700).Valid()) return folder + "/";
  }
  std::string tmp = PrivateTempFolder();
  if (tmp.empty()) return "";
  std::string folder = tmp + "qel-run";
  if (!UserFolder::Open(folder, true, 0700).Valid()) return "";
  return folder + "/";
}

bool IsOwnFolder(const std::string& path) {
  return !path.empty() && path[0] == '/' && UserFolder::OpenOwn(path, false).Valid();
}

std::string OwnPrivateFolder() {
  static qel::Mutex mu;
  static std::string folder GUARDED_BY(mu);
  qel::MutexLock lock(mu);
  if (!folder.empty() && IsOwnFolder(folder)) return folder;
  folder.clear();
  const std::string tmp = SysPath("tmp");
  if (!UserFolder::OpenOwn(tmp, true, 0700).Valid()) return "";
  const std::string fixed = tmp + "/qel-" + std::to_string(geteuid());
  UserFolder made = UserFolder::OpenOwn(fixed, true, 0700);
  struct stat st {};
  // OpenOwn also accepts folders that others may read, so the private mode is tested here: 0700
  // passes, 0755 does not.
  if (made.Valid() && fstat(made.Fd(), &st) == 0 && (st.st_mode & 077) == 0) {
    folder = fixed + "/";
    return folder;
  }
  // The name is taken by someone else: a fresh folder for this process.
  std::string templ = tmp + "/qel-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr || !IsOwnFolder(templ)) return "";
  folder = templ + "/";
  return folder;
}

static std::string XdgOrHome(const char* var, const char* underHome) {
  ActingUser u = GetActingUser();
  if (!u.onBehalf || Env(kUserEnvironmentPassed) == "1") {
    std::string v = StripTrailingSlashes(Env(var));
    if (!v.empty()) return v;
  }
  // A home of "/" is dropped first, giving "/.config" rather than "//.config".
  return (u.home == "/" ? std::string() : u.home) + "/" + underHome;
}

std::string LocalAppDataFolder() { return XdgOrHome("XDG_DATA_HOME", ".local/share"); }
std::string ConfigHomeFolder() { return XdgOrHome("XDG_CONFIG_HOME", ".config"); }
std::string DesktopFolder() { return XdgOrHome("XDG_DESKTOP_DIR", "Desktop"); }

std::string ModulePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return "";
  // readlink adds no terminating NUL, so the length comes from n.
  return std::string(buf, static_cast<size_t>(n));
}

std::string ModuleFolder() {
  std::string p = ModulePath();
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : p.substr(0, slash);
}

}  // namespace qel
