/*
 * Raises a chosen fault in the running process. CrashOnPurpose maps a name to one small function
 * per fault, and several of these end in CrashNullWrite. Volatile globals hide the bad values from
 * the compiler, which could otherwise fold or drop the faulting operation.
 */
#include "report/CrashOnPurpose.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/base/ThreadSignalStack.h"
#include "telemetry/AnalyticsEvents.h"
#include "telemetry/TrackRecord.h"

// Each fault stays in a frame of its own (clang has no noclone and does not
// clone functions).
#if defined(__clang__)
#define QEL_CRASH_FUNCTION __attribute__((noinline, no_sanitize("undefined")))
#else
#define QEL_CRASH_FUNCTION __attribute__((noinline, noclone, no_sanitize("undefined")))
#endif

namespace qel_crash {

int* volatile nullTarget = nullptr;
volatile int zero = 0;

QEL_CRASH_FUNCTION void CrashNullWrite() { *nullTarget = 1; }

QEL_CRASH_FUNCTION void CrashInsideLibrary() {
  // libc's own strlen, not an interposed one.
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  // The handle exists only when libc is already loaded. Without it or the symbol, the null write
  // below still brings a fault.
  auto fn = reinterpret_cast<size_t (*)(const char*)>(libc ? dlsym(libc, "strlen") : nullptr);
  const char* volatile text = nullptr;
  if (fn) fn(text);
  CrashNullWrite();
}

QEL_CRASH_FUNCTION void CrashAbort() { abort(); }

// Being volatile, it leaves the recursion a way out that the compiler cannot rule out.
volatile bool keepGoing = true;

QEL_CRASH_FUNCTION int CrashStackOverflow(int depth) {
  volatile char frame[512];
  // Writing to the volatile array makes each call really use its stack frame; the addition after
  // the recursive call keeps it from becoming a tail call, which would need no new stack.
  frame[0] = static_cast<char>(depth);
  if (!keepGoing) return frame[0];
  return CrashStackOverflow(depth + 1) + frame[0];
}

QEL_CRASH_FUNCTION void CrashOnSecondThread(int threads) {
  std::atomic<int> ready{0};
  auto body = [&ready, threads] {
    // An alternate signal stack belongs to one thread, so each new thread sets up its own before
    // it faults.
    qel::SetUpThreadSignalStack();
    ready.fetch_add(1);
    // Spins until all threads have arrived, so that two of them fault nearly together; with one
    // thread the first count already ends the loop.
    while (ready.load() < threads) {
    }
    CrashNullWrite();
  };
  std::thread a(body);
  std::thread b;
  if (threads > 1) b = std::thread(body);
  a.join();
  if (b.joinable()) b.join();
}

QEL_CRASH_FUNCTION void CrashDivide() { zero = 7 / zero; }

QEL_CRASH_FUNCTION void CrashIllegal() { __builtin_trap(); }

QEL_CRASH_FUNCTION void CrashBus() {
  char name[] = "/tmp/qel-bus-XXXXXX";
  const int fd = mkstemp(name);  // TMPDIR is not consulted: the file is gone at once
  if (fd < 0) return;
  unlink(name);
  if (ftruncate(fd, 4096) != 0) return;
  auto* p = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  if (p == MAP_FAILED) return;
  // The mapping outlives the shrinking of its file, but its page no longer has file data behind
  // it, so the read below raises SIGBUS.
  if (ftruncate(fd, 0) != 0) return;
  zero = p[0];
}

}  // namespace qel_crash

bool CrashOnPurpose(const std::string& kind) {
  using namespace qel_crash;
  if (kind == "null-write") CrashNullWrite();
  else if (kind == "library") CrashInsideLibrary();
  else if (kind == "abort") CrashAbort();
  else if (kind == "stack-overflow") CrashStackOverflow(0);
  else if (kind == "thread") CrashOnSecondThread(1);
  else if (kind == "two-threads") CrashOnSecondThread(2);
  else if (kind == "analytics-lock") AnalyticsEvents::Get().RunWithQueueLockHeld(&CrashNullWrite);
  else if (kind == "record-lock") TrackRecord::Get().RunWithRecordLockHeld(&CrashNullWrite);
  else if (kind == "divide") CrashDivide();
  else if (kind == "illegal") CrashIllegal();
  else if (kind == "bus") CrashBus();
  else return false;
  return true;
}
