#include "report/CrashHandler.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>

#include "platform/Settings.h"
#include "platform/base/BoundedLock.h"
#include "platform/base/Paths.h"
#include "platform/base/ThreadSignalStack.h"
#include "report/CrashLocate.h"
#include "report/MinidumpWriter.h"
#include "telemetry/AnalyticsEvents.h"
#include "telemetry/TrackRecord.h"

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kMaxThreads = qel::MinidumpWriter::kMaxThreads;
constexpr size_t kTaskListBytes = 64 * 1024;

enum SlotState : int { kAsked = 1, kSaving = 2, kSaved = 3, kGivenUp = 4 };

// Everything the handler uses, set up by Install(). Slot 0 is the thread
// that crashed; the others are the threads it stopped.
struct HandlerState {
  bool installed = false;
  int stopSignal = 0;
  int alarmMs = 5000;
  int stopMs = 1000;
  int lockTryMs = 300;
  int folderFd = -1;
  char dumpName[NAME_MAX + 1] = {};
  std::string dumpPath;
  CrashHandler::CollectHook hook = nullptr;
  qel::MinidumpWriter writer;

  qel::ThreadRegisters* regs = nullptr;  // kMaxThreads, reserved at Install()
  std::atomic<int>* slotState = nullptr;
  std::atomic<size_t> slotCount{0};
  char* taskList = nullptr;              // kTaskListBytes for getdents64

  std::atomic<pid_t> owner{0};           // the thread that runs the handler
  std::atomic<int> crashSignal{0};
  std::atomic<bool> release{false};      // the stopped threads may go on
};

HandlerState state;

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(long ms) {
  const timespec pause{ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&pause, nullptr);
}

void Unblock(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Ends the process with the signal's default action. Called inside the
// handler of `signal`, where it is blocked: it arrives as soon as the
// handler returns.
void EndWithSignal(int signal) {
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(signal, &sa, nullptr);
  syscall(SYS_tgkill, getpid(), gettid(), signal);
}

// The alarm over the whole handler: end the process with the fault's
// signal, whatever the handler is waiting for.
void OnAlarm(int) {
  const int signal = state.crashSignal.load();
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(signal, &sa, nullptr);
  Unblock(signal);
  raise(signal);
  _exit(128 + signal);
}

void ArmAlarm() {
  struct sigaction sa{};
  sa.sa_handler = OnAlarm;
  sa.sa_flags = SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  Unblock(SIGALRM);
  itimerval timer{};
  timer.it_value.tv_sec = state.alarmMs / 1000;
  timer.it_value.tv_usec = (state.alarmMs % 1000) * 1000;
  if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0) timer.it_value.tv_usec = 1000;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

// Another thread: saves its registers in its slot and waits until the dump
// is written (or the process ends).
void OnStopSignal(int, siginfo_t*, void* context) {
  if (state.owner.load() == 0) return;  // a stray signal
  const int savedErrno = errno;
  const pid_t self = gettid();
  const size_t count = state.slotCount.load(std::memory_order_acquire);
  for (size_t i = 1; i < count; ++i) {
    if (state.regs[i].tid != self) continue;
    int asked = kAsked;
    if (state.slotState[i].compare_exchange_strong(asked, kSaving)) {
      qel::CaptureRegisters(static_cast<const ucontext_t*>(context), &state.regs[i]);
      state.slotState[i].store(kSaved, std::memory_order_release);
    }
    break;
  }
  const int64_t deadline = MonotonicMs() + state.alarmMs;
  while (!state.release.load() && MonotonicMs() < deadline) SleepMs(1);
  errno = savedErrno;
}

// Sends the stop signal to every other thread of the process and waits,
// bounded, until each has saved its registers. Threads that do not answer
// get what /proc tells of a blocked thread.
void StopOtherThreads(pid_t self) {
  const int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  size_t count = 1;
  for (;;) {
    const long n = syscall(SYS_getdents64, dir, state.taskList, kTaskListBytes);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      auto* entry = reinterpret_cast<dirent64*>(state.taskList + at);
      at += entry->d_reclen;
      pid_t tid = 0;
      const char* p = entry->d_name;
      if (*p < '0' || *p > '9') continue;
      while (*p >= '0' && *p <= '9') tid = tid * 10 + (*p++ - '0');
      if (tid == self || count >= kMaxThreads) continue;
      state.regs[count] = qel::ThreadRegisters{};
      state.regs[count].tid = tid;
      state.slotState[count].store(kAsked);
      state.slotCount.store(count + 1, std::memory_order_release);
      if (syscall(SYS_tgkill, getpid(), tid, state.stopSignal) == 0) {
        ++count;
      }
    }
  }
  close(dir);
  state.slotCount.store(count, std::memory_order_release);

  const int64_t deadline = MonotonicMs() + state.stopMs;
  for (;;) {
    bool all = true;
    for (size_t i = 1; i < count && all; ++i) all = state.slotState[i].load(std::memory_order_acquire) == kSaved;
    if (all || MonotonicMs() >= deadline) break;
    SleepMs(1);
  }
  for (size_t i = 1; i < count; ++i) {
    int asked = kAsked;
    if (state.slotState[i].compare_exchange_strong(asked, kGivenUp)) {
      qel::ReadBlockedThreadRegisters(state.regs[i].tid, &state.regs[i]);
    }
  }
  // A slot still being written when the wait ended is waited for briefly.
  for (size_t i = 1; i < count; ++i) {
    for (int spins = 0; spins < 100 && state.slotState[i].load(std::memory_order_acquire) == kSaving; ++spins) {
      SleepMs(1);
    }
  }
}

