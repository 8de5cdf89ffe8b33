// QelMgr's side of the downloads: the engine's callbacks, the totals, the
// restart of a failed task and the fork child.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/QelMgr.h"
#include "app/QelNotifyHandler.h"
#include "app/StartUp.h"
#include "app/log/CSimpleLog.h"
#include "platform/CommandLine.h"
#include "platform/Settings.h"
#include "sysenv/FileUtil.h"
#include "telemetry/AnalyticsEvents.h"
#include "telemetry/TrackRecord.h"
#include "tests/support/Sandbox.h"
#include "tests/support/VendorSim.h"

using namespace std::chrono_literals;
using qel::test::Sandbox;

namespace {

// Stands in for the window and keeps what the manager reports. Downloads finish while the test
// thread is polling, so the callbacks and Finished() take the mutex. The tests read the other
// fields directly, which is in order only after direct callback calls or once Finished() has
// reached the expected count.
struct Recorder : QelNotifyHandler {
  std::mutex mu;
  std::vector<std::pair<int, int>> finished;  // task id, result
  // Starting at -1 keeps "never reported" apart from a reported 0, which the progress test expects
  // as a real value.
  int64_t total = -1, downloaded = -1;
  int count = -1, withData = -1;
  void OnFinished(ProductTask& t, int result) override {
    std::lock_guard<std::mutex> lock(mu);
    finished.emplace_back(t.id, result);
  }
  void OnTotalProgress(int64_t tot, int64_t done, int n, int data) override {
    std::lock_guard<std::mutex> lock(mu);
    total = tot;
    downloaded = done;
    count = n;
    withData = data;
  }
  void OnInstall(ProductTask&, int) override {}
  size_t Finished() {
    std::lock_guard<std::mutex> lock(mu);
    return finished.size();
  }
};

ProductTask Task(int id, int type, bool mustSucceed = true) {
  ProductTask t;
  t.id = id;
  t.type = type;
  t.mustSucceed = mustSucceed;
  return t;
}

// The manager outlives each test while the window does not, so SetUp registers the window and
// clears the tasks and fork flags left by the test before. Tests then either call the engine's
// callbacks directly or start a real download and poll the window for its end.
class QelMgrDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    qel::CSimpleLog::Open("zxQEL.log");
    mgr.SetNotifyHandler(&window);
    mgr.tasks.clear();
    mgr.forkMode = false;
    mgr.forkInstallNeeded = false;
  }
  void TearDown() override {
    // Downloads are stopped before the handler is taken away and the window destroyed, so that no
    // late callback reaches a window that is gone.
    mgr.ShutdownDownloads();
    mgr.SetNotifyHandler(nullptr);
    qel::CSimpleLog::Close();
  }
  Sandbox box;
  QelMgr& mgr = QelMgr::Get();
  Recorder window;
};

}  // namespace

TEST_F(QelMgrDownload, CallbacksWriteTheTrackingNotesAndValues) {
  // No download runs here. The callbacks are called by hand, and the task needs only its ID, which
  // becomes the suffix of each note's key.
  mgr.tasks = {Task(7, kTaskMain)};
  mgr.OnRetry(7, 0);
  mgr.OnFileMd5(7, "ABC");
  mgr.OnMd5Matched(7);
  mgr.OnPackageOptionFailed(7, 3, 28);
  mgr.OnGetPackageInfoFailed(7, 1);
  mgr.OnClearDnsCache(7, 2);
  mgr.OnServerAddress(7, "127.0.0.2");
  mgr.OnServerAddress(99, "127.0.0.2");  // counted whatever the task
  TrackRecord& r = TrackRecord::Get();
  EXPECT_EQ(r.GetValue("retrytips"), "0");
  EXPECT_EQ(r.GetValue("downpackagemd5"), "ABC");
  // Notes keep the order of the calls. The retry leaves only a value and the server address only a
  // count, while the MD5 appears both as a note and as a value. The two numbers of the failed
  // package option are joined, 3 and 28 giving "3-28".
  EXPECT_EQ(r.Notes(), (std::vector<std::string>{R"({"filemd5_7":"ABC"})", R"({"matchmd5_7":1})",
                                                  R"({"pkg_opt_failed_7":"3-28"})", R"({"get_pkg_info_failed_7":1})",
                                                  R"({"clear_dns_cache_7":2})"}));
  // Two calls, one of them for task 99, which is not in the list, give a count of 2.
  EXPECT_EQ(r.CdnAddresses().at("127.0.0.2"), 2u);
  const std::string log = Sandbox::ReadFile(qel::CSimpleLog::Path());
  EXPECT_NE(log.find(" - get pkg info failed! task_id=[7], err=[1]."), std::string::npos);
  EXPECT_NE(log.find(" - clear dns cache, task_id=[7], err=[2]."), std::string::npos);
}

