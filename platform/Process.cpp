/*
 * Starts child programs on Linux and tracks them until their exit status is collected. The public
 * start functions reduce their input to a program name and an argument list and meet in
 * ProcessStarter::Start, which checks file and folder and then uses posix_spawn, or fork and exec
 * when user ids or a program descriptor are involved. The result is a Process::State holding pid
 * and pidfd. Waiting, killing and destruction all go through TryReapLocked under the state's
 * mutex, so a pid is not signalled once it has been reaped. A Process dropped while its child runs
 * hands its state to the Reaper thread.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "app/log/CSimpleLog.h"
#include "platform/CommandLine.h"
#include "platform/Settings.h"
#include "platform/base/Paths.h"
#include "platform/base/Utf8.h"
#include "platform/base/ThreadSignalStack.h"
#include "platform/base/UniqueFd.h"
#include "platform/base/Mutex.h"

extern char** environ;

namespace qel {

// Held through a unique_ptr, so a Process can be moved while the mutex and the descriptor number
// stay in place. Nothing here closes pidfd by itself: whoever drops the state must close it first.
struct Process::State {
  pid_t pid = -1;
  int pidfd = -1;           // -1 when the kernel gave none; owned by this state
  qel::Mutex mu;
  bool reaped GUARDED_BY(mu) = false;
  int exitCode GUARDED_BY(mu) = 0;  // valid once reaped
  bool killed GUARDED_BY(mu) = false;
  int killExitCode GUARDED_BY(mu) = 255;
};

namespace {

using Clock = std::chrono::steady_clock;

// Serves both the checks before the start and the errno that comes back from a failed exec or
// spawn. Values not listed end as kErrorNoAssociation.
int ErrnoToError(int e) {
  switch (e) {
    case ENOENT: case ENOTDIR: case ELOOP: case ENAMETOOLONG: return kErrorFileNotFound;
    case EACCES: case EPERM: case EISDIR: case ETXTBSY: return kErrorAccessDenied;
    case ENOEXEC: return kErrorBadFormat;
    case ENOMEM: case EAGAIN: return kErrorNotEnoughMemory;
    default: return kErrorNoAssociation;
  }
}

const char* ErrorText(int error) {
  switch (error) {
    case kErrorFileNotFound: return "file not found";
    case kErrorPathNotFound: return "working folder not found";
    case kErrorAccessDenied: return "not executable";
    case kErrorBadFormat: return "not a program";
    case kErrorNotEnoughMemory: return "out of resources";
    default: return "start failed";
  }
}

// Returns `error` unchanged, so a caller can log and leave in one statement.
int LogStartFailure(const std::string& program, int error, int sysErrno) {
  QLOG_ERROR("start [%s] failed: %s, err=[%d] errno=[%d].", program.c_str(), ErrorText(error), error, sysErrno);
  return error;
}

// Decodes a wait status; called with the state's mutex held.
int ExitCodeOf(int status, const Process::State& s) REQUIRES(s.mu) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    // After Kill(7) a death by SIGKILL reads as 7. Without a Kill the same death reads as
    // kSignalExitBase + 9, and a crash by SIGSEGV as kSignalExitBase + 11 even if Kill was called.
    if (s.killed && sig == SIGKILL) return s.killExitCode;
    return kSignalExitBase + sig;
  }
  return 255;
}

// One non-blocking reap attempt; true once the child is reaped. Caller holds
// s.mu. The pid cannot be reused before this reaps it.
bool TryReapLocked(Process::State& s) REQUIRES(s.mu) {
  if (s.reaped) return true;
  int status = 0;
  for (;;) {
    // WNOHANG keeps the mutex held only briefly; the waiting itself happens in WaitReadable,
    // outside the lock.
    pid_t r = waitpid(s.pid, &status, WNOHANG);
    if (r == s.pid) {
      s.exitCode = ExitCodeOf(status, s);
      s.reaped = true;
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    // ECHILD: someone else collected it (SIGCHLD ignored, a stray wait).
    QLOG_WARN("process pid=[%d]: exit status lost, errno=[%d].", static_cast<int>(s.pid), errno);
    // The child is marked as reaped although its status is unknown, since otherwise Wait and the
    // Reaper would retry forever on a pid that is no longer ours.
    s.exitCode = 255;
    s.reaped = true;
    return true;
  }
}

// Waits until the child may have ended or the remaining time passed.
void WaitReadable(const Process::State& s, std::optional<Clock::time_point> deadline) {
  // For poll, -1 means no time limit.
  int timeoutMs = -1;
  if (deadline) {
    // Rounded up, so 0.4 ms left becomes 1 ms. Rounding down would give 0 and make WaitFor spin
    // through its last millisecond.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    timeoutMs = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
  }
  // A pidfd turns readable when its process ends, so poll returns at once if that has already
  // happened.
  if (s.pidfd >= 0) {
    struct pollfd p {s.pidfd, POLLIN, 0};
    poll(&p, 1, timeoutMs);  // EINTR: the caller checks again
    return;
  }
  // No process descriptor from this kernel: check in short steps.
  int step = timeoutMs < 0 ? 10 : std::min(timeoutMs, 10);
  // The caller loops, so without a pidfd a bound of 25 ms is slept in steps of about 10, 10 and 5
  // ms, with a reap attempt between them.
  if (step > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step));
}

// Collects children whose Process objects went away unwaited. One thread,
// started on first use, woken through an eventfd, stopped and joined at
// exit; children still running then are left to init.
class Reaper {
 public:
  static Reaper& Instance() {
    // Deliberately not a static object: Process destructors that run late in the exit sequence can
    // still call Adopt.
    static Reaper* reaper = new Reaper;  // lives to the end of the process
    return *reaper;
  }

  // Takes over the state and its descriptor.
  void Adopt(std::unique_ptr<Process::State> child) {
    qel::MutexLock lock(mu_);
    // Once stopping_ is set no thread will look at the list again, so a child added then would
    // keep its descriptor open for nothing.
    if (stopping_ || wakeFd_ < 0) {
      // Exiting (or no wake-up descriptor): init takes the child over.
      if (child->pidfd >= 0) close(child->pidfd);
      return;
    }
    if (!started_) {
      started_ = true;
      thread_ = std::thread([this] { Loop(); });
      // Registered once, together with the thread, so a process that never drops a running child
      // gets neither.
      std::atexit([] { Instance().Stop(); });
    }
    // Added before the wake-up and under the lock, so the pass that the wake-up causes finds the
    // child, even one that ended before it was adopted.
    children_.push_back(std::move(child));
    Wake();
  }

 private:
  // Non-blocking because Loop reads this descriptor after every poll, including those ended by a
  // child or by the time-out, when the counter is zero.
  Reaper() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void Wake() {
    uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) { /* already pending */ }
  }

  // The lock is released before the join, because Loop needs mu_ to see stopping_; joining under
  // it would deadlock.
  void Stop() {
    {
      qel::MutexLock lock(mu_);
      stopping_ = true;
      Wake();
    }
    if (thread_.joinable()) thread_.join();
  }

  // Each pass reaps what has ended, rebuilds the poll list from the children left, and then sleeps
  // without mu_, so that Adopt and Stop are not held up.
  void Loop() {
    qel::SetUpThreadSignalStack();
    std::vector<struct pollfd> fds;
    for (;;) {
      bool polling = false;
      fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
      {
        qel::MutexLock lock(mu_);
        if (stopping_) return;
        for (auto it = children_.begin(); it != children_.end();) {
          Process::State& s = **it;
          bool done;
          {
            // This scope must end before the erase below, which destroys the state and the mutex
            // in it.
            qel::MutexLock childLock(s.mu);
            done = TryReapLocked(s);
          }
          if (done) {
            if (s.pidfd >= 0) close(s.pidfd);
            it = children_.erase(it);
            continue;
          }
          if (s.pidfd >= 0) fds.push_back(pollfd{s.pidfd, POLLIN, 0});
          else polling = true;
          ++it;
        }
      }
      // Without a limit when every child has a pidfd; a single child without one forces a look
      // every 100 ms.
      poll(fds.data(), fds.size(), polling ? 100 : -1);
      uint64_t count;
      // Reading sets the eventfd counter back to zero. If it stayed above zero, every later poll
      // would return immediately and the loop would spin.
      if (read(wakeFd_, &count, sizeof count) < 0) { /* nothing pending */ }
    }
  }

  qel::Mutex mu_;
  const int wakeFd_;
  bool started_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::unique_ptr<Process::State>> children_ GUARDED_BY(mu_);
  std::thread thread_;     // started under mu_, joined by Stop
};