void WriteDump(int signal, const siginfo_t* info) {
  if (state.folderFd < 0 || !state.writer.Reserved()) return;
  // Whatever has the dump's name goes first: an older dump, or a link
  // planted there, which is removed and never followed.
  unlinkat(state.folderFd, state.dumpName, 0);
  const int fd = openat(state.folderFd, state.dumpName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  qel::CrashDumpInput in;
  in.signal = signal;
  in.signalCode = info ? info->si_code : 0;
  in.faultAddress = info ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
  in.crashingThread = 0;
  in.threads = state.regs;
  in.threadCount = state.slotCount.load();
  state.writer.Write(fd, in);
  close(fd);
}

// The tracking and analytics steps; every lock they take is only tried.
void ReportCrash(int signal, uint64_t address) {
  try {
    const uint32_t code = CrashHandler::ExceptionCodeOfSignal(signal);
    const CrashLocation where = LocateCrashAddress(address);
    CrashInfo crash;
    crash.crashed = true;
    crash.code = code;
    crash.address = static_cast<uint32_t>(address);
    if (where.found) {
      crash.offset = where.offset;
      crash.modulePath = where.modulePath;
      crash.sectionName = where.sectionName;
    }
    TrackRecord& record = TrackRecord::Get();
    record.SetCrashInfo(crash);
    record.SetValue("closetype", 5);
    // Queued before the upload, so the analytics worker may deliver it
    // while the upload runs; nothing waits for it.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", crash.address);
    AnalyticsEvents::Get().TrackCrash(text, std::to_string(crash.offset), crash.modulePath, crash.sectionName, code);
    if (state.hook && state.hook()) record.SendTrackRecord();
  } catch (...) {
    // No memory: the dump is written already.
  }
}

// Opens a folder component by component without following links; every
// component must be a folder owned by root or the acting user and not
// writable by others unless sticky. -1 when any check fails.
int OpenCheckedFolder(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return -1;
  const uid_t user = qel::GetActingUser().uid;
  int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t at = 1; fd >= 0;) {
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != user) ||
        ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX))) {
      close(fd);
      return -1;
    }
    while (at < folder.size() && folder[at] == '/') ++at;
    if (at >= folder.size()) return fd;
    const size_t end = folder.find('/', at);
    const std::string part = folder.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? folder.size() : end;
    const int next = part == ".." ? -1 : openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  return -1;
}

}  // namespace

