// The whole installation without the window: a notification handler plays
// the window's threads (configuration, downloads, installs once a second
// with restarts of failed tasks) against the simulated vendor services, from
// the product description to the started product and the landing pages.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "app/QelMgr.h"
#include "app/QelNotifyHandler.h"
#include "app/log/CSimpleLog.h"
#include "download/MD5.h"
#include "platform/Settings.h"
#include "platform/base/Paths.h"
#include "sysenv/ClientIdentity.h"
#include "telemetry/AnalyticsEvents.h"
#include "telemetry/TrackRecord.h"
#include "tests/support/Sandbox.h"
#include "tests/support/VendorSim.h"
#include "tests/support/RequireRoot.h"

using namespace std::chrono_literals;
using qel::test::BuildPath;
using qel::test::Sandbox;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Plays the window: collects failed tasks for a restart, as the window's
// retry list does (at most 8 retries in the whole run).
class FlowWindow : public QelNotifyHandler {
 public:
  // Download and install failures take the same way back: Retry queues the task's id and
  // RunInstalls later restarts its download, so a failed install goes through RestartDownTask
  // again and not just through its installer. A result of 0 queues nothing.
  void OnFinished(ProductTask& task, int result) override {
    if (result != 0) Retry(task);
  }
  void OnTotalProgress(int64_t, int64_t downloaded, int, int) override { lastDownloaded = downloaded; }
  void OnInstall(ProductTask& task, int result) override {
    if (result != 0) Retry(task);
  }

