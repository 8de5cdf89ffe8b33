// The task manager against the simulated CDN: what each command does to a
// running download, which callback operations arrive (and on which
// threads), and that destruction leaves no thread behind.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

#include "download/IObserver.h"
#include "download/taskmgr/DownloaderManager.h"
#include "tests/taskmgr/TaskMgrFixture.h"

namespace qel::test {
namespace {

using ns_ZOR::DownloaderManager;
using ns_ZOR::NotifyRecord;

constexpr int64_t kSlowSize = 8388608;

// slow.bin trickles (1 MiB/s on each connection) so that commands meet it
// running; the other files come at full speed. A connection writes what it
// received in blocks of 1 MiB, so progress shows after about a second.
const char* kScenario = R"({
  "files": {"/pkg/a.bin": {"size": 3000000, "seed": 1},
            "/pkg/b.bin": {"size": 2000000, "seed": 2},
            "/pkg/slow.bin": {"size": 8388608, "seed": 3}},
  "cdn": {"rules": [{"path": "/pkg/slow.bin", "rate": 1048576}]}})";

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Waits until the task's connections receive data.
bool WaitReceiving(const RecordingCallback& cb, int taskId) {
  return cb.WaitFor([&](const Call& c) { return c.op == "Connection" && c.taskId == taskId && c.v2 == 2 && c.v3 > 0; });
}

bool IsEnd(const Call& c, int taskId) { return c.taskId == taskId && (c.op == "Succeeded" || c.op == "Failed"); }

// Every record type reaches its own operation with its values whole: sizes
// beyond 32 bits, the texts, the domain split at the first ":".
TEST(NotificationDelivery, EachTypeReachesItsOperation) {
  auto rec = [](int type, int64_t a = 0, int64_t b = 0, int64_t c = 0, std::string text = "", int index = -1) {
    NotifyRecord r;
    r.taskId = 42;
    r.type = type;
    r.index = index;
    r.a = a;
    r.b = b;
    r.c = c;
    r.text = std::move(text);
    return r;
  };
  NotifyRecord progress = rec(ns_ZOR::kNotifyProgress);
  progress.progress = {42, 0, 5000000000LL, 4000000000LL, 3000000000LL};
  struct Case {
    NotifyRecord record;
    Call expected;  // op "" for no call
  };
  const Case cases[] = {
      {rec(ns_ZOR::kNotifyFileName, 0, 0, 0, "setup.exe"), {"FileName", 42, 0, 0, 0, "setup.exe"}},
      {rec(ns_ZOR::kNotifyFileSize, 3221225472LL), {"FileSize", 42, 3221225472LL}},
      {rec(ns_ZOR::kNotifyFinished, 0), {"Succeeded", 42}},
      {rec(ns_ZOR::kNotifyFinished, 11), {"Failed", 42, 11}},
      {progress, {"Progress", 42, 4000000000LL, 5000000000LL, 3000000000LL}},
      {rec(ns_ZOR::kNotifySegmentLength, 2500000000LL, 0, 0, "", 3), {"Connection", 42, 3, 0, 2500000000LL}},
      {rec(ns_ZOR::kNotifyConnectionBytes, 77, 0, 0, "", 1), {"Connection", 42, 1, 1, 77}},
      {rec(ns_ZOR::kNotifyBuffered, 65536, 0, 0, "", 0), {"Connection", 42, 0, 2, 65536}},
      {rec(ns_ZOR::kNotifyStarted), {"Started", 42}},
      {rec(ns_ZOR::kNotifyServerAddress, 0, 0, 0, "127.0.0.2", 0), {"ServerAddress", 42, 0, 0, 0, "127.0.0.2"}},
      {rec(ns_ZOR::kNotifyAttempt, 3), {"Retry", 42, 3}},
      {rec(ns_ZOR::kNotifyAttemptEnd, 0, 9, 11), {"AttemptEnd", 42, 9, 11}},
      {rec(ns_ZOR::kNotifyFileMd5, 0, 0, 0, "0123456789ABCDEF0123456789ABCDEF"),
       {"FileMd5", 42, 0, 0, 0, "0123456789ABCDEF0123456789ABCDEF"}},
      {rec(ns_ZOR::kNotifyMd5Matched), {"Md5Matched", 42}},
      {rec(ns_ZOR::kNotifyFileError, 0, 3, 28), {"PackageOptionFailed", 42, 3, 28}},
      {rec(ns_ZOR::kNotifySiteInfoFailed, 2), {"GetPackageInfoFailed", 42, 2}},
      {rec(ns_ZOR::kNotifyClearDnsCache, 5), {"ClearDnsCache", 42, 5}},
      {rec(ns_ZOR::kNotifyDnsInfo, 0, 0, 0, "cdn.qel.test:127.0.0.2,127.0.0.3"),
       {"QueryDns", 42, 0, 0, 0, "cdn.qel.test", "127.0.0.2,127.0.0.3"}},
      {rec(ns_ZOR::kNotifyDnsInfo, 0, 0, 0, "cdn.qel.test:a:b"), {"QueryDns", 42, 0, 0, 0, "cdn.qel.test", "a:b"}},
      {rec(ns_ZOR::kNotifyDnsInfo, 0, 0, 0, "cdn.qel.test"), {""}},
      {rec(99), {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.record.type) + " " + c.record.text);
    RecordingCallback cb;
    EXPECT_EQ(ns_ZOR::DeliverNotification(c.record, cb), !c.expected.op.empty());
    const auto calls = cb.Calls();
    if (c.expected.op.empty()) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    const Call& got = calls[0];
    EXPECT_EQ(got.op, c.expected.op);
    EXPECT_EQ(got.taskId, 42);
    EXPECT_EQ(got.v1, c.expected.v1);
    EXPECT_EQ(got.v2, c.expected.v2);
    EXPECT_EQ(got.v3, c.expected.v3);
    EXPECT_EQ(got.text1, c.expected.text1);
    EXPECT_EQ(got.text2, c.expected.text2);
  }
}