TEST_F(QelMgrDownload, ProgressTotalsAndEndsOfTasks) {
  mgr.tasks = {Task(1, kTaskMain), Task(2, kTaskDependent, false), Task(3, kTaskDependent)};
  mgr.OnTaskProgress(1, 0, 0, 0);
  EXPECT_EQ(window.withData, 0);  // no size known yet
  mgr.OnFileSize(1, 100);
  mgr.OnTaskProgress(1, 40, 100, 10);
  mgr.OnTaskProgress(2, 5, 50, 1);
  // Sums over the tasks: sizes 100 + 50 = 150 and received bytes 40 + 5 = 45. Task 3 has reported
  // nothing, so it is in the count of 3 but not among the 2 with data.
  EXPECT_EQ(window.total, 150);
  EXPECT_EQ(window.downloaded, 45);
  EXPECT_EQ(window.count, 3);
  EXPECT_EQ(window.withData, 2);

  mgr.OnTaskStarted(1);
  mgr.OnTaskSucceeded(1);
  EXPECT_EQ(mgr.tasks[0].downloadState.load(), kStateDone);
  // The last progress call reported 40 bytes; success raises the figure to the full size of 100.
  EXPECT_EQ(mgr.tasks[0].downloaded.load(), 100);
  // An optional dependent's failure is recorded and reported as 0; a forced
  // one's is reported as it is.
  mgr.OnTaskFailed(2, 7);
  mgr.OnTaskFailed(3, 11);
  mgr.OnTaskFailed(42, 5);  // not a task of this run: ignored
  ASSERT_EQ(window.finished.size(), 3u);
  EXPECT_EQ(window.finished[0], std::make_pair(1, 0));
  EXPECT_EQ(window.finished[1], std::make_pair(2, 0));
  EXPECT_EQ(window.finished[2], std::make_pair(3, 11));
  // The window was told 0 for this task, so the real error 7 is found only in the tracking record,
  // and the task's own state is still failed.
  EXPECT_EQ(TrackRecord::Get().BoundProducts().at(2).downResult, 7);
  EXPECT_EQ(mgr.tasks[1].downloadState.load(), kStateFailed);
  EXPECT_EQ(mgr.tasks[2].downloadError, 11);
}

