// Planning over real configuration records: the runtime description is set
// as the platform service would have delivered it, the package sizes come
// from the simulated CDN, the drives are tmpfs mounts inside the sandbox.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "app/QelMgr.h"
#include "app/QelNotifyHandler.h"
#include "app/log/CSimpleLog.h"
#include "platform/Registry.h"
#include "platform/Settings.h"
#include "sysenv/FileUtil.h"
#include "sysenv/PlatformProbes.h"
#include "telemetry/TrackRecord.h"
#include "tests/support/Sandbox.h"
#include "tests/support/VendorSim.h"

using qel::test::Sandbox;

namespace {

class Planning : public ::testing::Test {
 protected:
  void SetUp() override {
    qel::CSimpleLog::Open("zxQEL.log");
    QelMgr& m = mgr();
    m.productConfig = ProductConfig();
    m.runtimeConfig = RuntimeConfig();
    m.forkMode = false;
    m.forkInstallNeeded = false;
    m.configFolder = box.Path("var/lib/Tessaravine/");
    CreateFolderTree(m.configFolder);
    ProductConfig& p = m.productConfig;
    p.ProductID = "8001";
    p.ProductName = "Vistela";
    p.Downurl_Url_Down = "http://127.0.0.1:9/cbs_down/local32.exe";
    p.Downurl_x64_Url_Down = "http://127.0.0.1:9/cbs_down/local64.exe";
    p.InstallTime = "240";
    m.system64 = IsWow64();
    // No server: the runtime requests fail at once.
    p.ServerHost = "http://127.0.0.1:9/";
    qel::Settings::Mutable().timings.serverXmlRetryPauseMs = 1;
  }
  void TearDown() override { qel::CSimpleLog::Close(); }
  static QelMgr& mgr() { return QelMgr::Get(); }
  static DependentItem Item(const std::string& id, const std::string& url32, const std::string& url64) {
    DependentItem d;
    d.ProductID = id;
    d.Url_Down = url32;
    d.Url_Downx64 = url64;
    return d;
  }
  static const ProductTask* Find(int id) {
    for (const ProductTask& t : mgr().tasks) {
      if (t.id == id) return &t;
    }
    return nullptr;
  }
  Sandbox box;
};

// Records what the window would be told.
class Recorder : public QelNotifyHandler {
 public:
  void OnFinished(ProductTask& task, int result) override {
    std::lock_guard<std::mutex> lock(mu);
    finished.emplace_back(task.id, result);
  }
  void OnTotalProgress(int64_t, int64_t, int, int) override {}
  void OnInstall(ProductTask&, int) override {}
  std::vector<std::pair<int, int>> Finished() {
    std::lock_guard<std::mutex> lock(mu);
    return finished;
  }
  std::mutex mu;
  std::vector<std::pair<int, int>> finished;
};

bool LogHas(const std::string& part) {
  return Sandbox::ReadFile(qel::CSimpleLog::Path()).find(part) != std::string::npos;
}

}  // namespace

TEST_F(Planning, ServerValuesWinOverLocalOnes) {
  RuntimeConfig& r = mgr().runtimeConfig;
  r.download_url = "http://127.0.0.1:9/server32.exe";
  r.download_url_x64 = "http://127.0.0.1:9/server64.exe";
  r.md5 = "M32";
  r.history_md5_32 = "H32";
  r.md5_64 = "M64";
  r.history_md5_64 = "H64";
  r.version = "5.0.0.1";
  mgr().BuildProductAndDepentTask();
  ASSERT_EQ(mgr().tasks.size(), 1u);
  const ProductTask& main = mgr().tasks[0];
  const bool is64 = IsWow64();
  EXPECT_EQ(mgr().packageBits, is64 ? 64 : 32);
  EXPECT_EQ(main.url, is64 ? r.download_url_x64 : r.download_url);
  EXPECT_EQ(main.acceptedDigests, is64 ? "M64,H64" : "M32,H32");
  EXPECT_EQ(main.expectedVersion, "5.0.0.1");
  EXPECT_EQ(main.type, kTaskMain);
  EXPECT_TRUE(main.isStartupProduct);
  EXPECT_EQ(TrackRecord::Get().GetValue("startupproduct"), "8001");
  EXPECT_EQ(mgr().installFolder, box.Path("opt/"));
}