class TaskManagerTest : public TaskMgrFixture {};

// A whole download: the operations arrive only once AddTask has returned,
// never on the caller's thread; the digest list is taken in any case.
TEST_F(TaskManagerTest, AddTaskDownloadsAndReportsOnEngineThreads) {
  VendorSim sim(kScenario);
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  const std::string md5 = sim.Md5("/pkg/a.bin");

  RecordingCallback cb;
  std::mutex gate;
  bool returned = false;  // guarded by gate
  std::atomic<int> early{0}, onCaller{0};
  const std::thread::id caller = std::this_thread::get_id();
  cb.onCall = [&](const Call& c) {
    if (c.thread == caller) {
      ++onCaller;
      return;
    }
    std::lock_guard<std::mutex> lock(gate);
    if (!returned) ++early;
  };
  DownloaderManager engine;
  engine.SetCallback(&cb);
  {
    std::lock_guard<std::mutex> lock(gate);
    const int id = engine.AddTask(sim.Url("/pkg/a.bin").c_str(), Folder().c_str(), "", 7, "", Lower(md5).c_str(), 0);
    returned = true;
    ASSERT_EQ(id, 7);
  }
  ASSERT_EQ(cb.WaitEnd(7), 0);
  EXPECT_EQ(Md5Of(Folder() + "a.bin"), md5);
  EXPECT_FALSE(Sandbox::Exists(Folder() + "a.bin.~P2S"));
  EXPECT_EQ(onCaller.load(), 0);
  EXPECT_EQ(early.load(), 0);

  EXPECT_EQ(cb.Of("Started", 7).size(), 1u);
  ASSERT_FALSE(cb.Of("FileName", 7).empty());
  EXPECT_EQ(cb.Of("FileName", 7)[0].text1, "a.bin");
  ASSERT_FALSE(cb.Of("FileSize", 7).empty());
  EXPECT_EQ(cb.Of("FileSize", 7)[0].v1, 3000000);
  ASSERT_EQ(cb.Of("FileMd5", 7).size(), 1u);
  EXPECT_EQ(cb.Of("FileMd5", 7)[0].text1, md5);
  EXPECT_EQ(cb.Of("Md5Matched", 7).size(), 1u);
  EXPECT_EQ(cb.Of("Succeeded", 7).size(), 1u);
  EXPECT_TRUE(cb.Of("Failed", 7).empty());
}

// Adding an id that exists stops the running download and replaces it.
TEST_F(TaskManagerTest, AddWithExistingIdReplacesTheTask) {
  VendorSim sim(kScenario);
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  RecordingCallback cb;
  DownloaderManager engine;
  engine.SetCallback(&cb);

  ASSERT_EQ(engine.AddTask(sim.Url("/pkg/slow.bin").c_str(), Folder().c_str(), "", 3, "", "", 0), 3);
  ASSERT_TRUE(WaitReceiving(cb, 3));
  const std::string url = sim.Url("/pkg/b.bin");
  ASSERT_EQ(engine.AddTask(url.c_str(), Folder().c_str(), "", 3, "", sim.Md5("/pkg/b.bin").c_str(), 0), 3);
  ASSERT_TRUE(cb.WaitFor([](const Call& c) { return c.op == "Succeeded" && c.taskId == 3; }));
  ASSERT_TRUE(engine.WaitUntilIdle(std::chrono::seconds(10)));

  EXPECT_EQ(engine.TaskCount(), 1);
  ns_ZOR::TaskInfo info;
  ASSERT_TRUE(engine.QueryTaskInfo(3, &info));
  EXPECT_EQ(info.url, url);
  EXPECT_EQ(info.fileSize, 2000000);
  EXPECT_EQ(Md5Of(Folder() + "b.bin"), sim.Md5("/pkg/b.bin"));
  EXPECT_FALSE(Sandbox::Exists(Folder() + "slow.bin"));
  // The replaced download may only have said that it was cancelled.
  for (const Call& c : cb.Of("Failed", 3)) EXPECT_EQ(c.v1, 13);
}