void OnUnhandledException(int signal, siginfo_t* info, void* context) {
  const pid_t self = gettid();
  pid_t none = 0;
  if (!state.owner.compare_exchange_strong(none, self)) {
    if (none == self) {  // a fault inside the handler
      EndWithSignal(signal);
      return;
    }
    for (;;) SleepMs(100);  // another thread's crash is being handled; the process ends meanwhile
  }
  state.crashSignal.store(signal);
  ArmAlarm();
  qel::BoundedLock::MarkThisThreadDying(state.lockTryMs);

  const auto* uc = static_cast<const ucontext_t*>(context);
  state.regs[0] = qel::ThreadRegisters{};
  qel::CaptureRegisters(uc, &state.regs[0]);
  state.slotState[0].store(kSaved);
  state.slotCount.store(1);
  StopOtherThreads(self);
  WriteDump(signal, info);
  state.release.store(true);

  ReportCrash(signal, static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]));
  EndWithSignal(signal);
}

uint32_t CrashHandler::ExceptionCodeOfSignal(int signal) {
  switch (signal) {
    case SIGSEGV:
    case SIGBUS: return 0xC0000005;  // access violation
    case SIGILL: return 0xC000001D;  // illegal instruction
    case SIGFPE: return 0xC0000094;  // integer division by zero
    case SIGABRT: return 0x40000015; // fatal application exit
    default: return 0;
  }
}

void CrashHandler::SetCollectHook(CollectHook hook) { state.hook = hook; }

std::string CrashHandler::DumpPath() { return state.dumpPath; }

bool CrashHandler::Install() {
  if (state.installed) return true;
  const qel::Timings& t = qel::Settings::Get().timings;
  state.alarmMs = t.crashAlarmMs > 0 ? t.crashAlarmMs : 1;
  state.stopMs = t.crashThreadStopMs > 0 ? t.crashThreadStopMs : 0;
  state.lockTryMs = t.crashLockTryMs > 0 ? t.crashLockTryMs : 0;
  qel::SetUpThreadSignalStack();

  const size_t regsBytes = kMaxThreads * sizeof(qel::ThreadRegisters);
  const size_t stateBytes = kMaxThreads * sizeof(std::atomic<int>);
  void* mem = mmap(nullptr, regsBytes + stateBytes + kTaskListBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return false;
  std::memset(mem, 0, regsBytes + stateBytes + kTaskListBytes);
  state.regs = static_cast<qel::ThreadRegisters*>(mem);
  state.slotState = reinterpret_cast<std::atomic<int>*>(static_cast<char*>(mem) + regsBytes);
  state.taskList = static_cast<char*>(mem) + regsBytes + stateBytes;
  state.writer.Reserve();

  const std::string exe = qel::ModulePath();
  const size_t slash = exe.rfind('/');
  if (slash != std::string::npos) {
    const std::string name = exe.substr(slash + 1) + ".dmp";
    const std::string folder = slash == 0 ? "/" : exe.substr(0, slash);
    if (name.size() <= NAME_MAX) {
      std::memcpy(state.dumpName, name.c_str(), name.size() + 1);
      state.folderFd = OpenCheckedFolder(folder);
      if (state.folderFd >= 0) state.dumpPath = exe + ".dmp";
    }
  }

  state.stopSignal = SIGRTMIN + 10;
  struct sigaction stop{};
  stop.sa_sigaction = OnStopSignal;
  stop.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&stop.sa_mask);
  if (sigaction(state.stopSignal, &stop, nullptr) != 0) return false;

  struct sigaction crash{};
  crash.sa_sigaction = OnUnhandledException;
  crash.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&crash.sa_mask);
  for (int s : kCrashSignals) sigaddset(&crash.sa_mask, s);
  for (int s : kCrashSignals) {
    if (sigaction(s, &crash, nullptr) != 0) return false;
  }
  state.installed = true;
  return true;
}