TEST_F(Planning, LocalUrlWhenForcedOrWhenTheServerHasNone) {
  RuntimeConfig& r = mgr().runtimeConfig;
  r.download_url = "http://127.0.0.1:9/server32.exe";
  r.download_url_x64 = "http://127.0.0.1:9/server64.exe";
  r.md5 = r.md5_64 = "M";
  mgr().productConfig.Downurl_OnlyUseLocalUrl = "1";
  mgr().productConfig.Downurl_x64_OnlyUseLocalUrl = "1";
  mgr().BuildProductAndDepentTask();
  EXPECT_EQ(mgr().tasks[0].acceptedDigests, ",");  // no digest check
  EXPECT_NE(mgr().tasks[0].url.find("/cbs_down/local"), std::string::npos);

  mgr().tasks.clear();
  mgr().productConfig.Downurl_OnlyUseLocalUrl = "0";
  mgr().productConfig.Downurl_x64_OnlyUseLocalUrl = "0";
  r = RuntimeConfig();
  mgr().BuildProductAndDepentTask();
  EXPECT_NE(mgr().tasks[0].url.find("/cbs_down/local"), std::string::npos);
}

TEST_F(Planning, BitnessNeedsEveryDependentIn64Bit) {
  if (!IsWow64()) GTEST_SKIP() << "needs a 64-bit kernel";
  ProductConfig& p = mgr().productConfig;
  p.Dependent = {Item("11", "http://a/11", "http://a/11x64"), Item("12", "http://a/12", "")};
  mgr().BuildProductAndDepentTask();
  EXPECT_EQ(mgr().packageBits, 32);
  EXPECT_EQ(TrackRecord::Get().GetValue("downpackagebits"), "32");
  ASSERT_EQ(mgr().tasks.size(), 3u);
  EXPECT_EQ(mgr().tasks[1].url, "http://a/11");

  mgr().tasks.clear();
  p.Dependent[1].Url_Downx64 = "http://a/12x64";
  mgr().BuildProductAndDepentTask();
  EXPECT_EQ(mgr().packageBits, 64);
  EXPECT_EQ(mgr().tasks[2].url, "http://a/12x64");
}

// An item with a package only for the other bitness: a 64-bit system runs
// it in a 32-bit plan; a 32-bit system has no package for it, so an optional
// item is left out and a must-succeed one fails the run at once.
TEST_F(Planning, ItemsWithAPackageOnlyForTheOtherBitness) {
  ProductConfig& p = mgr().productConfig;
  DependentItem only64 = Item("12", "", "https://a/12x64");
  only64.md5_64 = "M64";
  only64.history_md5_64 = "H64";
  DependentItem optional64 = Item("13", "", "https://a/13x64");
  optional64.ForceInstall = "false";
  p.Dependent = {Item("11", "https://a/11", ""), only64, optional64};
  mgr().system64 = true;
  mgr().BuildProductAndDepentTask();
  EXPECT_EQ(mgr().packageBits, 32);
  ASSERT_NE(Find(12), nullptr);
  EXPECT_EQ(Find(12)->url, "https://a/12x64");
  EXPECT_EQ(Find(12)->acceptedDigests, "M64,H64");
  EXPECT_FALSE(Find(12)->refused);
  EXPECT_EQ(Find(11)->url, "https://a/11");
  EXPECT_TRUE(LogHas(" - BuildProductAndDepentTask, item pid=[12] has only a 64-bit url, used on this 64-bit system."));

  mgr().tasks.clear();
  mgr().system64 = false;
  mgr().BuildProductAndDepentTask();
  EXPECT_EQ(Find(13), nullptr);
  ASSERT_NE(Find(12), nullptr);
  EXPECT_TRUE(Find(12)->refused);
  EXPECT_FALSE(Find(11)->refused);
  EXPECT_TRUE(LogHas("[WARN] "));
  EXPECT_TRUE(LogHas(" - plan task pid=[13] skipped: no download url for this 32-bit system, url=[]."));
  EXPECT_TRUE(LogHas("[ERROR] "));
  EXPECT_TRUE(LogHas(" - plan task pid=[12] refused: no download url for this 32-bit system, url=[]; "
                     "the installation cannot succeed."));

  // The refused item fails at once when the downloads start, and again at
  // once when it is restarted; it never reaches the download engine.
  Recorder window;
  mgr().SetNotifyHandler(&window);
  mgr().StartDownTask(kTaskDependent);
  const auto finished = window.Finished();
  ASSERT_FALSE(finished.empty());
  EXPECT_EQ(finished[0], std::make_pair(12, kRefusedTaskResult));
  EXPECT_EQ(Find(12)->downloadState.load(), kStateFailed);
  mgr().RestartDownTask(12);
  int reports = 0;
  for (const auto& f : window.Finished()) reports += f == std::make_pair(12, kRefusedTaskResult) ? 1 : 0;
  EXPECT_EQ(reports, 2);
  mgr().SetNotifyHandler(nullptr);
  mgr().ShutdownDownloads();
}