  // The install thread: InstallTask for the three kinds in order about
  // once a second (here: every 100 ms), stopping at the first kind not yet
  // finished, until all report completion.
  bool RunInstalls(QelMgr& mgr, std::chrono::seconds bound) {
    // The bound is tested only between passes, so a pass that has begun runs to its end even when
    // the time is up.
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      // The && chain holds the order: a kind is not asked for until the kinds before it have
      // returned true. Each pass starts again at kTaskDotNet, so finished kinds are asked once
      // more.
      if (mgr.InstallTask(kTaskDotNet) && mgr.InstallTask(kTaskDependent) && mgr.InstallTask(kTaskMain)) return true;
      std::vector<int> again;
      {
        // Swapping empties the shared list under the lock and leaves the restarts to run without
        // it. Retry takes the same non-recursive mutex, so a notification arriving during a
        // restart can still queue its task.
        std::lock_guard<std::mutex> lock(mu_);
        again.swap(retries_);
      }
      for (int id : again) {
        // The list holds ids, not pointers, so each task is looked up afresh and an id without a
        // task is passed over.
        if (ProductTask* t = mgr.FindTask(id)) {
          ++t->downloadAttempts;
          mgr.RestartDownTask(id);
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    // Reached only on timeout. Once the retries are used up a failed task is not queued again, so
    // the loop keeps polling until the bound.
    return false;
  }

  std::atomic<int64_t> lastDownloaded{0};
  std::atomic<int> retriesUsed{0};

 private:
  void Retry(ProductTask& task) {
    // Tested before the counter, so a refused task uses up none of the shared retries.
    if (task.refused) return;  // planning refused it: final
    // fetch_add returns the value before the addition: the first eight failures see 0 to 7 and are
    // queued, the ninth sees 8 and is dropped. The budget is shared by all tasks, and the counter
    // goes on rising past 8 with further failures.
    if (retriesUsed.fetch_add(1) >= 8) return;
    std::lock_guard<std::mutex> lock(mu_);
    retries_.push_back(task.id);
  }
  std::mutex mu_;
  std::vector<int> retries_;  // guarded by mu_
};

}  // namespace

TEST(Flow, FromProductDescriptionToStartedProductAndLandingPages) {
  QEL_REQUIRE_ROOT("installers are started elevated");
  Sandbox box;
  const std::string installer = BuildPath("tools/test-installer/test-installer");
  const std::string md5 = FileMd5(installer);
  ASSERT_FALSE(md5.empty());

  // The product's and a dependent's installer, served by the CDN; the
  // runtime description names them with their digests.
  const std::string runtime =
      "<zxrp><downloader><runtime><name>Vistela</name><version>5.2.0.1</version>"
      "<download_url>http://cdn.qel.test:{cdn.http}/cbs_down/vistela/VistelaSetup.exe</download_url>"
      "<download_url_x64>http://cdn.qel.test:{cdn.http}/cbs_down/vistela/VistelaSetup.exe</download_url_x64>"
      "<md5>" + md5 + "</md5><md5_64>" + md5 + "</md5_64></runtime><bind><item><ProductID>11</ProductID>"
      "<ProductName>Helper</ProductName><ProductExe>helper</ProductExe>"
      "<Url_Down>http://cdn.qel.test:{cdn.http}/cbs_down/dep/HelperSetup.exe</Url_Down>"
      "<Url_Downx64>http://cdn.qel.test:{cdn.http}/cbs_down/dep/HelperSetup.exe</Url_Downx64>"
      "<md5>" + md5 + "</md5><md5_64>" + md5 + "</md5_64></item></bind></downloader></zxrp>";
  cJSON* scenario = cJSON_CreateObject();
  cJSON* files = cJSON_AddObjectToObject(scenario, "files");
  // Both paths serve the same binary, which is why one digest fits both packages. The installer
  // scenario below tells them apart by file name.
  for (const char* path : {"/cbs_down/vistela/VistelaSetup.exe", "/cbs_down/dep/HelperSetup.exe"}) {
    cJSON_AddStringToObject(cJSON_AddObjectToObject(files, path), "path", installer.c_str());
  }
  cJSON* cdn = cJSON_AddObjectToObject(scenario, "cdn");
  cJSON* addresses = cJSON_AddArrayToObject(cdn, "addresses");
  for (const char* a : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) cJSON_AddItemToArray(addresses, cJSON_CreateString(a));
  // The {cdn.http} marks in the URLs go in as they are, because no port is known until the
  // simulator runs.
  cJSON_AddStringToObject(cJSON_AddObjectToObject(scenario, "platform"), "runtime", runtime.c_str());
  cJSON_AddStringToObject(cJSON_AddObjectToObject(scenario, "prodweb"), "track_id", "trk-e2e");
  cJSON_AddObjectToObject(scenario, "analytics");
  char* text = cJSON_PrintUnformatted(scenario);
  qel::test::VendorSim sim(text);
  // The printed text is a buffer of its own, freed apart from the tree. cJSON_Delete then releases
  // the scenario with every object added to it.
  cJSON_free(text);
  cJSON_Delete(scenario);
  ASSERT_TRUE(sim.ok()) << sim.error();

  // The test installer's scenario, and a browser that records what it opens.
  const std::string journal = box.Path("tmp/installers.journal");
  const std::string installerScenario = box.Path("tmp/installers.json");
  Sandbox::WriteFile(installerScenario,
                     R"({"VistelaSetup.exe": {"exe": "Vistela", "registry": {"brand": "Tessaravine", "name": "Vistela",
                          "pid": 8001, "version": "5.2.0.1"}},
                         "HelperSetup.exe": {"exe": "helper"}, "journal": ")" + journal + "\"}");
  const std::string bin = box.Path("bin");
  qel::MakeFolders(bin);
  const std::string opened = box.Path("tmp/browser.opened");
  Sandbox::WriteFile(bin + "/firefox", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened + "'\n");
  chmod((bin + "/firefox").c_str(), 0755);
  const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  setenv("QEL_HOSTS", sim.HostsFile().c_str(), 1);
  setenv("QEL_TEST_INSTALLER_SCENARIO", installerScenario.c_str(), 1);

  qel::Settings& settings = qel::Settings::Mutable();
  settings.deployment.caBundle = sim.CaFile();
  settings.deployment.productWebHost = "https://www.qel.test:" + std::to_string(sim.TlsPort("prodweb"));
  settings.deployment.analyticsUrls = {"https://sa.qel.test:" + std::to_string(sim.TlsPort("analytics")) +
                                       "/sa?project=qel"};
  settings.timings.attemptPauseMs = 50;
  settings.timings.landingPagePauseMs = 10;
  qel::CSimpleLog::Open("zxQEL.log");

  QelMgr& mgr = QelMgr::Get();
  const std::string platform = "http://platform.qel.test:" + std::to_string(sim.Port("platform")) + "/";
  ASSERT_TRUE(mgr.LoadProductXml(
      "<Product><ProductBrand>Tessaravine</ProductBrand><ProductName>Vistela</ProductName>"
      "<ProductExe>Vistela</ProductExe><ProductID>8001</ProductID><Channel>qel_official</Channel>"
      "<ServerHost>" + platform + "</ServerHost><InstallTime>240</InstallTime>"
      "<Installurl><OnlyUseLocalUrl>0</OnlyUseLocalUrl><Url_Install>http://127.0.0.1:9/thanks</Url_Install></Installurl>"
      "<Downurl><OnlyUseLocalUrl>0</OnlyUseLocalUrl><Url_Down>http://127.0.0.1:9/cbs_down/local.exe</Url_Down></Downurl>"
      "</Product>"));
  mgr.ReadRunConfig();
  FlowWindow window;
  // The manager gets the address of a local object, so the installers and downloads have to be
  // stopped before the test returns.
  mgr.SetNotifyHandler(&window);

  // The configuration thread, then the download thread, then installs.
  std::thread config([&] {
    // Must come first in this thread: the analytics values below read the runtime version and the
    // track id after it has run.
    mgr.PrepareDown();
    AnalyticsRunValues run{"Tessaravine", "3.0.7.4", "8001", mgr.runtimeConfig.version, "qel_official", "CHS"};
    InitAnalytics("UA_Qel_Web", TrackRecord::Get().TrackId(), run);
  });
  // Joined before the first assertion that can leave the test, since destroying a thread that is
  // still joinable ends the process. The join also makes it safe to read mgr.tasks here without a
  // lock.
  config.join();
  ASSERT_EQ(mgr.tasks.size(), 2u);  // the main product, then the bound helper
  // Set between the two threads, so the download thread sees it when it builds the install
  // parameters and writes the run configuration. The started marker is later looked for below this
  // folder.
  mgr.runConfig.InstallPath = box.Path("home/Apps/");
  TrackRecord::Get().SetConsent(true);
  std::thread downloads([&] {
    mgr.BuildInstallPara("CHS");
    for (int kind : {kTaskDotNet, kTaskDependent, kTaskMain}) mgr.StartDownTask(kind);
    mgr.WriteRunConfig();
  });
  downloads.join();
  ASSERT_TRUE(window.RunInstalls(mgr, 60s)) << Sandbox::ReadFile(qel::CSimpleLog::Path());

  for (const ProductTask& t : mgr.tasks) {
    EXPECT_EQ(t.downloadState.load(), kStateDone) << t.id;
    EXPECT_EQ(t.installState.load(), kStateDone) << t.id;
    EXPECT_EQ(FileMd5(t.installerPath), md5);
  }
  // Dependents before the main product, one at a time.
  const std::string order = Sandbox::ReadFile(journal);
  // find returns npos, the largest value, for a missing entry. A missing helper start therefore
  // fails this check, and a missing helper end fails the next one.
  EXPECT_LT(order.find("start HelperSetup.exe"), order.find("end HelperSetup.exe"));
  EXPECT_LT(order.find("end HelperSetup.exe"), order.find("start VistelaSetup.exe")) << order;
  EXPECT_TRUE(IsProductInstalled("Tessaravine", 8001));

  ASSERT_TRUE(mgr.LaunchProduct());
  const std::string started = box.Path("home/Apps/Tessaravine/Vistela/Vistela.started");
  // Waits at most 200 times 20 ms, about 4 seconds, for the started product to leave its marker.
  for (int i = 0; i < 200 && !Sandbox::Exists(started); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Sandbox::Exists(started));

  EXPECT_TRUE(mgr.OpenLandingPages());
  std::string pages;
  // Polls up to 250 times 20 ms, about 5 seconds, for a complete line and not just for some text,
  // so a half-written address is not compared.
  for (int i = 0; i < 250 && pages.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    pages = Sandbox::ReadFile(opened);
  }
  EXPECT_TRUE(Contains(pages, "http://127.0.0.1:9/thanks?client_sign={")) << pages;
  EXPECT_TRUE(Contains(pages, "&m_nProductID=8001&installtime=")) << pages;

  ASSERT_TRUE(mgr.CollectTrackValues());
  TrackRecord& record = TrackRecord::Get();
  EXPECT_EQ(record.GetValue("downstatus"), "3");
  EXPECT_EQ(record.GetValue("installstatus"), "3");
  EXPECT_EQ(record.GetValue("downpackagemd5"), md5);
  EXPECT_EQ(record.GetValue("xmlprodcutver"), "5.2.0.1");
  // This id is set only in the scenario's prodweb entry, so finding it here shows that the answer
  // of that service reached the record.
  EXPECT_EQ(record.TrackId(), "trk-e2e");
  EXPECT_FALSE(record.CdnAddresses().empty());
  record.SendTrackRecord();
  EXPECT_EQ(sim.Requests(1, "platform").size() >= 1, true);

  AnalyticsEvents::Get().Stop();
  bool sawDownload = false;
  // One matching batch is enough, since the test does not fix which batch carries the event.
  for (const auto& batch : sim.Requests(0, "analytics.batch")) sawDownload |= Contains(batch.body, "downloader_download");
  EXPECT_TRUE(sawDownload);

  const std::string log = Sandbox::ReadFile(qel::CSimpleLog::Path());
  EXPECT_TRUE(Contains(log, " - QelMgr StartDownTask: 8001, "));
  EXPECT_TRUE(Contains(log, " - QelMgr InstallTask pid: 8001"));
  EXPECT_TRUE(Contains(log, " - startup ret=["));
  // Installers and downloads are stopped while the window, the simulator and the log still exist;
  // the log is closed after them.
  mgr.StopInstallers();
  mgr.ShutdownDownloads();
  qel::CSimpleLog::Close();
  setenv("PATH", oldPath.c_str(), 1);
}