// A stop is silent and keeps the partial file; a restart while the task
// runs does nothing; a restart after the stop resumes instead of starting over.
TEST_F(TaskManagerTest, StopIsSilentAndRestartResumes) {
  VendorSim sim(kScenario);
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  RecordingCallback cb;
  DownloaderManager engine;
  engine.SetCallback(&cb);
  const std::string url = sim.Url("/pkg/slow.bin");
  // Two connections of 4 MiB each: the first blocks are written while most
  // of the file is still missing.
  engine.SetConnectionCount(2);

  ASSERT_EQ(engine.AddTask(url.c_str(), Folder().c_str(), "", 4, "", sim.Md5("/pkg/slow.bin").c_str(), 0), 4);
  ASSERT_TRUE(cb.WaitProgress(4, 1048576));
  EXPECT_TRUE(engine.RestartTask(4));
  ASSERT_TRUE(engine.WaitUntilIdle(std::chrono::seconds(10)));
  EXPECT_EQ(cb.Of("Started", 4).size(), 1u);

  ns_ZOR::TaskInfo info;
  ASSERT_TRUE(engine.QueryTaskInfo(4, &info));
  EXPECT_EQ(info.taskId, 4);
  EXPECT_EQ(info.fileSize, kSlowSize);
  EXPECT_GT(info.downloaded, 0);
  EXPECT_LE(info.downloaded, kSlowSize);
  EXPECT_EQ(info.url, url);
  EXPECT_EQ(info.saveFolder, Folder());
  EXPECT_EQ(engine.GetCurrentPartialPath(), Folder() + "slow.bin.~P2S");

  EXPECT_TRUE(engine.StopTask(4));
  ASSERT_TRUE(engine.WaitUntilIdle(std::chrono::seconds(10)));
  // The stop has joined every thread of the download: nothing more comes.
  const auto atStop = cb.Calls();
  for (const Call& c : atStop) EXPECT_FALSE(IsEnd(c, 4)) << c.op << " " << c.v1;
  EXPECT_TRUE(Sandbox::Exists(Folder() + "slow.bin.~P2S"));
  EXPECT_EQ(engine.TaskCount(), 1);

  // The simulator records an answer once it has ended: wait for the two
  // stopped segments before forgetting what was sent so far.
  ASSERT_TRUE(WaitSegmentAnswers(sim, "/pkg/slow.bin", 2));
  ASSERT_TRUE(sim.SetScenario(R"({"cdn": {"rules": []}})"));
  ASSERT_TRUE(sim.Reset());
  EXPECT_EQ(cb.Calls().size(), atStop.size());
  EXPECT_TRUE(engine.RestartTask(4));
  ASSERT_EQ(cb.WaitEnd(4), 0);
  EXPECT_EQ(Md5Of(Folder() + "slow.bin"), sim.Md5("/pkg/slow.bin"));
  EXPECT_LE(SegmentBytesAsked(sim, "/pkg/slow.bin"), kSlowSize - 524288);
}

// A delete of a running task reports result 13 and removes it; the
// partial file stays. Commands for ids that do not exist change nothing.
TEST_F(TaskManagerTest, DeleteReportsCancelledAndRemovesTheTask) {
  VendorSim sim(kScenario);
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  RecordingCallback cb;
  DownloaderManager engine;
  engine.SetCallback(&cb);

  EXPECT_FALSE(engine.DeleteAllTasks());
  ASSERT_EQ(engine.AddTask(sim.Url("/pkg/slow.bin").c_str(), Folder().c_str(), "", 5, "", "", 0), 5);
  ASSERT_TRUE(WaitReceiving(cb, 5));
  EXPECT_TRUE(engine.StopTask(99));
  EXPECT_TRUE(engine.RestartTask(99));
  EXPECT_FALSE(engine.DeleteTaskIfExists(99));
  EXPECT_TRUE(engine.DeleteTaskIfExists(5));
  EXPECT_EQ(cb.WaitEnd(5), 13);
  ASSERT_TRUE(engine.WaitUntilIdle(std::chrono::seconds(10)));

  EXPECT_EQ(engine.TaskCount(), 0);
  ns_ZOR::TaskInfo info;
  EXPECT_FALSE(engine.QueryTaskInfo(5, &info));
  EXPECT_EQ(engine.GetCurrentPartialPath(), "");
  EXPECT_FALSE(engine.DeleteAllTasks());
  EXPECT_TRUE(Sandbox::Exists(Folder() + "slow.bin.~P2S"));
  EXPECT_EQ(cb.Of("Failed", 5).size(), 1u);
  EXPECT_TRUE(cb.Of("Succeeded", 5).empty());
}