// A package that nothing checks before it runs (a local URL, whose digests
// planning empties; the .NET installer; an item without digests) comes only
// from a verified https peer.
TEST_F(Planning, PackagesWithoutDigestsComeOnlyOverHttps) {
  qel::test::VendorSim sim(R"({"files": {"/cbs_down/local.exe": {"size": 5000, "seed": 2}},
                               "cdn": {"addresses": ["127.0.0.2"]}})");
  ASSERT_TRUE(sim.ok()) << sim.error();
  setenv("QEL_HOSTS", sim.HostsFile().c_str(), 1);
  qel::Settings::Mutable().deployment.caBundle = sim.CaFile();
  ProductConfig& p = mgr().productConfig;
  p.Downurl_Url_Down = p.Downurl_x64_Url_Down = sim.Url("/cbs_down/local.exe");
  DependentItem plain = Item("11", "http://a/11", "http://a/11");
  DependentItem optional = Item("12", "http://a/12", "http://a/12");
  optional.ForceInstall = "false";
  DependentItem checked = Item("13", "http://a/13", "http://a/13");
  checked.md5 = checked.md5_64 = "C13";
  DependentItem historyOnly = Item("14", "http://a/14", "http://a/14");
  historyOnly.history_md5_32 = historyOnly.history_md5_64 = "H14";
  DependentItem secure = Item("15", "HTTPS://a/15", "HTTPS://a/15");
  p.Dependent = {plain, optional, checked, historyOnly, secure};
  p.Dotnetminver = "4.5";
  p.Dotneturl = "http://a/netfx.exe";
  mgr().PrepareDown();

  std::vector<std::string> planned;
  for (const ProductTask& t : mgr().tasks) planned.push_back(std::to_string(t.id) + (t.refused ? " refused" : ""));
  EXPECT_EQ(planned, (std::vector<std::string>{"9876 refused", "8001 refused", "11 refused", "13", "14", "15"}));
  const char* why = "no digest to check the package, so it is fetched only over https";
  EXPECT_TRUE(LogHas(std::string(" - plan task pid=[9876] refused: ") + why + ", url=[http://a/netfx.exe]; "));
  EXPECT_TRUE(LogHas(std::string(" - plan task pid=[8001] refused: ") + why + ", url=[" + sim.Url("/cbs_down/local.exe")));
  EXPECT_TRUE(LogHas(std::string(" - plan task pid=[12] skipped: ") + why + ", url=[http://a/12]."));

  // Refused: nothing is fetched over http.
  Recorder window;
  mgr().SetNotifyHandler(&window);
  mgr().StartDownTask(kTaskMain);
  ASSERT_EQ(window.Finished().size(), 1u);
  EXPECT_EQ(window.Finished()[0], std::make_pair(8001, kRefusedTaskResult));
  for (const auto& r : sim.Requests(0, "cdn")) EXPECT_EQ(r.method, "HEAD");  // the size probe only

  // The same package over https is planned and downloaded.
  p.Downurl_Url_Down = p.Downurl_x64_Url_Down = sim.Url("/cbs_down/local.exe", true);
  p.Dependent.clear();
  p.Dotnetminver.clear();
  mgr().tasks.clear();
  mgr().BuildProductAndDepentTask();
  ASSERT_EQ(mgr().tasks.size(), 1u);
  EXPECT_FALSE(mgr().tasks[0].refused);
  CreateFolderTree(mgr().tasks[0].saveFolder);
  mgr().StartDownTask(kTaskMain);
  for (int i = 0; i < 1000 && window.Finished().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(window.Finished().size(), 2u);
  EXPECT_EQ(window.Finished()[1], std::make_pair(8001, 0));
  bool fetched = false;
  for (const auto& r : sim.Requests(1, "cdn")) fetched |= r.method == "GET" && r.tls;
  EXPECT_TRUE(fetched);
  mgr().SetNotifyHandler(nullptr);
  mgr().ShutdownDownloads();
}

