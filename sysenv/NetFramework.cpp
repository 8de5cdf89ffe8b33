#include "sysenv/NetFramework.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <optional>
#include <string_view>

#include "app/log/CSimpleLog.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Resources.h"
#include "platform/Settings.h"
#include "platform/base/Paths.h"
#include "platform/base/UserFolder.h"
#include "platform/base/Utf8.h"

using qel::RegHive;
using qel::RegKey;

namespace {

constexpr char kNdpKey[] = "Software\\Microsoft\\NET Framework Setup\\NDP";
constexpr char kNetFrameworkKey[] = "SOFTWARE\\Microsoft\\.NETFramework\\";
constexpr char kNoGuiFromShim[] = "NoGuiFromShim";
constexpr size_t kMaxSubKeyName = 256;
constexpr size_t kMaxInstallRoot = 129;  // a 260-byte buffer of UTF-16 units with its terminator

// This platform counts as a current Windows (10.0) wherever behaviour
// depends on the Windows version.
constexpr int kWindowsMajorVersion = 10;

// The leading decimal digits of a text as a number, 0 when there are none.
int LeadingNumber(std::string_view text) {
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || n > 99999) break;
    n = n * 10 + (c - '0');
  }
  return n;
}

struct Requirement {
  int major = 0;
  int minor = 0;
};

// "4.5" -> 4, 5. The minor is the one character after the first ".".
Requirement ParseRequirement(std::string_view text) {
  Requirement r;
  size_t dot = text.find('.');
  r.major = LeadingNumber(text.substr(0, dot));
  if (dot != std::string_view::npos && dot + 1 < text.size()) r.minor = LeadingNumber(text.substr(dot + 1, 1));
  return r;
}

// The number between the first and the second "." of a version text
// ("4.8.04084" -> 8), 0 when there is none.
int InstalledMinor(std::string_view version) {
  size_t first = version.find('.');
  if (first == std::string_view::npos) return 0;
  std::string_view rest = version.substr(first + 1);
  return LeadingNumber(rest.substr(0, rest.find('.')));
}

// Whether the NDP subkey `name` registers a framework that satisfies `req`.
bool SubKeyMatches(const std::string& name, const Requirement& req) {
  if (name.size() < 2) return false;
  const size_t dot = name.find('.');
  const std::string keyMajor = dot == std::string::npos ? name.substr(1) : dot > 0 ? name.substr(1, dot - 1) : "";
  if (keyMajor != "2" && keyMajor != "3" && keyMajor != "4") return false;

  std::string path = std::string(kNdpKey) + "\\" + name;
  if (keyMajor == "4") path += "\\Full";
  RegKey key = RegKey::Open(RegHive::LocalMachine, path);
  if (!key) return false;
  std::optional<qel::RegValue> install = key.GetValue("Install");
  if (!install || install->AsDword() != 1u) return false;
  const int installedMinor = InstalledMinor(key.GetString("Version").value_or(""));

  const int k = keyMajor[0] - '0';
  if (k == 4) return req.major == 4 && installedMinor >= req.minor;
  return req.major < k || (req.major == k && installedMinor >= req.minor);
}

// Writes one file of the check program in its folder, replacing what an
// earlier run left. The writing descriptor is closed before the program is
// opened again to run, so no descriptor of ours holds it open for writing.
bool WriteCheckFile(const qel::UserFolder& folder, const std::string& name, const std::string& bytes, mode_t mode) {
  int fd = folder.OpenFile(name, O_RDWR | O_CREAT | O_TRUNC, mode);
  if (fd < 0 && errno == EPERM && folder.Unlink(name)) fd = folder.OpenFile(name, O_RDWR | O_CREAT | O_TRUNC, mode);
  if (fd < 0) {
    QLOG_ERROR("write check file [%s] failed, errno=[%d].", folder.PathOf(name).c_str(), errno);
    return false;
  }
  bool ok = fchmod(fd, mode) == 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) ok = false;
  if (!ok) QLOG_ERROR("write check file [%s] failed, errno=[%d].", folder.PathOf(name).c_str(), errno);
  return ok;
}

// Whether the descriptor holds exactly `expected`, read from its start.
bool HoldsExactly(int fd, const std::string& expected) {
  std::string buf(64 * 1024, '\0');
  size_t offset = 0;
  for (;;) {
    const ssize_t n = pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return offset == expected.size();
    if (offset + static_cast<size_t>(n) > expected.size() ||
        expected.compare(offset, static_cast<size_t>(n), buf.data(), static_cast<size_t>(n)) != 0) {
      return false;
    }
    offset += static_cast<size_t>(n);
  }
}

