/*
 * Builds folder paths, tests and creates folders, sorts mounts and paths into local, foreign or
 * system ones, and writes the user's desktop launcher. The brand-folder functions pick a base
 * folder, append the brand and create the result through one shared helper. IsSystemPath and
 * DriveRootOf judge a path by its text, so links on the disk are not followed there, while the
 * existence tests ask the file system. The launcher functions all derive the file name from
 * GetProgramFileName, which is how removal finds what creation wrote. Nothing is remembered
 * between calls.
 */
#include "sysenv/FileUtil.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/Resources.h"
#include "platform/base/Paths.h"
#include "platform/base/UserFolder.h"

namespace {

std::string BrandOrDefault(const std::string& brand) { return brand.empty() ? kDefaultBrand : brand; }

// Made only where this process's user (root, when QEL runs as root) and
// root control every folder on the way: root creates nothing in a folder
// another user controls.
std::string CreatedFolder(const std::string& folder) {
  // The returned handle is dropped at once and a failure is not passed on: the caller gets the
  // path either way and has to test the folder itself, for example with IsFolderWritable.
  qel::UserFolder::OpenOwn(folder, true, 0755);
  return folder;
}

// Mount points are written with octal escapes for blanks and the like.
std::string UnescapeMountField(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound on i + 3 keeps the digit tests inside the string. "\040" becomes 0 * 64 + 4 * 8 +
    // 0 = 32, a blank; a backslash without three octal digits after it is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() &&
        s[i + 1] >= '0' && s[i + 1] <= '7' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' &&
        s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool IsLocalFileSystem(const std::string& type, bool tmpfsAllowed) {
  static const char* const kPseudo[] = {
      "proc", "sysfs", "cgroup", "cgroup2", "devpts", "devtmpfs", "mqueue", "debugfs", "tracefs",
      "securityfs", "pstore", "bpf", "configfs", "fusectl", "hugetlbfs", "autofs", "binfmt_misc",
      "efivarfs", "rpc_pipefs", "nsfs", "overlay", "squashfs", "ramfs", "selinuxfs", "fuse.gvfsd-fuse",
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "sshfs", "fuse.sshfs", "9p", "ceph", "glusterfs", "afs"};
  // Decided before the list is searched, because tmpfs is the one type whose answer depends on the
  // caller.
  if (type == "tmpfs") return tmpfsAllowed;
  for (const char* p : kPseudo) {
    // Whole names are compared, so variants such as "nfs" and "nfs4" need entries of their own. A
    // type that is not listed, such as ext4, counts as local.
    if (type == p) return false;
  }
  return true;
}

}  // namespace

std::string GetSharedDocumentsBrandFolder(const std::string& brand) {
  return CreatedFolder(qel::SysPath("var/lib/") + BrandOrDefault(brand) + "/");
}

std::string GetModuleBrandFolder(const std::string& brand) {
  std::string folder = qel::ModuleFolder();
  if (folder.empty()) return "";
  if (folder.back() != '/') folder += '/';
  return CreatedFolder(folder + BrandOrDefault(brand) + "/");
}

std::string GetTempBrandFolder(const std::string& brand) {
  return CreatedFolder(GetTempFolder() + BrandOrDefault(brand) + "/");
}

bool IsFolderWritable(const std::string& folder) {
  if (folder.empty()) return false;
  std::string path = folder;
  if (path.back() != '/') path += '/';
  path += "qel.tmp";
  // Created new, so that a file planted under that name (a link, a hard
  // link to another file) is never opened or truncated: it is removed and
  // the test file made again.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST && unlink(path.c_str()) == 0) {
    // The second try keeps O_EXCL, so if the name is taken again in between, it fails instead of
    // opening what is there. A folder of that name cannot be unlinked and also ends in false.
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return false;
  close(fd);
  unlink(path.c_str());
  return true;
}

std::string GetTempFolder() {
  std::string t = qel::PrivateTempFolder();
  if (!t.empty() && t.back() != '/') t += '/';
  return t;
}

std::string GetLocalAppDataFolder() { return qel::LocalAppDataFolder(); }
std::string GetModulePath() { return qel::ModulePath(); }
std::string GetProgramFileName() { return GetFileNameOfPath(GetModulePath(), true); }

// "/a/b" gives "/a" and "/a/" gives "/a", but "/a" gives an empty text, not "/".
std::string GetParentFolder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool FolderExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Any kind of entry counts, folders included. stat follows links, so a link whose target is gone
// counts as missing.
bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool CreateFolderTree(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (FolderExists(p)) return true;
  std::string parent = GetParentFolder(p);
  if (parent.empty()) return p == "/" ? FolderExists("/") : false;
  if (!CreateFolderTree(parent)) return false;
  // The result of mkdir is ignored on purpose: another process may have made the folder since the
  // test above, and the check that follows accepts that as success.
  mkdir(p.c_str(), 0755);
  return FolderExists(p);
}

bool CreateOwnFolderTree(const std::string& path) {
  return !path.empty() && path[0] == '/' && qel::UserFolder::OpenOwn(path, true, 0755).Valid();
}

bool IsOwnFolder(const std::string& path) { return qel::IsOwnFolder(path); }

bool GetProgramFilesFolders(std::string* x86, std::string* native) {
  *x86 = qel::SysPath("opt/");
  *native = *x86;
  return true;
}

uint64_t GetDiskFreeBytes(const std::string& folder) {
  struct statvfs vfs {};
  if (folder.empty() || statvfs(folder.c_str(), &vfs) != 0) return 0;
  // Both factors are widened before the multiplication, so the product is not cut to 32 bits where
  // the fields are narrower. 1000000 blocks of 4096 bytes give 4096000000.
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

std::vector<std::string> FixedDrivesFromMounts(const std::string& mounts, const std::string& sysroot) {
  std::vector<std::string> roots;
  // An empty sysroot gives "/". The root is entered first and without looking at the mounts, so
  // the list is never empty.
  const std::string root = sysroot.empty() ? "/" : sysroot + "/";
  roots.push_back(root);
  std::istringstream in(mounts);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, mountPoint, type;
    if (!(fields >> device >> mountPoint >> type)) continue;
    mountPoint = UnescapeMountField(mountPoint);
    if (!IsLocalFileSystem(type, !sysroot.empty())) continue;
    std::string withSlash = mountPoint == "/" ? "/" : mountPoint + "/";
    // Both texts end in "/", so the prefix test respects whole components: with the root "/sr/",
    // the mount "/sr/data/" is kept and "/sr2/" is not.
    if (withSlash == root || withSlash.rfind(root, 0) != 0) continue;
    // A mount point can be listed more than once when file systems are stacked on it; only its
    // first local entry is kept.
    bool seen = false;
    for (const std::string& r : roots) seen = seen || r == withSlash;
    if (!seen) roots.push_back(withSlash);
  }
  return roots;
}

int GetFixedDrives(std::vector<std::string>* roots) {
  std::string mounts;
  // If the file cannot be opened the text stays empty and only the root entry results, so the
  // count is at least 1. The "e" flag keeps the descriptor out of programs started meanwhile.
  if (FILE* f = std::fopen("/proc/self/mounts", "re")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) mounts.append(buf, n);
    std::fclose(f);
  }
  *roots = FixedDrivesFromMounts(mounts, qel::SysRoot());
  return static_cast<int>(roots->size());
}

