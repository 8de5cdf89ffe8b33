// Fixture of the task manager tests: a sandbox with the process log, waits
// shrunk so that every case ends in seconds, the simulator's hosts file and
// CA, and a callback that keeps every operation the task manager calls.
#pragma once

#include "tests/support/EngineTimings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/log/CSimpleLog.h"
#include "download/HostAddressPool.h"
#include "download/MD5.h"
#include "download/taskmgr/IDownloaderManagerCallBack.h"
#include "platform/Settings.h"
#include "platform/base/Paths.h"
#include "tests/support/Sandbox.h"
#include "tests/support/VendorSim.h"

namespace qel::test {

// One callback operation as called: its name, task id and values.
struct Call {
  std::string op;
  int taskId = 0;
  int64_t v1 = 0, v2 = 0, v3 = 0;
  std::string text1 = {}, text2 = {};
  std::thread::id thread = {};
};

class RecordingCallback final : public ns_ZOR::IDownloaderManagerCallBack {
 public:
  // Runs inside every operation, before it is recorded (for checks that
  // must happen on the engine's thread).
  std::function<void(const Call&)> onCall;

  void OnFileName(int id, const std::string& name) override { Add({"FileName", id, 0, 0, 0, name}); }
  void OnFileSize(int id, int64_t size) override { Add({"FileSize", id, size}); }
  void OnTaskProgress(int id, int64_t downloaded, int64_t total, int64_t speed) override {
    Add({"Progress", id, downloaded, total, speed});
  }
  void OnTaskSucceeded(int id) override { Add({"Succeeded", id}); }
  void OnTaskFailed(int id, int result) override { Add({"Failed", id, result}); }
  void OnConnectionEvent(int id, int index, int kind, int64_t value) override {
    Add({"Connection", id, index, kind, value});
  }
  void OnTaskStarted(int id) override { Add({"Started", id}); }
  void OnServerAddress(int id, const std::string& address) override { Add({"ServerAddress", id, 0, 0, 0, address}); }
  void OnRetry(int id, int attempt) override { Add({"Retry", id, attempt}); }
  void OnAttemptEnd(int id, int attempt, int result) override { Add({"AttemptEnd", id, attempt, result}); }
  void OnFileMd5(int id, const std::string& md5) override { Add({"FileMd5", id, 0, 0, 0, md5}); }
  void OnMd5Matched(int id) override { Add({"Md5Matched", id}); }
  void OnPackageOptionFailed(int id, int kind, int error) override { Add({"PackageOptionFailed", id, kind, error}); }
  void OnGetPackageInfoFailed(int id, int code) override { Add({"GetPackageInfoFailed", id, code}); }
  void OnClearDnsCache(int id, int error) override { Add({"ClearDnsCache", id, error}); }
  void OnQueryDns(int id, const std::string& domain, const std::string& addresses) override {
    Add({"QueryDns", id, 0, 0, 0, domain, addresses});
  }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<Call> Of(const std::string& op, int taskId) const {
    std::vector<Call> out;
    for (const Call& c : Calls())
      if (c.op == op && c.taskId == taskId) out.push_back(c);
    return out;
  }
  // Waits until a call satisfies `match`; false after `ms`.
  bool WaitFor(const std::function<bool(const Call&)>& match, int ms = 30000) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (const Call& c : calls_)
        if (match(c)) return true;
      return false;
    });
  }
  // The result of the task's first end (0 success), -1 when none came in `ms`.
  int WaitEnd(int taskId, int ms = 30000) const {
    int result = -1;
    WaitFor(
        [&](const Call& c) {
          if (c.taskId != taskId || (c.op != "Succeeded" && c.op != "Failed")) return false;
          result = c.op == "Succeeded" ? 0 : static_cast<int>(c.v1);
          return true;
        },
        ms);
    return result;
  }
  // Waits until the task has reported at least `bytes` downloaded.
  bool WaitProgress(int taskId, int64_t bytes, int ms = 30000) const {
    return WaitFor([&](const Call& c) { return c.op == "Progress" && c.taskId == taskId && c.v1 >= bytes; }, ms);
  }

 private:
  void Add(Call c) {
    c.thread = std::this_thread::get_id();
    if (onCall) onCall(c);
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(c));
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
};

// A segment's range has an end; the information request's is open.
inline bool IsSegmentAnswer(const VendorSim::Request& r, const std::string& path) {
  const std::string range = r.Header("Range");
  return r.path == path && !range.empty() && range.back() != '-';
}

// Bytes of `path` covered by the segment ranges asked for since the last
// Reset (each byte once, however many requests asked for it).
inline int64_t SegmentBytesAsked(const VendorSim& sim, const std::string& path) {
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (const auto& r : sim.Requests(1)) {
    long long from = 0, to = 0;
    if (IsSegmentAnswer(r, path) && std::sscanf(r.Header("Range").c_str(), "bytes=%lld-%lld", &from, &to) == 2)
      ranges.emplace_back(from, to + 1);
  }
  std::sort(ranges.begin(), ranges.end());
  int64_t covered = 0, end = 0;
  for (auto [from, to] : ranges) {
    from = std::max(from, end);
    if (to > from) covered += to - from;
    end = std::max(end, to);
  }
  return covered;
}

// Waits until `n` answers for segments of `path` have been recorded.
inline bool WaitSegmentAnswers(const VendorSim& sim, const std::string& path, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    size_t count = 0;
    for (const auto& r : sim.Requests(0))
      if (IsSegmentAnswer(r, path)) ++count;
    if (count >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class TaskMgrFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    CSimpleLog::Open("taskmgr.log");
    UseFastEngineTimings();
    Settings::Mutable().timings.taskCommandPauseMs = 0;
    HostAddressPool::Instance().Clear();
    MakeFolders(box_.Path("dl"));
  }
  void TearDown() override {
    CSimpleLog::Close();
    unsetenv("QEL_HOSTS");
    Settings::Mutable().deployment.caBundle.clear();
  }
  static void UseSim(const VendorSim& sim) {
    setenv("QEL_HOSTS", sim.HostsFile().c_str(), 1);
    Settings::Mutable().deployment.caBundle = sim.CaFile();
  }
  static std::string Md5Of(const std::string& path) { return FileMd5(path); }
  std::string Folder() const { return box_.Path("dl") + "/"; }

  Sandbox box_;
};

}  // namespace qel::test