// A task that cannot start still ends, with result 5; without url and id
// nothing is queued. A missing folder means the temporary folder.
TEST_F(TaskManagerTest, TasksThatCannotStartReportResult5) {
  VendorSim sim(kScenario);
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  RecordingCallback cb;
  DownloaderManager engine;
  engine.SetCallback(&cb);

  EXPECT_EQ(engine.AddTask(nullptr, Folder().c_str(), "", 0, "", "", 0), -1);
  const std::string good = sim.Url("/pkg/b.bin");
  const std::string folder = Folder();
  struct Case {
    const char* url;
    const char* folder;
    int result;
  } const cases[] = {
      {"", folder.c_str(), 5},
      {"not a url", folder.c_str(), 5},
      {nullptr, folder.c_str(), 5},
      {good.c_str(), nullptr, 0},
  };
  int id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url ? c.url : "(null)");
    ++id;
    ASSERT_EQ(engine.AddTask(c.url, c.folder, nullptr, id, nullptr, nullptr, 0), id);
    EXPECT_EQ(cb.WaitEnd(id), c.result);
    ASSERT_TRUE(engine.WaitUntilIdle(std::chrono::seconds(10)));
    const auto ends = cb.Of("Failed", id).size() + cb.Of("Succeeded", id).size();
    EXPECT_EQ(ends, 1u);
  }
  EXPECT_EQ(Md5Of(box_.Path("tmp/b.bin")), sim.Md5("/pkg/b.bin"));
}

// With a window set, the records go to the window's poster (which then
// owns them) and not to the callback; setting the callback again undoes it.
TEST_F(TaskManagerTest, NotifyWindowTakesTheRecords) {
  struct Posted {
    int window = 0;
    unsigned message = 0;
    int type = -1, taskId = 0;
    int64_t a = 0;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Posted> posted;
  ns_ZOR::SetNotifyPoster([&](int window, unsigned message, std::unique_ptr<NotifyRecord> r) {
    std::lock_guard<std::mutex> lock(mu);
    posted.push_back({window, message, r->type, r->taskId, r->a});
    cv.notify_all();
    return true;
  });
  RecordingCallback cb;
  DownloaderManager engine;
  engine.SetCallback(&cb);
  engine.SetNotifyWindow(7, 1025);
  ASSERT_EQ(engine.AddTask("", Folder().c_str(), "", 30, "", "", 0), 30);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !posted.empty(); }));
    EXPECT_EQ(posted[0].window, 7);
    EXPECT_EQ(posted[0].message, 1025u);
    EXPECT_EQ(posted[0].type, ns_ZOR::kNotifyFinished);
    EXPECT_EQ(posted[0].taskId, 30);
    EXPECT_EQ(posted[0].a, 5);
  }
  engine.SetCallback(&cb);
  ASSERT_EQ(engine.AddTask("", Folder().c_str(), "", 31, "", "", 0), 31);
  EXPECT_EQ(cb.WaitEnd(31), 5);
  EXPECT_TRUE(cb.Of("Failed", 30).empty());
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(posted.size(), 1u);
  ns_ZOR::SetNotifyPoster(nullptr);
}

// Destroying the manager while a download runs and commands wait stops
// the operator thread and every download before it returns: no thread of
// the engine is left, and nothing reaches the callback afterwards.
TEST_F(TaskManagerTest, DestructionStopsEveryThreadFirst) {
  VendorSim sim(kScenario);
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  const int before = ThreadCount();
  auto cb = std::make_unique<RecordingCallback>();
  auto engine = std::make_unique<DownloaderManager>();
  engine->SetCallback(cb.get());
  ASSERT_EQ(engine->AddTask(sim.Url("/pkg/slow.bin").c_str(), Folder().c_str(), "", 8, "", "", 0), 8);
  ASSERT_TRUE(WaitReceiving(*cb, 8));
  engine->AddTask(sim.Url("/pkg/a.bin").c_str(), Folder().c_str(), "", 9, "", "", 0);
  engine->AddTask(sim.Url("/pkg/b.bin").c_str(), Folder().c_str(), "", 10, "", "", 0);
  engine.reset();
  const size_t calls = cb->Calls().size();
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_EQ(cb->Calls().size(), calls);
  for (const Call& c : cb->Of("Failed", 8)) EXPECT_EQ(c.v1, 13);
  EXPECT_TRUE(cb->Of("Succeeded", 8).empty());
}

}  // namespace
}  // namespace qel::test