std::string DriveRootOf(const std::string& path) {
  if (path.empty() || path[0] != '/') return "";
  size_t next = path.find('/', 1);
  // For "/home/u" the next slash is at 5, so 4 characters from 1 on give "home" and the result is
  // "/home/". "/" and "//x" have an empty first component and give "/".
  std::string first = path.substr(1, next == std::string::npos ? std::string::npos : next - 1);
  return first.empty() ? "/" : "/" + first + "/";
}

namespace {

// The components of an absolute path, with "" and "." left out and ".."
// taking back the one before it (never above the root).
std::vector<std::string> PathComponents(const std::string& path) {
  std::vector<std::string> parts;
  size_t begin = 0;
  // The last component has no slash behind it, so its end is the text's size; begin then becomes
  // size + 1 and the loop stops. "/usr/./x/../lib" leaves "usr" and "lib".
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(begin, end - begin);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    begin = end + 1;
  }
  return parts;
}

}  // namespace

bool IsSystemPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  std::vector<std::string> parts = PathComponents(path);
  // Splitting the root the same way makes a trailing slash irrelevant. An empty root or "/" has no
  // components, so every absolute path lies inside it.
  const std::vector<std::string> root = PathComponents(qel::SysRoot());
  // The size test must come first, since std::equal would otherwise read past the end of a shorter
  // path.
  const bool inside = parts.size() >= root.size() && std::equal(root.begin(), root.end(), parts.begin());
  if (inside) parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root.size()));
  if (parts.empty()) return false;
  static const char* const kSystem[] = {"usr", "etc", "bin", "sbin", "lib", "lib64", "boot", "proc", "sys", "dev"};
  for (const char* s : kSystem) {
    if (parts[0] == s) return true;
  }
  // Unlike the names above, "opt" counts only inside the root: with the root "/sr", "/sr/opt/x" is
  // a system path and "/opt/x" is not, while "/usr/x" is one in either place.
  return inside && parts[0] == "opt";
}