TEST_F(Planning, DependentsDigestsForkAndCompanion) {
  ProductConfig& p = mgr().productConfig;
  DependentItem a = Item("11", "http://a/11", "http://a/11");
  a.md5 = a.md5_64 = "D1";
  DependentItem b = Item("12", "http://a/12", "http://a/12");
  b.history_md5_32 = b.history_md5_64 = "H2";
  b.ForceInstall = "false";
  DependentItem f = Item("13", "http://a/13", "http://a/13");
  f.ForkInstall = "1";
  DependentItem both = Item("14", "http://a/14", "http://a/14");
  both.md5 = both.md5_64 = "X";
  both.history_md5_32 = both.history_md5_64 = "Y";
  p.Dependent = {a, b, f, both};
  mgr().BuildProductAndDepentTask();
  ASSERT_EQ(mgr().tasks.size(), 4u);  // main, 11, 12, 14
  EXPECT_EQ(Find(11)->acceptedDigests, "D1");
  EXPECT_EQ(Find(12)->acceptedDigests, "H2");
  EXPECT_FALSE(Find(12)->mustSucceed);
  EXPECT_EQ(Find(14)->acceptedDigests, "X,Y");
  EXPECT_EQ(Find(13), nullptr);
  EXPECT_TRUE(mgr().forkInstallNeeded);

  // A fork child plans only the fork dependents, and no main product.
  mgr().tasks.clear();
  mgr().forkMode = true;
  mgr().BuildProductAndDepentTask();
  ASSERT_EQ(mgr().tasks.size(), 1u);
  EXPECT_EQ(mgr().tasks[0].id, 13);
}

TEST_F(Planning, StartupProductFallsBackToTheMainProduct) {
  for (const char* value : {"", "0", "abc"}) {
    mgr().tasks.clear();
    mgr().productConfig.StartupProduct = value;
    mgr().BuildProductAndDepentTask();
    EXPECT_EQ(mgr().startupProductId, 8001) << value;
    EXPECT_EQ(mgr().productConfig.StartupProduct, "8001");
  }
  mgr().tasks.clear();
  mgr().productConfig.StartupProduct = "11";
  mgr().productConfig.Dependent = {Item("11", "http://a/11", "http://a/11")};
  mgr().BuildProductAndDepentTask();
  EXPECT_FALSE(Find(8001)->isStartupProduct);
  EXPECT_TRUE(Find(11)->isStartupProduct);
}

