// Shared set-up of the installer tests: a sandbox with the process log
// open, the manager with a small product, copies of the test installer as
// downloaded packages, its scenario file, and a window stand-in that keeps
// what QelMgr tells it.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/QelMgr.h"
#include "app/QelNotifyHandler.h"
#include "app/log/CSimpleLog.h"
#include "platform/Settings.h"
#include "platform/base/Paths.h"
#include "tests/support/Sandbox.h"

namespace install_test {

using qel::test::Sandbox;

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Waits (bounded) until the file exists and holds `part`.
inline std::string WaitForFile(const std::string& path, const std::string& part = "", int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::string text;
  while (std::chrono::steady_clock::now() < end) {
    if (Sandbox::Exists(path)) {
      text = Sandbox::ReadFile(path);
      if (Contains(text, part)) return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return text;
}

// The window's side of the notifications.
class Recorder : public QelNotifyHandler {
 public:
  struct Call {
    int taskId;
    int result;
  };
  void OnFinished(ProductTask& task, int result) override { Add(finished_, task, result); }
  void OnTotalProgress(int64_t, int64_t, int, int) override {}
  void OnInstall(ProductTask& task, int result) override { Add(installed_, task, result); }
  std::vector<Call> Installed() {
    std::lock_guard<std::mutex> lock(mu_);
    return installed_;
  }

 private:
  void Add(std::vector<Call>& list, const ProductTask& task, int result) {
    std::lock_guard<std::mutex> lock(mu_);
    list.push_back({task.id, result});
  }
  std::mutex mu_;
  std::vector<Call> finished_, installed_;
};

class InstallFixture : public testing::Test {
 protected:
  InstallFixture() : mgr_(QelMgr::Get()) {}

  void SetUp() override {
    qel::CSimpleLog::Open("zxQEL.log");
    qel::Settings::Mutable().timings.installerPollMs = 20;
    mgr_.productConfig.ProductBrand = "Acme";
    mgr_.productConfig.ProductName = "Gadget";
    mgr_.productConfig.ProductID = "42";
    mgr_.runConfig.InstallPath = box_.Path("opt/");
    mgr_.startupProductId = 42;
    mgr_.mainWindowHandle = 1234;
    mgr_.tasks.clear();
    mgr_.SetNotifyHandler(&recorder_);
    qel::MakeFolders(box_.Path("down"), 0755);
    unsetenv("QEL_TEST_INSTALLER_SCENARIO");
  }

  std::string Log() const { return Sandbox::ReadFile(qel::CSimpleLog::Path()); }

  // A task whose package is a fresh copy of the test installer named
  // fileName, downloaded and not yet installed. Returns its index.
  size_t AddTask(int id, int type, const std::string& name, const std::string& fileName, bool mustSucceed = true) {
    ProductTask t;
    t.id = id;
    t.type = type;
    t.displayName = name;
    t.exeName = fileName.substr(0, fileName.find('.'));
    t.mustSucceed = mustSucceed;
    t.isStartupProduct = id == mgr_.startupProductId;
    t.installerPath = box_.Path("down/" + fileName);
    t.url = "https://cdn.qel.test/pkg/cbs_down/" + fileName;
    t.totalSize = 1000;
    t.downloadState = kStateDone;
    mgr_.tasks.push_back(t);
    PlaceInstaller(mgr_.tasks.back());
    return mgr_.tasks.size() - 1;
  }
  ProductTask& Task(size_t index) { return mgr_.tasks[index]; }

  static void PlaceInstaller(const ProductTask& t, mode_t mode = 0755) {
    Sandbox::WriteFile(t.installerPath, Sandbox::ReadFile(qel::test::BuildPath("tools/test-installer/test-installer")));
    chmod(t.installerPath.c_str(), mode);
  }

  void Scenario(const std::string& json) {
    const std::string path = box_.Path("scenario.json");
    Sandbox::WriteFile(path, json);
    setenv("QEL_TEST_INSTALLER_SCENARIO", path.c_str(), 1);
  }

  // The window's install thread: the kinds in order, stopping at the first
  // that is not finished, for at most `rounds` rounds.
  bool InstallAll(int rounds = 1) {
    for (int i = 0; i < rounds; ++i) {
      if (mgr_.InstallTask(kTaskDotNet) && mgr_.InstallTask(kTaskDependent) && mgr_.InstallTask(kTaskMain)) return true;
    }
    return false;
  }

  Sandbox box_;
  QelMgr& mgr_;
  Recorder recorder_;
};

}  // namespace install_test
