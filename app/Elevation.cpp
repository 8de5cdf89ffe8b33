/*
 * Carries selected environment variables from a user's process to its root run through a
 * short-lived file. RunElevated filters the environment with Block, writes the file, starts the
 * elevation program and waits; in the root run AdoptEnvironment checks the file's owner, mode and
 * size, removes it, and sets what ParseBlock accepts. Crosses is the one rule for names on both
 * sides, so a name added there is both sent and accepted. Both sides also share the file name
 * prefix.
 */
#include "app/Elevation.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/Process.h"
#include "platform/Settings.h"
#include "platform/base/Paths.h"
#include "platform/base/UserFolder.h"

extern char** environ;

namespace {

constexpr const char* kExactNames[] = {
    "DISPLAY",     "XAUTHORITY",  "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
    "http_proxy",  "https_proxy", "no_proxy",        "HTTP_PROXY",
    "HTTPS_PROXY", "NO_PROXY",    "QEL_SYSROOT",     "QEL_HOSTS",
    "QEL_SETTINGS", "HOME",       "TMPDIR",          "LANG",
    "LANGUAGE",    "TERM",
};
constexpr const char* kPrefixes[] = {"XDG_", "LC_"};
constexpr const char* kFilePrefix = "qel-elevate-";
constexpr size_t kMaxBlockBytes = 256 * 1024;

// ASCII letters, digits and underscores only, tested by range so that the locale has no say; an
// empty name fails.
bool ValidName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Waiting for the elevated run: a Ctrl+C on the terminal reaches that run
// itself (the same process group), which ends cleanly; this process only
// waits for it. A handler (not SIG_IGN) so that the child starts with the
// default actions.
void NoAction(int) {}

void IgnoreTerminalSignals(bool on) {
  struct sigaction sa {};
  sa.sa_handler = on ? NoAction : SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGQUIT, &sa, nullptr);
}

// Twelve characters drawn from 36; the "- 1" keeps the array's closing NUL out of the choice.
std::string RandomSuffix() {
  std::random_device rd;
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 12; ++i) s += kChars[rd() % (sizeof kChars - 1)];
  return s;
}

// write may take only part of the data or be interrupted by a signal, so the loop goes on from the
// bytes already done. A return of 0 counts as failure, which also keeps the loop from spinning.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool Elevation::Crosses(const std::string& name) {
  if (!ValidName(name)) return false;
  for (const char* n : kExactNames) {
    if (name == n) return true;
  }
  for (const char* p : kPrefixes) {
    // The prefix alone is not enough: "LC_ALL" crosses, "LC_" does not.
    if (name.rfind(p, 0) == 0 && name.size() > std::strlen(p)) return true;
  }
  return false;
}

std::string Elevation::Block(const char* const* environment) {
  std::string block;
  for (const char* const* e = environment; e && *e; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    // Entries without "=" or with a name that does not cross are left out silently here, while
    // ParseBlock rejects the whole block for them.
    if (eq == std::string::npos || !Crosses(entry.substr(0, eq))) continue;
    block += entry;
    block += '\0';
  }
  return block;
}

bool Elevation::ParseBlock(const std::string& block, Variables* variables) {
  variables->clear();
  size_t at = 0;
  while (at < block.size()) {
    // For "TERM=xterm" and its NUL, end is 10, eq is 4 and the next entry starts at 11. Only the
    // first "=" splits, so a value may contain more of them.
    const size_t end = block.find('\0', at);
    if (end == std::string::npos) return false;
    const std::string entry = block.substr(at, end - at);
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || !Crosses(entry.substr(0, eq))) return false;
    variables->emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    at = end + 1;
  }
  return true;
}