TEST_F(Planning, PrepareDownPagesInstallTimeAndDotNet) {
  ProductConfig& p = mgr().productConfig;
  p.Installurl_Url_Install = "http://local/thanks";
  p.Installurl_OnlyUseLocalUrl = "0";
  p.Url_License = "http://local/license";
  p.Languages = "English";
  struct Case { const char* installTime; int expected; };
  for (const Case& c : {Case{"100", 240}, Case{"120", 120}, Case{"600", 600}, Case{"601", 240}, Case{"", 240},
                        Case{"x", 240}}) {
    p.InstallTime = c.installTime;
    EXPECT_EQ(mgr().PrepareDown(), c.expected) << c.installTime;
  }
  // No runtime description: the local values stand; no .NET requirement.
  EXPECT_EQ(mgr().installPageUrl, "http://local/thanks");
  EXPECT_EQ(mgr().licenseUrl, "http://local/license");
  EXPECT_EQ(mgr().languageList, "English");
  EXPECT_EQ(mgr().dotnetMinVersion, "");
  EXPECT_EQ(mgr().tasks.size(), 1u);
  // Two requests were made, each logged.
  const std::string log = Sandbox::ReadFile(qel::CSimpleLog::Path());
  size_t n = 0;
  for (size_t pos = log.find(" - LoadServerXml, url=["); pos != std::string::npos;
       pos = log.find(" - LoadServerXml, url=[", pos + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 2u * 6u);

  // A requirement that no registry entry satisfies plans the .NET task first.
  mgr().productConfig.Dotnetminver = "4.5";
  mgr().productConfig.Dotneturl = "http://a/netfx.exe";
  mgr().PrepareDown();
  ASSERT_EQ(mgr().tasks.size(), 2u);
  EXPECT_EQ(mgr().tasks[0].id, kDotNetTaskId);
  EXPECT_EQ(mgr().tasks[0].url, "http://a/netfx.exe");
  EXPECT_EQ(mgr().tasks[0].displayName, ".NET Framework");
  EXPECT_EQ(TrackRecord::Get().GetValue("dotnetver"), "4.5");
}

TEST_F(Planning, RelocatesTheDownloadWhenTheConfigFolderIsTooSmall) {
  const std::string small = box.Path("mnt/small");
  const std::string big = box.Path("mnt/big");
  CreateFolderTree(small);
  CreateFolderTree(big);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount tmpfs";
  ASSERT_EQ(mount("tmpfs", big.c_str(), "tmpfs", 0, "size=8m"), 0);
  struct Unmount {
    std::string a, b;
    ~Unmount() {
      umount2(a.c_str(), MNT_DETACH);
      umount2(b.c_str(), MNT_DETACH);
    }
  } unmount{small, big};

  qel::test::VendorSim sim(R"({"files": {"/cbs_down/pkg.exe": {"size": 2000000, "seed": 3}},
                               "cdn": {"addresses": ["127.0.0.2"]}})");
  ASSERT_TRUE(sim.ok()) << sim.error();
  setenv("QEL_HOSTS", sim.HostsFile().c_str(), 1);
  mgr().configFolder = small + "/Tessaravine/";
  CreateFolderTree(mgr().configFolder);
  mgr().productConfig.Downurl_Url_Down = mgr().productConfig.Downurl_x64_Url_Down = sim.Url("/cbs_down/pkg.exe");
  mgr().BuildProductAndDepentTask();
  // The sandbox root itself is a drive too; the last drive with room wins.
  std::vector<std::string> drives;
  GetFixedDrives(&drives);
  std::string expected;
  for (auto it = drives.rbegin(); it != drives.rend(); ++it) {
    if (GetDiskFreeBytes(*it) > 2000000) {
      expected = *it + "Tessaravine/Download/";
      break;
    }
  }
  EXPECT_EQ(mgr().configFolder, expected);
  EXPECT_EQ(mgr().tasks[0].saveFolder, expected);
  EXPECT_TRUE(FolderExists(expected));
}

namespace {

const char* kRuntimeScenario = R"({
  "platform": {"runtime": "<?xml version=\"1.0\"?><zxrp><downloader><runtime><name>Vistela</name><version>5.2.0.1</version><download_url>http://cdn.qel.test:{cdn.http}/cbs_down/v.exe</download_url><md5>A1</md5><history_md5_32>A2</history_md5_32><md5_64>B1</md5_64><banner_url>http://b/banner?k=1</banner_url></runtime><bind><item><ProductID>11</ProductID><ProductName>Server11</ProductName><Url_Down>http://a/s11</Url_Down><Url_Downx64>http://a/s11x64</Url_Downx64><md5>C1</md5></item><item><ProductID>15</ProductID><Url_Down>http://a/s15</Url_Down><Url_Downx64>http://a/s15x64</Url_Downx64><ForceInstall>false</ForceInstall></item><item><ProductID>16</ProductID></item></bind></downloader></zxrp>"},
  "cdn": {"addresses": ["127.0.0.2"]}
})";

}  // namespace