// Checks that `path` names something the kernel may run; 0 or an error.
int CheckProgramFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return LogStartFailure(path, ErrnoToError(errno), errno);
  // One execute bit of any class is enough here; whether the user in question may run the file is
  // decided by the exec itself.
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return LogStartFailure(path, kErrorAccessDenied, EACCES);
  }
  return 0;
}

// The same for a program given by its descriptor.
int CheckProgramDescriptor(const std::string& path, int fd) {
  struct stat st {};
  // fstat looks at the open file itself; `path` only serves the log.
  if (fstat(fd, &st) != 0) return LogStartFailure(path, ErrnoToError(errno), errno);
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return LogStartFailure(path, kErrorAccessDenied, EACCES);
  }
  return 0;
}

// Empty means the child keeps our current folder. Checking here gives a missing folder its own
// code, where ENOENT from a chdir would map to kErrorFileNotFound.
int CheckFolder(const std::string& folder) {
  if (folder.empty()) return 0;
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    QLOG_ERROR("start failed: working folder [%s] not found, err=[%d].", folder.c_str(), kErrorPathNotFound);
    return kErrorPathNotFound;
  }
  return 0;
}

// The pointers lead into `strings`, which must stay alive and unchanged until the exec. The
// closing null is the end mark that exec expects.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Closes every descriptor from `first` up, in a child before exec. Only
// async-signal-safe calls.
void CloseFrom(int first, int maxFd) {
  // Kernels without close_range fail the call, and the loop then closes one by one up to, but not
  // including, maxFd.
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0) == 0) return;
  for (int fd = first; fd < maxFd; ++fd) close(fd);
}