TEST_F(QelMgrDownload, ForkChildPreconditionsAndCommandLine) {
  mgr.tasks = {Task(8001, kTaskMain)};
  mgr.tasks[0].packageVersion = "5.2.0.1";
  mgr.runConfig.SelectLang = "Deutsch";
  mgr.mainWindowHandle = 4711;
  EXPECT_EQ(mgr.ForkCommandLine(), "\"" + GetModulePath() +
                                       "\" OnlyForkInstallDependent=1 HostLang=Deutsch HostVersion=5.2.0.1 HostHwnd=4711");
  // The child reads its values back by the Windows splitting rules, blanks,
  // quotes and backslashes included.
  struct Value { std::string lang, version; };
  // Values that break simple quoting: a blank, an empty value, inner quotes, a tab, a backslash
  // right before the closing quote, and a value that is nothing but a quote.
  for (const Value& v : {Value{"Bahasa Indonesia", ""}, Value{"a \"quoted\" name", "1.0"},
                         Value{"tab\there", "C:\\dir with blank\\"}, Value{"\"", "\\\""}}) {
    mgr.runConfig.SelectLang = v.lang;
    mgr.tasks[0].packageVersion = v.version;
    const std::vector<std::string> argv = qel::SplitCommandLine(mgr.ForkCommandLine());
    // The program and four arguments. A blank or quote that was not protected would split or merge
    // arguments and change this number.
    ASSERT_EQ(argv.size(), 5u) << mgr.ForkCommandLine();
    EXPECT_EQ(argv[0], GetModulePath());
    // The first element is the program's own path and is left out, as the map is built from
    // arguments only.
    auto args = ParseCommandLineMap(std::vector<std::string>(argv.begin() + 1, argv.end()));
    EXPECT_TRUE(IsForkMode(args));
    EXPECT_EQ(args["HostLang"], v.lang) << mgr.ForkCommandLine();
    EXPECT_EQ(args["HostVersion"], v.version) << mgr.ForkCommandLine();
    EXPECT_EQ(args["HostHwnd"], "4711");
  }
  struct Case { bool needed, fork; const char* agree; };
  // Each case breaks exactly one precondition: no dependent needs the fork install, the process is
  // itself a fork child, or the user's agreement is empty.
  for (const Case& c : {Case{false, false, "1"}, Case{true, true, "1"}, Case{true, false, ""}}) {
    mgr.forkInstallNeeded = c.needed;
    mgr.forkMode = c.fork;
    mgr.runConfig.AgreeExtInstall = c.agree;
    EXPECT_FALSE(mgr.LaunchForkInstall());
  }
  // All preconditions hold: the child starts. (It is this test program, told
  // to run no test.)
  setenv("GTEST_FILTER", "NoSuchTest", 1);
  mgr.forkInstallNeeded = true;
  mgr.forkMode = false;
  mgr.runConfig.AgreeExtInstall = "1";
  EXPECT_TRUE(mgr.LaunchForkInstall());
  EXPECT_NE(Sandbox::ReadFile(qel::CSimpleLog::Path()).find(" - Fork install dependent: \n \""), std::string::npos);
}

