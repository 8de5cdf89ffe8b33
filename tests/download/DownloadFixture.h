// Fixture of the download engine tests: a sandbox with the process log in
// it, waits shrunk so that faults end in seconds, the simulator's hosts file
// and CA, and an observer that keeps every notification a download sends.
#pragma once

#include "tests/support/EngineTimings.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/log/CSimpleLog.h"
#include "download/HostAddressPool.h"
#include "download/IObserver.h"
#include "platform/Settings.h"
#include "tests/support/Sandbox.h"
#include "tests/support/VendorSim.h"

namespace qel::test {

// Keeps the records a download sends; thread-safe.
class RecordingObserver : public ns_ZOR::IObserver {
 public:
  void Notify(std::unique_ptr<ns_ZOR::NotifyRecord> record, int) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (record->type == ns_ZOR::kNotifyFinished) finished_.push_back(static_cast<int>(record->a));
    threads_.push_back(std::this_thread::get_id());
    records_.push_back(*record);
    cv_.notify_all();
  }
  // The result of the first kNotifyFinished, waiting up to ms; -1 when none.
  int WaitFinished(int ms = 60000) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !finished_.empty(); });
    return finished_.empty() ? -1 : finished_.front();
  }
  // Waits until a record of `type` has arrived.
  bool WaitFor(int type, int ms = 30000) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (const auto& r : records_) {
        if (r.type == type) return true;
      }
      return false;
    });
  }
  std::vector<ns_ZOR::NotifyRecord> Of(int type) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<ns_ZOR::NotifyRecord> out;
    for (const auto& r : records_) {
      if (r.type == type) out.push_back(r);
    }
    return out;
  }
  std::vector<std::thread::id> Threads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }
  size_t FinishedCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return finished_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ns_ZOR::NotifyRecord> records_;
  std::vector<std::thread::id> threads_;
  std::vector<int> finished_;
};

// A small tmpfs mounted at `path` for the life of the object (a disk that
// fills up). ok() is false where mounting is not permitted.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& path, const std::string& size) : path_(path) {
    mkdir(path.c_str(), 0755);
    ok_ = mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) == 0;
  }
  ~TmpfsMount() {
    if (ok_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

class DownloadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    CSimpleLog::Open("download.log");
    UseFastEngineTimings();
    HostAddressPool::Instance().Clear();
  }
  void TearDown() override {
    CSimpleLog::Close();
    unsetenv("QEL_HOSTS");
    Settings::Mutable().deployment.caBundle.clear();
  }
  // Points name lookups and TLS trust at the simulator.
  static void UseSim(const VendorSim& sim) {
    setenv("QEL_HOSTS", sim.HostsFile().c_str(), 1);
    Settings::Mutable().deployment.caBundle = sim.CaFile();
  }
  static std::string Log() { return Sandbox::ReadFile(CSimpleLog::Path()); }
  static bool LogHas(const std::string& text) { return Log().find(text) != std::string::npos; }

  Sandbox box_;
};

}  // namespace qel::test