// fork + exec, for what posix_spawn cannot do: a start with the acting
// user's ids (`user` set) and a start from a descriptor (`programFd` >= 0,
// execveat with AT_EMPTY_PATH). Everything the child needs is prepared
// before the fork and the child only makes system calls. An exec failure
// comes back through a close-on-exec pipe.
//
// In the child the report pipe is descriptor 3 and the program descriptor
// 4; everything above is closed. The program descriptor stays close-on-exec
// for a binary; for a "#!" script it stays open, since the kernel hands the
// interpreter the script as /dev/fd/4, which must still be open then. A
// program that someone else still holds open for writing (ETXTBSY: a writer
// that has not closed it, or the copy of its descriptor in a child between
// fork and exec) is retried for up to Timings::programBusyMs.
int SpawnForked(const ActingUser* user, int programFd, const std::string& program, std::vector<std::string> argv,
                const std::string& directory, pid_t* pid) {
  std::vector<gid_t> groups;
  std::vector<std::string> env;
  if (user) {
    // 64 is a first guess. When it is too small, getgrouplist stores the needed number in `count`
    // and the second call uses it; if that fails too, the list falls back to the primary group
    // alone.
    groups.resize(64);
    int count = static_cast<int>(groups.size());
    if (getgrouplist(user->name.c_str(), user->gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<size_t>(count));
      if (getgrouplist(user->name.c_str(), user->gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<size_t>(count));
    if (groups.empty()) groups.push_back(user->gid);
  }
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    // These three are appended again below with the acting user's values, so the child does not
    // see them twice.
    if (user && (v.starts_with("HOME=") || v.starts_with("USER=") || v.starts_with("LOGNAME="))) continue;
    env.emplace_back(v);
  }
  if (user) {
    env.push_back("HOME=" + user->home);
    env.push_back("USER=" + user->name);
    env.push_back("LOGNAME=" + user->name);
  }

  bool script = false;
  UniqueFd progFd;
  if (programFd >= 0) {
    char magic[2] = {0, 0};
    // pread leaves the file offset alone. A file shorter than two bytes counts as no script.
    script = pread(programFd, magic, 2, 0) == 2 && magic[0] == '#' && magic[1] == '!';
    // The copy is numbered 10 or higher, so the child can put the report pipe on 3 without
    // overwriting the program. With programFd 3 used directly, that dup2 would destroy it.
    progFd.Reset(fcntl(programFd, F_DUPFD_CLOEXEC, 10));
    if (!progFd.Valid()) return errno;
  }
  const int prog = progFd.Get();
  const int busyMs = std::max(0, Settings::Get().timings.programBusyMs);
  const struct timespec busyStep {0, 20 * 1000 * 1000};
  // A setting of 100 ms gives 100 / 20 + 1 = 6 tries with a 20 ms nap after each busy one; zero or
  // a negative setting still gives one try.
  const int busyTries = busyMs / 20 + 1;

  std::vector<char*> cargv = CStrings(argv);
  std::vector<char*> cenv = CStrings(env);
  const char* path = program.c_str();
  const char* dir = directory.empty() ? nullptr : directory.c_str();
  long openMax = sysconf(_SC_OPEN_MAX);
  // Caps the fallback loop of CloseFrom at 65536 descriptors, also when the system reports no
  // limit.
  int maxFd = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return errno;
  const UniqueFd readEnd(pipeFds[0]);
  // The child reports on descriptor 3; the copy is above it so dup2 works.
  UniqueFd reportFd(fcntl(pipeFds[1], F_DUPFD_CLOEXEC, 10));
  // Saved at once, since the close below may change errno.
  const int dupError = errno;
  close(pipeFds[1]);
  if (!reportFd.Valid()) return dupError;
  const int report = reportFd.Get();
  pid_t child = fork();
  if (child < 0) return errno;
  if (child == 0) {
    // An exec keeps the signal mask and leaves ignored signals ignored, so both are reset for the
    // new program. sigaction refuses SIGKILL and SIGSTOP, which does no harm as they are at their
    // default anyway.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction sa {};
      sa.sa_handler = SIG_DFL;
      sigaction(sig, &sa, nullptr);
    }
    int err = 0;
    // The order matters: after setuid to an ordinary user the process may no longer change its
    // groups, so they come first.
    if (user && (setgroups(groups.size(), groups.data()) != 0 || setgid(user->gid) != 0 ||
                 setuid(user->uid) != 0)) {
      err = errno;
    } else if (dir && chdir(dir) != 0) {
      err = errno;
    } else {
      dup2(report, 3);  // dup2 clears close-on-exec
      fcntl(3, F_SETFD, FD_CLOEXEC);
      if (prog >= 0) {
        dup2(prog, 4);
        if (!script) fcntl(4, F_SETFD, FD_CLOEXEC);
      }
      // Keeps the standard streams, the report pipe and, if present, the program; the copies
      // numbered 10 and above go here.
      CloseFrom(prog >= 0 ? 5 : 4, maxFd);
      for (int attempt = 0; attempt < busyTries; ++attempt) {
        if (prog >= 0) {
          syscall(SYS_execveat, 4, "", cargv.data(), cenv.data(), AT_EMPTY_PATH);
        } else {
          execve(path, cargv.data(), cenv.data());
        }
        err = errno;
        // Only a busy file is worth another try; other errors would come back the same.
        if (err != ETXTBSY) break;
        nanosleep(&busyStep, nullptr);
      }
    }
    while (write(3, &err, sizeof err) < 0 && errno == EINTR) {}
    // _exit, not exit: the parent's atexit handlers and unflushed stdio buffers must not run a
    // second time in the child.
    _exit(127);
  }
  // The parent has to drop its write end before reading, or the read would never see the end of
  // the pipe.
  reportFd.Reset();
  progFd.Reset();
  int childErr = 0;
  ssize_t n;
  do {
    // Blocks until the exec closes the pipe, which reads as 0 bytes, or an error number arrives. A
    // successful return thus means that the exec has happened.
    n = read(readEnd.Get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    // The failed child is collected here, since the caller gets no pid for it.
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
    return childErr;
  }
  *pid = child;
  return 0;
}

// The plain case, run with our own ids. posix_spawn returns the error number itself and does not
// report through errno, so `rc` has the same meaning as the result of SpawnForked.
int SpawnDirect(const std::string& program, std::vector<std::string> argv, const std::string& directory,
                pid_t* pid) {
  std::vector<char*> cargv = CStrings(argv);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawn(pid, program.c_str(), &actions, &attr, cargv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// Joins without tidying: "./a" in /srv becomes "/srv/./a". If the current folder cannot be read,
// the path comes back as it was.
std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return path;
  return std::string(buf) + "/" + path;
}

bool IsUrl(const std::string& text, std::string* scheme) {
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  *scheme = AsciiLower(text.substr(0, colon));
  return true;
}

// The explorer.exe argument: one quoted token, else the whole text.
std::string ExplorerTarget(const ShellExecuteInfo& info) {
  if (!info.arguments.empty()) return info.arguments.front();
  std::vector<std::string> tokens = SplitArguments(info.parameters);
  if (tokens.size() == 1) return tokens.front();
  // Text of several tokens is taken as one unquoted path with blanks: " /srv/my docs " becomes
  // "/srv/my docs". Blank text gives "", which Start refuses as not found.
  size_t b = info.parameters.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = info.parameters.find_last_not_of(" \t");
  return info.parameters.substr(b, e - b + 1);
}

}  // namespace

// Builds Process objects for the start functions.
class ProcessStarter {
 public:
  static int Start(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options,
                   bool elevate, Process* process);
};

// Returns 0 or one of our error codes, and replaces *process only on success. The checks come
// first, so that common mistakes are reported before anything is forked.
int ProcessStarter::Start(const std::string& programName, const std::vector<std::string>& args,
                          const SpawnOptions& options, bool elevate, Process* process) {
  if (programName.empty()) return LogStartFailure(programName, kErrorFileNotFound, ENOENT);
  std::string program = programName;
  // pkexec takes a path, so a start through it cannot use the descriptor, although the descriptor
  // is still what gets checked below.
  const bool fromFd = options.programFd >= 0 && !(elevate && geteuid() != 0);
  if (options.programFd >= 0) {
    if (int err = CheckProgramDescriptor(program, options.programFd)) return err;
  } else {
    if (program.find('/') == std::string::npos) {
      program = FindOnPath(programName);
      if (program.empty()) return LogStartFailure(programName, kErrorFileNotFound, ENOENT);
    }
    if (int err = CheckProgramFile(program)) return err;
  }
  if (int err = CheckFolder(options.directory)) return err;

  std::vector<std::string> argv;
  argv.reserve(args.size() + 2);
  std::string spawned = program;
  // Root needs no helper and starts the program directly. Otherwise the command becomes pkexec,
  // the absolute program path, then the arguments.
  if (elevate && geteuid() != 0) {
    spawned = FindOnPath("pkexec");
    if (spawned.empty()) {
      QLOG_ERROR("runas [%s] failed: pkexec not found, err=[%d].", program.c_str(), kErrorAccessDenied);
      return kErrorAccessDenied;
    }
    argv.push_back(spawned);
    // Absolute, so that the name does not depend on the folder in which pkexec resolves it.
    argv.push_back(Absolute(program));
  } else {
    // The program sees the name as the caller gave it, not the path found for it.
    argv.push_back(programName);
  }
  argv.insert(argv.end(), args.begin(), args.end());

  pid_t pid = -1;
  int rc;
  ActingUser user;
  // The acting user is asked for only by root and never for an elevated start.
  if (!elevate && options.asActingUser && geteuid() == 0) user = GetActingUser();
  if (user.onBehalf) {
    // Without an account there is no name or home to set up, and the start is refused instead of
    // falling back to root.
    if (user.name.empty()) {
      QLOG_ERROR("start [%s] failed: no account for uid [%d], err=[%d].", program.c_str(),
                 static_cast<int>(user.uid), kErrorAccessDenied);
      return kErrorAccessDenied;
    }
    rc = SpawnForked(&user, fromFd ? options.programFd : -1, spawned, std::move(argv), options.directory, &pid);
  } else if (fromFd) {
    rc = SpawnForked(nullptr, options.programFd, spawned, std::move(argv), options.directory, &pid);
  } else {
    rc = SpawnDirect(spawned, std::move(argv), options.directory, &pid);
  }
  if (rc != 0) return LogStartFailure(program, ErrnoToError(rc), rc);

  auto state = std::make_unique<Process::State>();
  state->pid = pid;
  // The child has not been reaped yet, so the pid still means this child. On failure this is -1,
  // and waiting and killing then work through the pid.
  state->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // always close-on-exec
  *process = Process();
  process->state_ = std::move(state);
  return 0;
}

Process::Process() = default;

// Neither waits for the child nor kills it: one that has ended is reaped here, a running one goes
// to the Reaper.
Process::~Process() {
  if (!state_) return;
  bool done;
  {
    qel::MutexLock lock(state_->mu);
    done = TryReapLocked(*state_);
  }
  if (done) {
    if (state_->pidfd >= 0) close(state_->pidfd);
    return;
  }
  Reaper::Instance().Adopt(std::move(state_));
}

Process::Process(Process&& other) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // `old` takes the previous child and its destructor reaps it or hands it on. A defaulted
    // assignment would free the state with the descriptor open and the child uncollected.
    Process old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

pid_t Process::Pid() const { return state_ ? state_->pid : -1; }

// Asking also reaps: once this returns false for a child, its exit code is stored for Wait.
bool Process::IsRunning() {
  if (!state_) return false;
  qel::MutexLock lock(state_->mu);
  return !TryReapLocked(*state_);
}

// The lock is dropped while blocking, so another thread can call Kill meanwhile. Repeated calls
// return the stored code; -1 means that there is no process.
int Process::Wait() {
  if (!state_) return -1;
  for (;;) {
    {
      qel::MutexLock lock(state_->mu);
      if (TryReapLocked(*state_)) return state_->exitCode;
    }
    WaitReadable(*state_, std::nullopt);
  }
}

std::optional<int> Process::WaitFor(std::chrono::milliseconds bound) {
  if (!state_) return std::nullopt;
  // A fixed end point keeps interrupted polls from stretching the bound. The reap comes before the
  // time check, so a bound of 0 still tests once and a child that ended at the last moment is
  // reported.
  const Clock::time_point deadline = Clock::now() + bound;
  for (;;) {
    {
      qel::MutexLock lock(state_->mu);
      if (TryReapLocked(*state_)) return state_->exitCode;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    WaitReadable(*state_, deadline);
  }
}

// True means that the signal was sent, not that the child is gone; Wait still has to follow for
// the exit code.
bool Process::Kill(int exitCode) {
  if (!state_) return false;
  qel::MutexLock lock(state_->mu);
  // The reap attempt and the signal share one lock, so no other thread can reap in between and
  // free the pid for reuse.
  if (TryReapLocked(*state_)) return false;
  state_->killed = true;
  state_->killExitCode = exitCode;
  int rc = state_->pidfd >= 0 ? static_cast<int>(syscall(SYS_pidfd_send_signal, state_->pidfd, SIGKILL, nullptr, 0))
                              : kill(state_->pid, SIGKILL);
  if (rc != 0) {
    if (errno == ESRCH) return false;  // ended just now
    QLOG_WARN("kill pid=[%d] failed, errno=[%d].", static_cast<int>(state_->pid), errno);
    return false;
  }
  return true;
}

int StartProgram(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options,
                 Process* process) {
  return ProcessStarter::Start(program, args, options, false, process);
}

int CreateProcess(const std::string& commandLine, const SpawnOptions& options, Process* process) {
  std::vector<std::string> tokens = SplitCommandLine(commandLine);
  if (tokens.empty()) return LogStartFailure(commandLine, kErrorFileNotFound, ENOENT);
  std::string program = std::move(tokens.front());
  // What remains after removing the program name is the argument list; Start adds argv[0] itself.
  tokens.erase(tokens.begin());
  return ProcessStarter::Start(program, tokens, options, false, process);
}

// Success is kShellSuccess here, not 0 as in the other start functions. An empty verb means
// "open", and verbs are compared without regard to case.
int ShellExecuteEx(const ShellExecuteInfo& info, Process* process) {
  const std::string verb = AsciiLower(info.verb);
  const bool elevate = verb == "runas";
  if (!elevate && !verb.empty() && verb != "open") {
    QLOG_ERROR("shell [%s] [%s] failed: unknown verb, err=[%d].", info.verb.c_str(), info.file.c_str(),
               kErrorNoAssociation);
    return kErrorNoAssociation;
  }
  // A ready argument list wins; the parameter text is split only when the list is empty.
  std::vector<std::string> args = info.arguments.empty() ? SplitArguments(info.parameters) : info.arguments;
  SpawnOptions options{info.directory, info.asActingUser, info.programFd};
  std::string program = info.file;

  std::string scheme;
  // The target named in the arguments is started directly, as the acting user. The descriptor is
  // dropped because it belongs to info.file, which is no longer the program.
  if (!elevate && EqualsIgnoreAsciiCase(info.file, "explorer.exe")) {
    program = ExplorerTarget(info);
    args.clear();
    options.asActingUser = true;
    options.programFd = -1;
  } else if (IsUrl(info.file, &scheme)) {
    // Schemes such as "file" or "mailto" end here, and so does any URL with "runas".
    if (elevate || (scheme != "http" && scheme != "https")) {
      QLOG_ERROR("shell open [%s] refused: not an http(s) url, err=[%d].", info.file.c_str(), kErrorNoAssociation);
      return kErrorNoAssociation;
    }
    program = FindOnPath("xdg-open");
    if (program.empty()) {
      QLOG_ERROR("shell open [%s] failed: xdg-open not found, err=[%d].", info.file.c_str(), kErrorFileNotFound);
      return kErrorFileNotFound;
    }
    // The URL travels as one argument without a shell, so characters such as "&" need no quoting.
    args.assign(1, info.file);
    options.asActingUser = true;
    options.programFd = -1;
  }
  Process child;
  int rc = ProcessStarter::Start(program, args, options, elevate, &child);
  if (rc != 0) return rc;
  *process = std::move(child);
  return kShellSuccess;
}

int ShellExecute(const ShellExecuteInfo& info) {
  Process child;
  // `child` is destroyed on return, which leaves a program still running to the Reaper.
  return ShellExecuteEx(info, &child);
}

// Gives a descriptor that the caller must close, or -1 with errno set.
int OpenProgramFile(const std::string& path) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW fails when the last path
  // component is a symbolic link.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // Accepts a regular file with a single link, owned by us or root, and writable by its owner
  // alone: mode 0755 passes, 0775 does not.
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                  (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (!ok) {
    close(fd);
    // Set after the close, which could overwrite it.
    errno = EPERM;
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  // Non-blocking mode was needed only for the open itself.
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::string FindOnPath(const std::string& name) {
  auto usable = [](const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return "";
  // A name with a slash is tested as it stands and not searched for.
  if (name.find('/') != std::string::npos) return usable(name) ? name : "";
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // Empty entries, which shells read as the current folder, are skipped: "/bin::/opt" searches
    // /bin and /opt only.
    if (!dir.empty()) {
      std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
      if (usable(candidate)) return candidate;
    }
    start = end + 1;
  }
  return "";
}

}  // namespace qel