// A restarted download is checked against the same digests, so content that
// never matched never counts as downloaded; and it sends no second "begin".
TEST_F(QelMgrDownload, RestartKeepsTheAcceptedDigests) {
  qel::test::VendorSim sim(R"({"files": {"/cbs_down/p.exe": {"size": 100000, "seed": 4}},
                               "cdn": {"addresses": ["127.0.0.2"]}})");
  ASSERT_TRUE(sim.ok()) << sim.error();
  setenv("QEL_HOSTS", sim.HostsFile().c_str(), 1);
  // Two attempts with a 10 ms pause keep the automatic retries in play without slowing the test.
  qel::Settings::Mutable().timings.downloadAttempts = 2;
  qel::Settings::Mutable().timings.attemptPauseMs = 10;
  ProductTask t = Task(8001, kTaskMain);
  t.url = sim.Url("/cbs_down/p.exe");
  t.saveFolder = box.Path("dl/");
  CreateFolderTree(t.saveFolder);
  // The served file does not have this digest, so the download completes but is refused.
  t.acceptedDigests = "00000000000000000000000000000000,";
  mgr.tasks = {t};

  mgr.StartDownTask(kTaskMain);
  // The download runs on another thread. The loop waits at most 500 times 10 ms, about 5 seconds,
  // and the assertion after it catches a timeout.
  for (int i = 0; i < 500 && window.Finished() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(window.Finished(), 1u);
  EXPECT_EQ(window.finished[0].second, 11);  // digest mismatch
  // Taken after the first run has finished, so that its own events are included and anything added
  // by the restart would show as a difference.
  const size_t events = AnalyticsEvents::Get().WaitingEvents();

  mgr.tasks[0].downloadAttempts = 1;
  mgr.RestartDownTask(8001);
  for (int i = 0; i < 500 && window.Finished() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(window.Finished(), 2u);
  EXPECT_EQ(window.finished[1].second, 11);  // still refused
  // The restart must leave the list exactly as it was, trailing comma included; an emptied list
  // would leave nothing to compare the content with.
  EXPECT_EQ(mgr.tasks[0].acceptedDigests, "00000000000000000000000000000000,");
  EXPECT_EQ(AnalyticsEvents::Get().WaitingEvents(), events);  // no second "begin"
}

// A runtime description whose package URL names "../" only after two rounds
// of percent-decoding: the package is saved inside the save folder under
// the name the engine gave it, and the installer path is that file, never
// a path rebuilt from the URL.
TEST_F(QelMgrDownload, InstallerPathIsTheSavedFileWhateverTheUrlDecodesTo) {
  // The hostile CDN serves the package whichever way the client decodes it.
  qel::test::VendorSim sim(R"({"files": {"/cbs_down/vistela/%2e%2e%2fvictim%2ftool": {"size": 5000, "seed": 2},
                                         "/cbs_down/vistela/../victim/tool": {"size": 5000, "seed": 2}},
                               "cdn": {"addresses": ["127.0.0.2"]}})");
  ASSERT_TRUE(sim.ok()) << sim.error();
  setenv("QEL_HOSTS", sim.HostsFile().c_str(), 1);
  qel::Settings::Mutable().timings.downloadAttempts = 1;
  ProductTask t = Task(8002, kTaskMain);
  // One round of decoding turns %252e%252e%252f into %2e%2e%2f, and a second round would turn that
  // into "../".
  t.url = sim.Url("/cbs_down/vistela/%252e%252e%252fvictim%252ftool");
  t.saveFolder = box.Path("dl/");
  CreateFolderTree(t.saveFolder);
  CreateFolderTree(box.Path("victim/"));
  // This is the file a twice-decoded name would lead to, since dl/ and victim/ lie side by side.
  // Its text is compared at the end to show that nothing was written over it.
  Sandbox::WriteFile(box.Path("victim/tool"), "not to be touched");
  t.acceptedDigests = sim.Md5("/cbs_down/vistela/%2e%2e%2fvictim%2ftool");
  mgr.tasks = {t};

  mgr.StartDownTask(kTaskMain);
  for (int i = 0; i < 500 && window.Finished() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(window.Finished(), 1u);
  EXPECT_EQ(window.finished[0].second, 0);
  const ProductTask& done = mgr.tasks[0];
  // The name was decoded once only. Its percent signs are now ordinary characters, so the whole of
  // it is a single file name inside dl/.
  EXPECT_EQ(done.fileName, "%2e%2e%2fvictim%2ftool");
  EXPECT_EQ(done.installerPath, box.Path("dl/%2e%2e%2fvictim%2ftool"));
  EXPECT_EQ(Sandbox::ReadFile(done.installerPath).size(), 5000u);
  EXPECT_EQ(Sandbox::ReadFile(box.Path("victim/tool")), "not to be touched");
}

// Calls the name callback directly, without a download or a real folder, since only the path's
// composition is checked. An empty name, the two dot names and names holding a slash or a zero
// byte leave installerPath empty.
TEST_F(QelMgrDownload, UnsafeFileNamesAreRefused) {
  ProductTask t = Task(8003, kTaskMain);
  t.saveFolder = "/srv/dl/";
  mgr.tasks = {t};
  for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("../x"),
                                  std::string("a/b"), std::string("a\0b", 3)}) {
    mgr.OnFileName(8003, name);
    EXPECT_EQ(mgr.tasks[0].installerPath, "") << name;
  }
  EXPECT_NE(Sandbox::ReadFile(qel::CSimpleLog::Path()).find("file name=[..] refused."), std::string::npos);
  mgr.OnFileName(8003, "setup.exe");
  // The path is the save folder followed directly by the name, so the folder has to end with a
  // slash. The refusals before it do not stop a later acceptable name from being taken.
  EXPECT_EQ(mgr.tasks[0].installerPath, "/srv/dl/setup.exe");
}