bool GetFileVersionText(const std::string& path, std::string* text) {
  uint16_t v[4];
  if (!qel::ReadFileVersion(path, v)) return false;
  // Four 16-bit numbers take at most 4 * 5 digits and 3 dots, 23 characters, so the text is never
  // cut.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
  *text = buf;
  return true;
}

std::string GetModuleVersionText() {
  std::string text;
  return GetFileVersionText(GetModulePath(), &text) ? text : std::string();
}

std::string GetFileNameOfPath(const std::string& path, bool keepExtension) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!keepExtension) {
    // The dot is searched in the name alone, so dots in folder names do not matter. "a.tar.gz"
    // becomes "a.tar", and ".profile" becomes empty.
    size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) name.resize(dot);
  }
  return name;
}

std::string OwnDesktopShortcutPath() {
  return qel::DesktopFolder() + "/" + GetProgramFileName() + ".desktop";
}

bool CreateOwnDesktopShortcut() {
  const std::string program = GetModulePath();
  if (program.empty()) return false;
  // The desktop is the user's: it is held open and the launcher is
  // written, renamed and removed relative to it, never through a link; what
  // root makes there belongs to the user.
  const qel::UserFolder desktop = qel::UserFolder::Open(qel::DesktopFolder(), false);
  if (!desktop.Valid()) return false;
  const std::string name = GetProgramFileName() + ".desktop";
  // Exec quoting of the desktop entry format: the path in double quotes with
  // ", `, $ and \ escaped.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string text = "[Desktop Entry]\nType=Application\nName=" + GetProgramFileName() + "\nExec=" + quoted +
                     "\nPath=" + GetParentFolder(program) + "\nTerminal=false\n";
  // The text goes to a second name and is renamed when complete, so a failed write leaves an
  // earlier launcher untouched.
  const std::string tmp = name + ".tmp";
  int fd = desktop.OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (fd < 0) return false;
  // A short write counts as a failure, because a cut launcher must not reach the final name.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!ok || !desktop.Rename(tmp, name)) {
    desktop.Unlink(tmp);
    return false;
  }
  return true;
}

void RemoveOwnDesktopShortcut() {
  const qel::UserFolder desktop = qel::UserFolder::Open(qel::DesktopFolder(), false);
  desktop.Unlink(GetProgramFileName() + ".desktop");
}