TEST_F(Planning, LoadServerXmlMergesTheRuntimeDescription) {
  qel::test::VendorSim sim(kRuntimeScenario);
  ASSERT_TRUE(sim.ok()) << sim.error();
  setenv("QEL_HOSTS", sim.HostsFile().c_str(), 1);
  ProductConfig& p = mgr().productConfig;
  p.ServerHost = "http://platform.qel.test:" + std::to_string(sim.Port("platform")) + "/";
  p.Dependent = {Item("11", "http://a/l11", "http://a/l11x64"), Item("12", "http://a/l12", "http://a/l12x64")};

  ASSERT_TRUE(mgr().LoadServerXml());
  const RuntimeConfig& r = mgr().runtimeConfig;
  EXPECT_EQ(r.version, "5.2.0.1");
  EXPECT_EQ(r.download_url, "http://cdn.qel.test:" + std::to_string(sim.Port()) + "/cbs_down/v.exe");
  EXPECT_EQ(r.banner_url.rfind("http://b/banner?k=1&_t=", 0), 0u);
  // The bound 11 replaced the local 11 and went to the end; 16 has no URL.
  ASSERT_EQ(p.Dependent.size(), 3u);
  EXPECT_EQ(p.Dependent[0].ProductID, "12");
  EXPECT_EQ(p.Dependent[1].ProductName, "Server11");
  EXPECT_EQ(p.Dependent[2].ProductID, "15");
  const auto bound = TrackRecord::Get().BoundProducts();
  EXPECT_EQ(bound.at(11).acceptedDigests, "C1");
  EXPECT_EQ(bound.at(15).force, 0);
  EXPECT_EQ(bound.count(16), 0u);
  EXPECT_EQ(TrackRecord::Get().GetValue("serverxmlmd5"), "A1,A2,B1");
  EXPECT_EQ(TrackRecord::Get().GetValue("xmlprodcutver"), "5.2.0.1");

  const auto requests = sim.Requests(1, "platform");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/rest/v2/downloader/runtime/");
  EXPECT_NE(requests[0].target.find("&product_id=8001&qel=3.0.5&platform=win_x"), std::string::npos);
  EXPECT_EQ(requests[0].version, "HTTP/1.0");
}

// Tasks are looked up by number: bound items whose id would make two tasks
// share one are refused, each with a log line.
TEST_F(Planning, BoundItemsWhoseIdsCollideAreRefused) {
  std::string items;
  for (const char* id : {"8001", "9876", "012", "11", "0011", "20", "08001"}) {
    items += std::string("<item><ProductID>") + id + "</ProductID><ProductName>S" + id + "</ProductName>"
             "<Url_Down>http://a/s</Url_Down><Url_Downx64>http://a/s64</Url_Downx64></item>";
  }
  const std::string scenario = R"({"platform": {"runtime": "<zxrp><downloader><bind>)" + items +
                               R"(</bind></downloader></zxrp>"}})";
  qel::test::VendorSim sim(scenario);
  ASSERT_TRUE(sim.ok()) << sim.error();
  setenv("QEL_HOSTS", sim.HostsFile().c_str(), 1);
  ProductConfig& p = mgr().productConfig;
  p.ServerHost = "http://platform.qel.test:" + std::to_string(sim.Port("platform")) + "/";
  p.Dependent = {Item("11", "http://a/l11", "http://a/l11x64"), Item("12", "http://a/l12", "http://a/l12x64")};
  mgr().LoadServerXml();

  // 11 replaced the local 11 (same text); 20 is new; the rest are refused.
  std::vector<std::string> ids;
  for (const DependentItem& d : p.Dependent) ids.push_back(d.ProductID + "/" + d.ProductName);
  EXPECT_EQ(ids, (std::vector<std::string>{"12/", "11/S11", "20/S20"}));
  const auto bound = TrackRecord::Get().BoundProducts();
  EXPECT_EQ(bound.count(9876), 0u);
  EXPECT_EQ(bound.count(8001), 0u);
  const std::string log = Sandbox::ReadFile(qel::CSimpleLog::Path());
  EXPECT_NE(log.find("[WARN] "), std::string::npos);
  for (const char* line : {"pid=[8001] refused: the main product has this id.",
                           "pid=[08001] refused: the main product has this id.",
                           "pid=[9876] refused: the id is the .NET Framework task's.",
                           "pid=[012] refused: another item has the same number as its id.",
                           "pid=[0011] refused: another item has the same number as its id."}) {
    EXPECT_NE(log.find(std::string(" - LoadServerXml bind.item ") + line + "\n"), std::string::npos) << line;
  }
  mgr().BuildProductAndDepentTask();
  std::vector<int> taskIds;
  for (const ProductTask& t : mgr().tasks) taskIds.push_back(t.id);
  EXPECT_EQ(taskIds, (std::vector<int>{8001, 12, 11, 20}));
}