bool Elevation::RunElevated(const std::vector<std::string>& args, int* status, std::string* reason) {
  const std::string program = qel::FindOnPath(qel::Settings::Get().deployment.elevationProgram);
  if (program.empty()) {
    *reason = "no elevation program (" + qel::Settings::Get().deployment.elevationProgram + ")";
    return false;
  }
  // The environment file, private to the user.
  qel::UserFolder folder = qel::UserFolder::Open(qel::RuntimeFolder(), true, 0700);
  if (!folder.Valid()) {
    *reason = "no private runtime folder for the elevation";
    return false;
  }
  std::string name;
  int fd = -1;
  // O_EXCL refuses a name that already exists, so each try draws a new suffix; after eight
  // failures of whatever kind the elevation is given up.
  for (int tries = 0; tries < 8 && fd < 0; ++tries) {
    name = kFilePrefix + RandomSuffix();
    fd = folder.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  }
  if (fd < 0) {
    *reason = "cannot write the environment file in " + folder.Path();
    return false;
  }
  // Written and closed before the child starts, so the root run finds the complete file.
  const bool written = WriteAll(fd, Block(environ));
  close(fd);
  if (!written) {
    folder.Unlink(name);
    *reason = "cannot write the environment file in " + folder.Path();
    return false;
  }

  // The file's path goes ahead of the original arguments, which follow unchanged for the root run
  // to parse again.
  std::vector<std::string> argv = {qel::ModulePath(), "--elevated-env", folder.PathOf(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  // Set before the start, so that a Ctrl+C cannot end this process between starting the child and
  // removing the file.
  IgnoreTerminalSignals(true);
  qel::Process child;
  const int started = qel::StartProgram(program, argv, {}, &child);
  const int code = started == 0 ? child.Wait() : -1;
  IgnoreTerminalSignals(false);
  folder.Unlink(name);  // the root run removed it already, unless it never ran
  if (started != 0) {
    *reason = "cannot start " + program;
    return false;
  }
  // These two statuses are read as a refusal whoever returned them, so the root run must not use
  // 126 or 127 for results of its own.
  if (code == kDismissed || code == kNotAuthorised) {
    *reason = code == kDismissed ? "the authorisation was dismissed" : "not authorised (or no authentication agent)";
    return false;
  }
  *status = code;
  return true;
}

bool Elevation::AdoptEnvironment(const std::string& path, std::string* error) {
  const qel::ActingUser user = qel::GetActingUser();
  // Both are needed: root rights, and a user on whose behalf they are held, since the file's owner
  // is compared with that user below.
  if (geteuid() != 0 || !user.onBehalf) {
    *error = "--elevated-env is only for the elevated run";
    return false;
  }
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  // The path must be absolute and its last part a plain name with the prefix. path[0] is read only
  // after a slash was found, so an empty path never gets that far.
  if (slash == std::string::npos || path[0] != '/' || name.rfind(kFilePrefix, 0) != 0 || !qel::IsPlainName(name)) {
    *error = "not an environment file of the elevation: " + path;
    return false;
  }
  qel::UserFolder folder = qel::UserFolder::Open(slash == 0 ? "/" : path.substr(0, slash), false);
  const int fd = folder.Valid() ? folder.OpenFile(name, O_RDONLY) : -1;
  struct stat st {};
  // fstat asks about the descriptor already open, so the facts checked belong to the very file
  // that is read. Mode 0600 passes; 0640 leaves 040 under the mask and fails.
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != user.uid || (st.st_mode & 077) != 0 ||
      static_cast<size_t>(st.st_size) > kMaxBlockBytes) {
    if (fd >= 0) close(fd);
    *error = "the environment file of the elevation is not the user's private file: " + path;
    return false;
  }
  std::string block(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < block.size()) {
    const ssize_t n = read(fd, block.data() + done, block.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  // Removed before parsing, so a malformed file does not stay behind either.
  folder.Unlink(name);
  // A read that ended early leaves fewer bytes than fstat told; an entry cut in the middle then
  // lacks its NUL and fails in ParseBlock.
  block.resize(done);
  Variables variables;
  if (!ParseBlock(block, &variables)) {
    *error = "the environment file of the elevation is malformed: " + path;
    return false;
  }
  // Reached only when the whole block parsed, so a malformed one changes no variable. Values
  // already set are overwritten.
  for (const auto& [key, value] : variables) setenv(key.c_str(), value.c_str(), 1);
  // Per-user folders follow these values now (platform/base/Paths.h).
  setenv(qel::kUserEnvironmentPassed, "1", 1);
  return true;
}