// RunCheckProgram, and when `expected` is given the program must hold
// exactly those bytes.
bool RunCheckFile(const std::string& path, const std::string* expected) {
  if (path.empty()) return false;
  const std::string program = path.find('/') == std::string::npos ? "./" + path : path;
  const int fd = qel::OpenProgramFile(program);
  if (fd < 0) {
    if (errno == EPERM) {
      QLOG_ERROR("check program [%s] refused: not a regular file with one link that only root may change.",
                 path.c_str());
    }
    return false;
  }
  if (expected && !HoldsExactly(fd, *expected)) {
    QLOG_ERROR("check program [%s] refused: its content is not the carried program.", path.c_str());
    close(fd);
    return false;
  }
  qel::Process child;
  qel::SpawnOptions options;
  options.programFd = fd;
  const int started = qel::StartProgram(program, {}, options, &child);
  close(fd);
  if (started != 0) return false;
  const int bound = qel::Settings::Get().timings.checkProgramMs;
  std::optional<int> exitCode = child.WaitFor(std::chrono::milliseconds(bound));
  if (!exitCode) {
    QLOG_WARN("check program [%s] still running after %d ms, killed.", path.c_str(), bound);
    child.Kill(255);  // reaped in the background: the caller does not wait for it
    return false;
  }
  return *exitCode == 0;
}

// The folder the check program is written to: the work folder when only
// root controls it all the way up, else root's private folder. Invalid when
// the work folder does not exist.
qel::UserFolder CheckFolder(const std::string& workFolder) {
  std::string folder = workFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty() || folder[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return {};
    folder = std::string(cwd) + (folder.empty() ? "" : "/" + folder);
  }
  qel::UserFolder own = qel::UserFolder::OpenOwn(folder, false);
  if (own.Valid() || (errno != EPERM && errno != ELOOP)) return own;
  const std::string fallback = qel::OwnPrivateFolder();
  QLOG_WARN("check program folder [%s] is controlled by another user, using [%s].", folder.c_str(),
            fallback.c_str());
  if (fallback.empty()) return {};
  return qel::UserFolder::OpenOwn(fallback, false);
}

}  // namespace

bool IsNetFrameworkInstalled(const std::string& required) {
  const Requirement req = ParseRequirement(required);
  if (req.major < 2 || req.major > 4) return false;

  RegKey ndp = RegKey::Open(RegHive::LocalMachine, kNdpKey);
  if (!ndp) return false;
  std::optional<size_t> count = ndp.SubKeyCount();
  if (!count) return false;
  for (size_t i = 0; i < *count; ++i) {
    std::optional<std::string> name = ndp.EnumSubKey(i);
    if (!name || qel::Utf8Length(*name) > kMaxSubKeyName) continue;
    if (SubKeyMatches(*name, req)) return true;
  }
  return false;
}

bool IsNet20Present() {
  const std::string policy = std::string(kNetFrameworkKey) + "policy\\";
  if (!RegKey::Open(RegHive::LocalMachine, policy + "v2.0") &&
      !RegKey::Open(RegHive::LocalMachine, policy + "v2.0.50727")) {
    return false;
  }
  RegKey root = RegKey::Open(RegHive::LocalMachine, kNetFrameworkKey);
  if (!root) return false;
  std::optional<std::string> installRoot = root.GetString("InstallRoot", kMaxInstallRoot);
  return installRoot && !installRoot->empty();
}

bool RunCheckProgram(const std::string& path) { return RunCheckFile(path, nullptr); }

namespace {

bool RunCheckFileQuiet(const std::string& path, const std::string* expected) {
  if (path.empty() || !IsNet20Present()) return false;

  RegKey key = RegKey::Open(RegHive::LocalMachine, kNetFrameworkKey);
  bool wasZero = false;
  if (key) {
    std::optional<qel::RegValue> value = key.GetValue(kNoGuiFromShim);
    wasZero = !value || value->AsDword() == 0u;
    if (wasZero) key.SetDword(kNoGuiFromShim, 1);
  }
  // A failing program shows no error dialog here, so there is no process
  // error mode to change around the run.
  const bool result = RunCheckFile(path, expected);
  if (key && wasZero) key.DeleteValue(kNoGuiFromShim);
  return result;
}

}  // namespace

bool RunCheckProgramQuiet(const std::string& path) { return RunCheckFileQuiet(path, nullptr); }

bool CheckNetFramework(const std::string& required, const std::string& workFolder) {
  if (required.empty()) return true;
  bool result = IsNetFrameworkInstalled(required);
  if (required == "2.0") {
    std::string program, config;
    if (qel::FindResource("EXE", qel::kResCheckProgram, &program) &&
        qel::FindResource("XML", qel::kResCheckConfig, &config)) {
      const qel::UserFolder folder = CheckFolder(workFolder);
      const std::string programPath = folder.PathOf("NFWCHK.exe");
      const bool written = folder.Valid() && WriteCheckFile(folder, "NFWCHK.exe", program, 0700) &&
                           WriteCheckFile(folder, "NFWCHK.exe.config", config, 0600);
      if (written) {
        result = kWindowsMajorVersion > 5 ? RunCheckFile(programPath, &program)
                                          : RunCheckFileQuiet(programPath, &program);
      } else {
        result = false;
      }
      folder.Unlink("NFWCHK.exe");
      folder.Unlink("NFWCHK.exe.config");
    } else {
      QLOG_WARN("check program resources missing, registry result=[%d] stands.", result ? 1 : 0);
    }
  }
  QLOG_INFO("check .net framework, required=[%s], result=[%d].", required.c_str(), result ? 1 : 0);
  return result;
}