TEST_F(Planning, UnreadableAnswersAreAskedForOnceMore) {
  struct Case { const char* scenario; };
  const Case cases[] = {
      {R"({"platform": {"runtime": "<html>busy</html>"}})"},
      {R"({"platform": {"runtime": ""}})"},
      {R"({"platform": {"default": {"status": 500}, "runtime": "<zxrp><downloader/></zxrp>"}})"},
  };
  for (const Case& c : cases) {
    qel::test::VendorSim sim(c.scenario);
    ASSERT_TRUE(sim.ok()) << sim.error();
    setenv("QEL_HOSTS", sim.HostsFile().c_str(), 1);
    mgr().productConfig.ServerHost = "http://platform.qel.test:" + std::to_string(sim.Port("platform")) + "/";
    mgr().runtimeConfig = RuntimeConfig();
    mgr().PrepareDown();
    EXPECT_EQ(sim.Requests(2, "platform").size(), 2u) << c.scenario;
    EXPECT_EQ(mgr().runtimeConfig.version, "");
  }
}

TEST_F(Planning, ASilentServerCostsTheBoundedRequestTimeTwice) {
  qel::test::VendorSim sim(R"({"platform": {"default": {"stall_after": 0, "stall_ms": 0}, "runtime": "x"}})");
  ASSERT_TRUE(sim.ok()) << sim.error();
  setenv("QEL_HOSTS", sim.HostsFile().c_str(), 1);
  qel::Settings::Mutable().timings.curlTotalMs = 300;
  mgr().productConfig.ServerHost = "http://platform.qel.test:" + std::to_string(sim.Port("platform")) + "/";
  const auto start = std::chrono::steady_clock::now();
  mgr().PrepareDown();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_GE(took, std::chrono::milliseconds(600));
}

TEST_F(Planning, StaticDescriptionBesideThePackage) {
  qel::test::VendorSim sim(R"({
    "files": {"/a/b/xml/X_Y.xml": {"text": "<zxrp><downloader><runtime><version>7.0.0.0</version></runtime></downloader></zxrp>"},
              "/a/b/pkg.exe": {"size": 10, "seed": 1}},
    "cdn": {"addresses": ["127.0.0.2"]}})");
  ASSERT_TRUE(sim.ok()) << sim.error();
  setenv("QEL_HOSTS", sim.HostsFile().c_str(), 1);
  ProductConfig& p = mgr().productConfig;
  p.AppID = "X";
  p.Channel = "Y";
  p.Downurl_Url_Down = sim.Url("/a/b/pkg.exe");
  EXPECT_EQ(mgr().ServerXmlUrl(), sim.Url("/a/b/xml/X_Y.xml"));
  ASSERT_TRUE(mgr().LoadServerXml());
  EXPECT_EQ(mgr().runtimeConfig.version, "7.0.0.0");
  p.Channel = "";
  EXPECT_NE(mgr().ServerXmlUrl().find("rest/v2/downloader/runtime/?client_sign={"), std::string::npos);
}

TEST_F(Planning, AnInstalledCompanionIsNotPlanned) {
  ProductConfig& p = mgr().productConfig;
  p.Dependent = {Item("10819", "http://a/kpx", "http://a/kpx64")};
  mgr().BuildProductAndDepentTask();
  EXPECT_NE(Find(10819), nullptr);

  const std::string program = box.Path("opt/kpx/kpx");
  CreateFolderTree(box.Path("opt/kpx"));
  Sandbox::WriteFile(program, "#!/bin/sh\n");
  qel::RegKey::Create(qel::RegHive::LocalMachine, "Software\\Tessaravine\\Tessaravine Muse Deck", qel::RegView::View64)
      .SetString("InstallName", program);
  mgr().tasks.clear();
  mgr().BuildProductAndDepentTask();
  EXPECT_EQ(Find(10819), nullptr);
  EXPECT_NE(Sandbox::ReadFile(qel::CSimpleLog::Path()).find(" - already install kpx."), std::string::npos);
}
