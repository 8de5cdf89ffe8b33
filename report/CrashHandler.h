// The process's handler of faults that nothing else handles: signal
// handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, run on the
// thread's alternate signal stack.
//
// When a thread faults, OnUnhandledException, once per process:
//  1. arms an alarm (timings.crashAlarmMs) that ends the process with the
//     fault's signal if the handler has not finished by then;
//  2. stops every other thread: each gets the stop signal (tgkill); its
//     handler saves its registers and waits until released (bounded by
//     timings.crashThreadStopMs for the ones that do not answer);
//  3. writes the minidump, before any lock is taken, with async-signal-safe
//     calls into memory reserved at Install(): the executable's path +
//     ".dmp", in the executable's folder opened and checked at Install();
//     an older file (or a link planted there) is removed with unlinkat and
//     the dump created with O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600;
//  4. releases the other threads, then (each lock only tried for
//     timings.crashLockTryMs) locates the address, stores the crash values
//     and "closetype" 5 in the tracking record, queues "downloader_crash",
//     and when the collect hook reports tasks sends the tracking record;
//  5. ends the process with the signal's usual status (no message).
// A fault on another thread meanwhile waits until the process ends; a fault
// inside the handler ends the process at once. The handler logs nothing.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>

class CrashHandler {
 public:
  // Collects the task values into the tracking record; true when there are
  // tasks (so the record is worth sending). Installed by start-up, which
  // knows the manager.
  using CollectHook = bool (*)();

  // Installs the handlers and the calling thread's alternate signal stack,
  // reserves the dump writer's memory and opens the dump folder. Settings
  // are read here. Returns whether the handlers are installed; a second
  // call does nothing.
  static bool Install();
  static void SetCollectHook(CollectHook hook);

  // Where the dump goes ("" when its folder failed the checks at Install).
  static std::string DumpPath();

  // The Windows exception code reported for a crash signal (0 for others).
  static uint32_t ExceptionCodeOfSignal(int signal);
};

// The signal handler of the crash signals.
void OnUnhandledException(int signal, siginfo_t* info, void* context);
