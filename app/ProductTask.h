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

struct ProductTask {
  int id = 0;
  std::string url;
  std::string saveFolder;        // ends with "/"
  std::string acceptedDigests;   // MD5 texts joined with ","; "" or "," means no check
  std::string historyDigest;
  std::string packageVersion;    // file version of the downloaded installer
  std::string expectedVersion;   // server version of the main product
  std::string fileName;
  std::atomic<int64_t> totalSize{0};
  std::atomic<int64_t> downloaded{0};
  std::atomic<int64_t> speed{0};
  int64_t downloadStart = 0;     // seconds since 1970
  int64_t downloadEnd = 0;
  std::atomic<int> downloadState{kStateNotStarted};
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
  std::atomic<int> installState{kStateNotStarted};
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

  ProductTask() = default;
  // Copyable for planning, which builds tasks before any thread reads them.
  ProductTask(const ProductTask& o) { *this = o; }
  ProductTask& operator=(const ProductTask& o);
};
