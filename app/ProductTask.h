// One package to download and install: what planning decided, and the
// download and install state the engine and the installers fill in.
//
// Threads: each field has one writer at a time (planning before the
// downloads, then the engine thread of this task, then the install thread);
// the progress values are atomics because the totals report reads every
// task from other tasks' threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

enum TaskType : int { kTaskDotNet = 0, kTaskDependent = 1, kTaskMain = 2 };
enum TaskState : int { kStateNotStarted = 0, kStateRunning = 1, kStateFailed = 2, kStateDone = 3 };

inline constexpr int kDotNetTaskId = 9876;
inline constexpr int kKpxTaskId = 10819;
// The result a task refused by planning reports: its package cannot be
// fetched (as when the site information cannot be had).
inline constexpr int kRefusedTaskResult = 5;

// The task type as the analytics events name it: "donet", "depend" or
// "product".
const char* TaskKindName(int type);

// An atomic value that copies as its current value: the progress values
// are read by other threads while a task runs, and planning copies tasks
// before any thread reads them.
template <typename T>
struct CopyableAtomic : std::atomic<T> {
  CopyableAtomic(T value = T()) : std::atomic<T>(value) {}
  CopyableAtomic(const CopyableAtomic& o) : std::atomic<T>(o.load()) {}
  CopyableAtomic& operator=(const CopyableAtomic& o) {
    this->store(o.load());
    return *this;
  }
  using std::atomic<T>::operator=;
};

// What planning decides for one package, and what its download and install
// record about it (one writer at a time: planning, then the engine thread
// of this task, then the install thread).
struct TaskPlan {
  int id = 0;
  std::string url;
  std::string saveFolder;        // ends with "/"
  std::string acceptedDigests;   // MD5 texts joined with ","; "" or "," means no check
  std::string historyDigest;
  std::string packageVersion;    // file version of the downloaded installer
  std::string expectedVersion;   // server version of the main product
  std::string fileName;
  int64_t downloadStart = 0;     // seconds since 1970
  int64_t downloadEnd = 0;
  int downloadError = 0;
  int downloadAttempts = 0;
  int installAttempts = 0;
  std::string displayName;
  std::string exeName;
  std::string startArguments;
  std::string installArguments;
  std::string compatibilitySetting;
  std::string installerPath;
  std::string startupFolder;
  std::string installCommandLine;
  std::string startupExePath;
  int64_t installStart = 0;
  int64_t installEnd = 0;
  int installerExitCode = 0;
  bool isStartupProduct = false;
  int type = kTaskMain;
  bool mustSucceed = true;
  // Planning found no package this run may fetch (no URL for this system,
  // or a package without any digest offered over plain http). The task is
  // never handed to the download engine: starting or restarting it reports
  // kRefusedTaskResult at once, and that failure is final (a retry cannot
  // help it).
  bool refused = false;
};

// The values the totals report and the window read from other threads
// while the task runs.
struct TaskProgress {
  CopyableAtomic<int64_t> totalSize{0};
  CopyableAtomic<int64_t> downloaded{0};
  CopyableAtomic<int64_t> speed{0};
  CopyableAtomic<int> downloadState{kStateNotStarted};
  CopyableAtomic<int> installState{kStateNotStarted};
};

struct ProductTask : TaskPlan, TaskProgress {};
