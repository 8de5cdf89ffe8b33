// Processes and the shell: the stand-ins for CreateProcess, ShellExecute and
// ShellExecuteEx, and the process object callers wait on.
//
// Programs are started with posix_spawn (no shell is ever involved); the
// child gets standard input, output and error and no other descriptor. A
// program named without a "/" is looked up on PATH. Show modes do not
// exist here: every start is what Windows calls hidden or normal alike.
//
// Results use the Windows numbers: the start functions return 0 on success
// or an error number (GetLastError style); the shell functions return
// kShellSuccess (above 32) or the same error numbers, which are also the
// ShellExecute codes (2 file not found, 5 access denied, 31 no
// association). Every failure writes one log line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel {

inline constexpr int kErrorFileNotFound = 2;   // program (or URL handler) missing
inline constexpr int kErrorPathNotFound = 3;   // working folder missing
inline constexpr int kErrorAccessDenied = 5;   // not executable, a folder, no way to elevate
inline constexpr int kErrorNotEnoughMemory = 8;
inline constexpr int kErrorBadFormat = 11;     // not a program the kernel can run
inline constexpr int kErrorNoAssociation = 31; // unknown verb, a URL other than http(s), any other failure
inline constexpr int kShellSuccess = 42;       // what the shell functions return on success

// The exit code reported for a child that a signal ended: 128 + the signal
// number (so never 0), except after Kill(), where it is the code given there.
inline constexpr int kSignalExitBase = 128;

// A started child. Movable, not copyable. Wait, WaitFor, IsRunning and Kill
// may be called from several threads at once; moving and destroying may not
// race with them. A child that was never waited for is reaped in the
// background when the object goes away, so no zombie is left behind and the
// destructor never blocks.
class Process {
 public:
  Process();
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Valid() const { return state_ != nullptr; }
  pid_t Pid() const;

  // True while the child has not ended. Never blocks.
  bool IsRunning();
  // Waits for the end of the child and returns its exit code (0..255;
  // signals as described at kSignalExitBase). -1 for an empty object.
  int Wait();
  // Waits at most `bound`; the exit code, or nothing when the bound passed
  // (or the object is empty).
  std::optional<int> WaitFor(std::chrono::milliseconds bound);
  // Ends the child with SIGKILL (TerminateProcess); if it dies of that
  // signal, Wait reports `exitCode` (255 is Windows' -1). False when it has
  // already been reaped or the object is empty.
  bool Kill(int exitCode = 255);

  struct State;

 private:
  friend class ProcessStarter;
  std::unique_ptr<State> state_;
};

// Members have default initializers so that designated initializers may
// name only some of them.
struct SpawnOptions {
  std::string directory{};     // working folder; empty keeps ours
  bool asActingUser = false;   // run with the ids of the user QEL acts for
  // When >= 0: the program is this open descriptor (execveat with
  // AT_EMPTY_PATH), never looked up by its path again; the path is only
  // argv[0] and the name in log lines. Scripts ("#!") work too: the
  // interpreter reads the script through /dev/fd of a descriptor left open
  // for it. Not used for an elevation through pkexec (QEL not root), which
  // can only name a path.
  int programFd = -1;
};

// Starts `program` (a path, never split at blanks; no "/" means a PATH
// lookup) with exactly `args` as argv[1..]; argv[0] is `program`. With
// asActingUser, when QEL runs as root on behalf of a user (PKEXEC_UID or
// SUDO_UID), the child runs with that user's uid, gid and groups and with
// HOME, USER and LOGNAME of that user; otherwise it runs as we do.
// 0 on success with *process set, else an error number.
int StartProgram(const std::string& program, const std::vector<std::string>& args,
                 const SpawnOptions& options, Process* process);

// CreateProcess without an application name: the program is the first
// token of `commandLine` by the program-name rule, the arguments follow by
// the argument rules (platform/CommandLine.h). "Handle inheritance on"
// passes standard input, output and error only, as every start does.
int CreateProcess(const std::string& commandLine, const SpawnOptions& options, Process* process);

// ShellExecute / ShellExecuteEx.
//
// verb: "" or "open" (any case) starts `file`; "runas" starts it as root:
// directly when we are root, else through pkexec (a dismissed or refused
// authorisation shows only later, as the exit code 126 or 127 of pkexec).
// Other verbs give kErrorNoAssociation.
//
// file:
// - a program path (no "/" means a PATH lookup);
// - "explorer.exe" (any case): opens the path given as its parameters, the
//   way the desktop does: the path is one quoted token or the whole
//   parameter text, never split at blanks; it is started as the acting
//   user in `directory`;
// - a URL: http and https URLs are handed to xdg-open (found on PATH,
//   kErrorFileNotFound when there is none) as the acting user; any other
//   scheme is refused with kErrorNoAssociation.
//
// parameters: one argument text split by the Windows rules. When
// `arguments` is non-empty it is used instead, element by element, without
// any splitting: pass outside texts such as URLs that way.
struct ShellExecuteInfo {
  std::string verb{};
  std::string file{};
  std::string parameters{};
  std::vector<std::string> arguments{};
  std::string directory{};
  bool asActingUser = false;   // as SpawnOptions::asActingUser ("runas" ignores it)
  int programFd = -1;          // as SpawnOptions::programFd (for a program file only)
};

// kShellSuccess when started, else an error number. Nothing waits for the
// child.
int ShellExecute(const ShellExecuteInfo& info);
// As ShellExecute; on success *process is the started child.
int ShellExecuteEx(const ShellExecuteInfo& info, Process* process);

// Opens a program file that is to run as root, for SpawnOptions::programFd:
// read-only, without following a link (a bare file name is the file in the
// working folder), and only when it is a regular file with one link, owned
// by the effective user or root and writable by nobody else. A descriptor
// (close-on-exec) or -1 with errno (EPERM when a check failed). Logs
// nothing.
int OpenProgramFile(const std::string& path);

// Finds an executable regular file: `name` itself when it contains a "/",
// else the first match in the folders of PATH (empty entries skipped;
// "/usr/local/bin:/usr/bin:/bin" when PATH is unset). Empty when none.
std::string FindOnPath(const std::string& name);

}  // namespace qel
