// A QEL process that crashes on purpose: opens the log and installs the
// crash handler as start-up does, sets up what the test asks for, prints
// the main program's load bias, then faults.
//
//   crash_child KIND [--track] [--threads N]
//     --track      consent, a client sign and one main task whose download
//                  runs, so the handler sends the tracking record
//     --threads N  N more threads started the way QEL starts its threads,
//                  waiting when the fault comes
//     --analytics  the analytics queue set up (the deployment's URLs)
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "app/QelMgr.h"
#include "app/StartUp.h"
#include "app/log/CSimpleLog.h"
#include "platform/base/Event.h"
#include "platform/base/ThreadSignalStack.h"
#include "report/CrashOnPurpose.h"
#include "telemetry/AnalyticsEvents.h"
#include "telemetry/TrackRecord.h"

namespace {

qel::Event never;
std::atomic<int> idleReady{0};

__attribute__((noinline)) void IdleWorker() {
  qel::SetUpThreadSignalStack();
  idleReady.fetch_add(1);
  never.Wait();
}

int MainBias(dl_phdr_info* info, size_t, void* out) {
  *static_cast<uintptr_t*>(out) = info->dlpi_addr;
  return 1;  // the first entry is the main program
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string kind = argv[1];
  bool track = false;
  bool analytics = false;
  int threads = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--track") track = true;
    if (a == "--analytics") analytics = true;
    if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
  }

  qel::CSimpleLog::Open("zxQEL.log");
  QLOG_INFO("start, fork=[%d].", 0);
  InstallCrashReporting();

  if (track) {
    TrackRecord& record = TrackRecord::Get();
    record.SetValue("product_id", "8001");
    record.SetValue("client_sign", "{CRASH-TEST-SIGN}");
    record.SetConsent(true);
    ProductTask task;
    task.id = 8001;
    task.type = kTaskMain;
    task.downloadState = kStateRunning;
    task.downloadStart = std::time(nullptr) - 5;
    task.totalSize = 1000000;
    task.downloaded = 250000;
    QelMgr::Get().tasks.push_back(task);
  }
  if (analytics) {
    AnalyticsRunValues run;
    run.brand = "Tessaravine";
    run.programVersion = "3.0.7.4";
    run.productId = "8001";
    run.productVersion = "2.1.0.5";
    run.channel = "web";
    run.langCode = "en";
    if (!InitAnalytics("UA_Qel_Web", "UA-Qel-Web", run)) return 5;
  }
  std::vector<std::thread> idle;
  for (int i = 0; i < threads; ++i) idle.emplace_back(IdleWorker);
  while (idleReady.load() < threads) usleep(1000);

  uintptr_t bias = 0;
  dl_iterate_phdr(MainBias, &bias);
  std::printf("bias=%#lx\n", static_cast<unsigned long>(bias));
  std::fflush(stdout);

  if (!CrashOnPurpose(kind)) return 3;
  return 4;  // the fault did not end the process
}
