// The real qel on a private X server against the simulated vendor services,
// driven through X input as a user would: install pressed, the progress
// bar rising, the dependent and then the main product installed by the
// test installer, the finished page, run pressed, the product started, the
// landing pages opened by a browser stand-in, the tracking document with
// its close type and the analytics batches. Also the failure path (an
// installer that fails every time ends on the failed page) and a run
// resumed from the run configuration of a killed qel.
#include <gtest/gtest.h>

#include <cairo.h>
#include <cjson/cJSON.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "download/MD5.h"
#include "platform/WindowHandles.h"
#include "platform/base/Paths.h"
#include "tests/support/RequireRoot.h"
#include "tests/support/Sandbox.h"
#include "tests/support/VendorSim.h"
#include "tests/toolkit/XvfbDisplay.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMainPath = "/cbs_down/vistela/VistelaSetup.exe";
constexpr const char* kHelperPath = "/cbs_down/dep/HelperSetup.exe";

std::string Quote(const std::string& s) { return "'" + s + "'"; }
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A JSON member as text, whether the document wrote it as a string or a number.
std::string JsonText(const cJSON* object, const char* name) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(object, name);
  if (cJSON_IsString(m)) return m->valuestring;
  if (cJSON_IsNumber(m)) return std::to_string(static_cast<long long>(m->valuedouble));
  return "";
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// One run of the branded qel on the private display.
class QelRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: qel and its installers run as root";
    ASSERT_TRUE(xvfb.ok());
    installer = BuildPath("tools/test-installer/test-installer");
    md5 = FileMd5(installer);
    ASSERT_FALSE(md5.empty());
    journal = box.Path("tmp/installers.journal");
    opened = box.Path("tmp/browser.opened");
    bin = box.Path("bin");
    MakeFolders(bin);
    Sandbox::WriteFile(bin + "/firefox", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened + "'\n");
    chmod((bin + "/firefox").c_str(), 0755);
    oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  }

  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (!oldPath.empty()) setenv("PATH", oldPath.c_str(), 1);
    unsetenv("QEL_SETTINGS");
    unsetenv("QEL_HOSTS");
    unsetenv("QEL_TEST_INSTALLER_SCENARIO");
  }

  // The simulator with the two packages (`cdn` extra CDN keys, e.g. a
  // rate), the branded qel and its settings; `installers` is the test
  // installer's scenario.
  void Prepare(const std::string& cdnExtra, const std::string& installers, const std::string& filesExtra = "",
               const std::string& runtimeOverride = "", const std::string& timingsExtra = "") {
    const std::string runtime = !runtimeOverride.empty() ? runtimeOverride :
        "<zxrp><downloader><runtime><name>Vistela</name><version>5.2.0.1</version>"
        "<download_url>http://cdn.qel.test:{cdn.http}" + std::string(kMainPath) + "</download_url>"
        "<download_url_x64>http://cdn.qel.test:{cdn.http}" + kMainPath + "</download_url_x64>"
        "<md5>" + md5 + "</md5><md5_64>" + md5 + "</md5_64></runtime><bind><item><ProductID>11</ProductID>"
        "<ProductName>Helper</ProductName><ProductExe>helper</ProductExe>"
        "<Url_Down>http://cdn.qel.test:{cdn.http}" + kHelperPath + "</Url_Down>"
        "<Url_Downx64>http://cdn.qel.test:{cdn.http}" + kHelperPath + "</Url_Downx64>"
        "<md5>" + md5 + "</md5><md5_64>" + md5 + "</md5_64></item></bind></downloader></zxrp>";
    cJSON* scenario = cJSON_CreateObject();
    cJSON* files = cJSON_AddObjectToObject(scenario, "files");
    for (const char* path : {kMainPath, kHelperPath}) {
      cJSON_AddStringToObject(cJSON_AddObjectToObject(files, path), "path", installer.c_str());
    }
    if (!filesExtra.empty()) {
      cJSON* more = cJSON_Parse(("{" + filesExtra + "}").c_str());
      ASSERT_NE(more, nullptr) << filesExtra;
      while (cJSON* item = more->child) cJSON_AddItemToObject(files, item->string, cJSON_DetachItemViaPointer(more, item));
      cJSON_Delete(more);
    }
    cJSON* cdn = cJSON_Parse(("{" + cdnExtra + "}").c_str());
    ASSERT_NE(cdn, nullptr) << cdnExtra;
    cJSON* addresses = cJSON_AddArrayToObject(cdn, "addresses");
    for (const char* a : {"127.0.0.2", "127.0.0.3"}) cJSON_AddItemToArray(addresses, cJSON_CreateString(a));
    cJSON_AddItemToObject(scenario, "cdn", cdn);
    cJSON_AddStringToObject(cJSON_AddObjectToObject(scenario, "platform"), "runtime", runtime.c_str());
    cJSON_AddStringToObject(cJSON_AddObjectToObject(scenario, "prodweb"), "track_id", "trk-e2e");
    cJSON_AddObjectToObject(scenario, "analytics");
    char* text = cJSON_PrintUnformatted(scenario);
    sim = std::make_unique<VendorSim>(text);
    cJSON_free(text);
    cJSON_Delete(scenario);
    ASSERT_TRUE(sim->ok()) << sim->error();

    const std::string scenarioFile = box.Path("tmp/installers.json");
    Sandbox::WriteFile(scenarioFile, "{" + installers + (installers.empty() ? "" : ", ") + "\"journal\": \"" +
                                         journal + "\"}");
    setenv("QEL_TEST_INSTALLER_SCENARIO", scenarioFile.c_str(), 1);
    setenv("QEL_HOSTS", sim->HostsFile().c_str(), 1);

    const std::string settings = box.Path("settings.json");
    Sandbox::WriteFile(
        settings, "{\"ca_bundle\": \"" + sim->CaFile() + "\", \"product_web_host\": \"https://www.qel.test:" +
                      std::to_string(sim->TlsPort("prodweb")) + "\", \"license_url\": \"http://127.0.0.1:9/license\"," +
                      "\"analytics_urls\": [\"https://sa.qel.test:" + std::to_string(sim->TlsPort("analytics")) +
                      "/sa?project=qel\"], \"timings\": {\"attempt_pause_ms\": 50, \"landing_page_pause_ms\": 10," +
                      " \"install_loop_ms\": 200, \"progress_timer_ms\": 250" + timingsExtra + "}}");
    setenv("QEL_SETTINGS", settings.c_str(), 1);

    const std::string product = box.Path("product.xml");
    Sandbox::WriteFile(
        product,
        "<?xml version=\"1.0\"?><Product><ProductBrand>Tessaravine</ProductBrand><ProductName>Vistela</ProductName>"
        "<ProductExe>Vistela</ProductExe><ProductID>8001</ProductID><Channel>qel_official</Channel>"
        "<ServerHost>http://platform.qel.test:" + std::to_string(sim->Port("platform")) + "/</ServerHost>"
        "<InstallTime>240</InstallTime>"
        "<Installurl><OnlyUseLocalUrl>0</OnlyUseLocalUrl><Url_Install>http://127.0.0.1:9/thanks</Url_Install>"
        "</Installurl><Downurl><OnlyUseLocalUrl>0</OnlyUseLocalUrl>"
        "<Url_Down>http://127.0.0.1:9/cbs_down/local.exe</Url_Down></Downurl></Product>");
    exe = box.Path("VistelaSetup");
    std::string out;
    ASSERT_EQ(RunShell(Quote(BuildPath("tools/qel-brand/qel-brand")) + " " + Quote(BuildPath("app/qel")) +
                           " --product " + Quote(product) + " -o " + Quote(exe) + " 2>&1",
                       &out),
              0)
        << out;
  }

  void Start() {
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!freopen("/dev/null", "w", stdout)) _exit(126);
      execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_TRUE(WaitFor([&] { return Contains(Log(), " - MessageLoop\n") && FindWindow("QEL", "Vistela") != 0; }, 20s))
        << Log();
    ASSERT_TRUE(WaitFor([&] { return Window().width > 0; }, 10s)) << "the window is not mapped";
  }

  // The exit status of qel, or -1 when it did not end within `bound`.
  int WaitExit(std::chrono::seconds bound) {
    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, bound);
    if (!ended) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string Log() const {
    std::string out;
    RunShell("cat " + box.Path("tmp/Tessaravine/QEL/") + "zxQEL.log* 2>/dev/null", &out);
    return out;
  }
  bool LogHas(const std::string& text) const { return Contains(Log(), text); }
  // All installed and the finished page up (its analytics event is logged
  // once the page was applied).
  bool FinishedPageShown() const {
    const std::string log = Log();
    return Contains(log, " - QelWnd Install success.") && Contains(log, "event=[downloader_finish_pop]");
  }

  // The window titled with the product name, while it is mapped.
  Geometry Window() const {
    std::string out;
    Geometry g;
    if (RunShell("xwininfo -name Vistela 2>/dev/null", &out) != 0 || !Contains(out, "IsViewable")) return g;
    auto value = [&](const char* key) {
      const size_t at = out.find(key);
      return at == std::string::npos ? 0 : atoi(out.c_str() + at + strlen(key));
    };
    g = Geometry{value("Absolute upper-left X:"), value("Absolute upper-left Y:"), value("Width:"), value("Height:")};
    return g;
  }

  // A left click at (x, y) of the window through the X server's input.
  void Click(int x, int y) {
    const Geometry g = Window();
    ASSERT_GT(g.width, 0) << "window not visible";
    ASSERT_EQ(RunShell("xdotool mousemove --sync " + std::to_string(g.x + x) + " " + std::to_string(g.y + y) +
                       " click 1"),
              0);
    // The pointer leaves the window, so no hover state or tooltip enters
    // a later picture.
    RunShell("xdotool mousemove 0 0");
  }

  // The window's picture in the build folder as `name`.png.
  std::string Shot(const std::string& name) {
    const Geometry g = Window();
    const std::string out = BuildPath("tests/flow/" + name + ".png");
    EXPECT_EQ(RunShell("import -display " + xvfb.display() + " -window root -crop " + std::to_string(g.width) + "x" +
                       std::to_string(g.height) + "+" + std::to_string(g.x) + "+" + std::to_string(g.y) +
                       " +repage " + Quote(out)),
              0);
    return out;
  }

  // Filled width of the progress bar (24,384 592 x 8) in a picture: the
  // columns whose colour differs from the bar's empty end; -1 when the
  // picture shows no progress bar (another page, or not yet repainted).
  static int BarFill(const std::string& png) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    int filled = -1;
    auto near = [](uint32_t px, uint32_t want) {
      for (int shift = 0; shift < 24; shift += 8) {
        if (std::abs(static_cast<int>((px >> shift) & 0xFF) - static_cast<int>((want >> shift) & 0xFF)) > 8) return false;
      }
      return true;
    };
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS && cairo_image_surface_get_height(s) > 388) {
      cairo_surface_flush(s);
      const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) +
                                                          388 * cairo_image_surface_get_stride(s));
      const auto* above = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) +
                                                            378 * cairo_image_surface_get_stride(s));
      const uint32_t empty = row[613];
      // The bar's empty end is light grey on a white page.
      if (!near(empty, 0xE8ECF0) || !near(above[613], 0xFFFFFF)) {
        cairo_surface_destroy(s);
        return -1;
      }
      filled = 0;
      for (int x = 24; x < 612; ++x) {
        for (int shift = 0; shift < 24; shift += 8) {
          if (std::abs(static_cast<int>((row[x] >> shift) & 0xFF) - static_cast<int>((empty >> shift) & 0xFF)) > 48) {
            ++filled;
            break;
          }
        }
      }
    }
    cairo_surface_destroy(s);
    return filled;
  }

  // The tracking documents the platform received.
  std::vector<cJSON*> TrackDocuments() const {
    std::vector<cJSON*> out;
    for (const auto& r : sim->Requests(0, "platform")) {
      if (r.path.rfind("/rest/v2/downloader/track", 0) != 0) continue;
      if (cJSON* doc = cJSON_ParseWithLength(r.body.data(), r.body.size())) out.push_back(doc);
    }
    return out;
  }
  std::string LastCloseType() const {
    std::string type;
    for (cJSON* doc : TrackDocuments()) {
      type = JsonText(doc, "closetype");
      cJSON_Delete(doc);
    }
    return type;
  }

  // Body bytes the CDN sent for `path`.
  uint64_t Served(const std::string& path, uint64_t fromArrival = 0) const {
    uint64_t sum = 0;
    for (const auto& r : sim->Requests(0, "cdn")) {
      if (r.path == path && r.arrival > fromArrival) sum += r.bytes_sent;
    }
    return sum;
  }

  ui::test::XvfbDisplay xvfb;
  Sandbox box;
  std::unique_ptr<VendorSim> sim;
  std::string installer, md5, journal, opened, bin, oldPath, exe;
  pid_t pid = -1;
};

// Buttons of the skin (window coordinates of their centres).
constexpr int kInstallX = 320, kInstallY = 340;
constexpr int kRunX = 320, kRunY = 348;
constexpr int kFailedCloseX = 490, kFailedCloseY = 415;

TEST_F(QelRun, InstallRunAndReport) {
  Prepare("\"default\": {\"rate\": 150000}", "\"VistelaSetup.exe\": {\"exe\": \"Vistela\", \"registry\": "
          "{\"brand\": \"Tessaravine\", \"name\": \"Vistela\", \"pid\": 8001, \"version\": \"5.2.0.1\"}}, "
          "\"HelperSetup.exe\": {\"exe\": \"helper\", \"delete_self\": true}");
  Start();
  Shot("e2e_start");
  Click(kInstallX, kInstallY);
  ASSERT_TRUE(WaitFor([&] { return LogHas(" - QelWnd Download, create install thread."); }, 15s)) << Log();
  // The bar rises while the packages arrive and never goes back.
  std::vector<int> fills;
  for (int i = 0; i < 16 && !LogHas(" - QelWnd Install success."); ++i) {
    const int fill = BarFill(Shot("e2e_progress_" + std::to_string(i)));
    if (fill >= 0) fills.push_back(fill);
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_GE(fills.size(), 2u);
  EXPECT_TRUE(std::is_sorted(fills.begin(), fills.end()));
  EXPECT_GT(fills.back(), fills.front());

  ASSERT_TRUE(WaitFor([&] { return FinishedPageShown(); }, 40s)) << Log();
  std::this_thread::sleep_for(500ms);
  Shot("e2e_finished");
  Click(kRunX, kRunY);
  EXPECT_EQ(WaitExit(30s), 0) << Log();

  // Dependent before the main product; both packages whole and checked.
  const std::string order = Sandbox::ReadFile(journal);
  EXPECT_LT(order.find("end HelperSetup.exe 0"), order.find("start VistelaSetup.exe")) << order;
  const std::string log = Log();
  EXPECT_TRUE(Contains(log, " - OnClick install.")) << log;
  EXPECT_TRUE(Contains(log, " - OnClick run.")) << log;
  EXPECT_TRUE(Contains(log, " - QelWnd CloseQEL, page=[3].")) << log;
  EXPECT_FALSE(Contains(log, " - QelWnd OnFinished, retry=[")) << log;
  EXPECT_FALSE(Contains(log, " - QelWnd OnInstall, retry=[")) << log;
  std::string started;
  RunShell("find " + Quote(box.Path("")) + " -name Vistela.started 2>/dev/null", &started);
  EXPECT_FALSE(started.empty());
  EXPECT_TRUE(Contains(Sandbox::ReadFile(opened), "http://127.0.0.1:9/thanks?client_sign={")) << Sandbox::ReadFile(opened);
  struct stat st {};
  ASSERT_EQ(stat(installer.c_str(), &st), 0);
  EXPECT_GE(Served(kMainPath), static_cast<uint64_t>(st.st_size));

  std::vector<cJSON*> docs = TrackDocuments();
  ASSERT_FALSE(docs.empty());
  EXPECT_EQ(JsonText(docs.back(), "closetype"), "0");
  EXPECT_EQ(JsonText(docs.back(), "downpackagemd5"), md5);
  EXPECT_EQ(JsonText(docs.back(), "installstatus"), "3");
  // The window reported the embedded WebKit's version ("2.50.6").
  EXPECT_TRUE(std::regex_match(JsonText(docs.back(), "iever"), std::regex(R"(\d+\.\d+\.\d+)")))
      << JsonText(docs.back(), "iever");
  for (cJSON* d : docs) cJSON_Delete(d);
  bool download = false, finishPop = false;
  for (const auto& batch : sim->Requests(0, "analytics.batch")) {
    download |= Contains(batch.body, "downloader_download");
    finishPop |= Contains(batch.body, "downloader_finish_pop");
  }
  EXPECT_TRUE(download);
  EXPECT_TRUE(finishPop);
  // The run configuration is gone with the success.
  EXPECT_FALSE(Sandbox::Exists(box.Path("var/lib/Tessaravine/QEL_DOWNTASK_8001.xml")));
}

TEST_F(QelRun, InstallerFailingNineTimesEndsOnTheFailedPage) {
  Prepare("\"default\": {}", "\"VistelaSetup.exe\": {\"exit\": 1603}, \"HelperSetup.exe\": {\"exe\": \"helper\"}");
  Start();
  Click(kInstallX, kInstallY);
  ASSERT_TRUE(WaitFor([&] { return LogHas(" - QelWnd OnInstall, last retry failed!"); }, 50s)) << Log();
  std::this_thread::sleep_for(700ms);
  Shot("e2e_failed");
  Click(kFailedCloseX, kFailedCloseY);
  EXPECT_EQ(WaitExit(30s), 0) << Log();
  const std::string log = Log();
  EXPECT_TRUE(Contains(log, " - QelWnd OnInstall, retry=[8].")) << log;
  EXPECT_FALSE(Contains(log, " - QelWnd OnInstall, retry=[9].")) << log;
  EXPECT_TRUE(Contains(log, " - on close")) << log;
  EXPECT_EQ(LastCloseType(), "9");
  // Nine runs of the main product's installer.
  const std::string order = Sandbox::ReadFile(journal);
  const size_t runs = Count(order, "end VistelaSetup.exe 1603");
  EXPECT_EQ(runs, 9u) << order;
}

TEST_F(QelRun, KilledRunResumesWithoutFetchingAgain) {
  Prepare("\"default\": {\"rate\": 150000}", "\"VistelaSetup.exe\": {\"exe\": \"Vistela\"}, "
          "\"HelperSetup.exe\": {\"exe\": \"helper\"}");
  Start();
  Click(kInstallX, kInstallY);
  const std::string runConfig = box.Path("var/lib/Tessaravine/QEL_DOWNTASK_8001.xml");
  ASSERT_TRUE(WaitFor([&] { return Contains(Sandbox::ReadFile(runConfig), "<Status>1</Status>"); }, 15s))
      << Sandbox::ReadFile(runConfig) << Log();
  // Part of the main package is on disk when qel is killed: at most
  // 1.2 MB a second arrive (8 connections of 150 kB/s), the package has 6 MB.
  ASSERT_TRUE(WaitFor([&] { return LogHas(" - check file resume."); }, 15s)) << Log();
  std::this_thread::sleep_for(3s);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
  uint64_t lastArrival = 0;
  for (const auto& r : sim->Requests(0, "cdn")) lastArrival = std::max(lastArrival, r.arrival);
  const uint64_t before = Served(kMainPath);
  ASSERT_LT(before, 2 * 6000000ull);

  // The second start goes to the progress page by itself and finishes.
  Start();
  ASSERT_TRUE(WaitFor([&] { return FinishedPageShown(); }, 40s)) << Log();
  std::this_thread::sleep_for(500ms);
  Shot("e2e_resumed_finished");
  // Both runs' logs: one click, two downloads.
  const std::string log = Log();
  EXPECT_EQ(Count(log, " - OnClick install."), 1u) << log;
  EXPECT_EQ(Count(log, " - QelWnd Download\n"), 2u) << log;
  struct stat st {};
  ASSERT_EQ(stat(installer.c_str(), &st), 0);
  // The second run fetched less than the whole main package.
  EXPECT_LT(Served(kMainPath, lastArrival), static_cast<uint64_t>(st.st_size));
  EXPECT_GT(Served(kMainPath, lastArrival), 0u);
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(30s), 0) << Log();
  EXPECT_TRUE(LogHas(" - QelWnd exit on signal [15]."));
}

// The CDN serves other bytes than the runtime description's digest names:
// every download fails its check, eight are retried, the ninth is final.
TEST_F(QelRun, PackagesWhoseDigestNeverMatchesEndOnTheFailedPage) {
  struct stat st {};
  ASSERT_EQ(stat(BuildPath("tools/test-installer/test-installer").c_str(), &st), 0);
  Prepare("\"default\": {\"serve_file\": \"/other.bin\"}", "",
          "\"/other.bin\": {\"size\": " + std::to_string(st.st_size) + ", \"seed\": 7}");
  Start();
  Click(kInstallX, kInstallY);
  ASSERT_TRUE(WaitFor([&] { return LogHas(" - QelWnd OnFinished, last retry failed!"); }, 50s)) << Log();
  std::this_thread::sleep_for(700ms);
  Shot("e2e_digest_failed");
  Click(kFailedCloseX, kFailedCloseY);
  EXPECT_EQ(WaitExit(30s), 0) << Log();
  const std::string log = Log();
  EXPECT_EQ(Count(log, " - QelWnd OnFinished, retry=["), 8u) << log;
  EXPECT_TRUE(Contains(log, " - QelWnd OnFinished, retry=[8].")) << log;
  EXPECT_EQ(LastCloseType(), "9");
  EXPECT_EQ(Sandbox::ReadFile(journal), "");  // nothing unchecked ever ran
}

// A runtime description without packages: the product's own package
// (plain http, no digest) is refused, so the failure is final at once.
TEST_F(QelRun, RuntimeWithoutPackagesEndsOnTheFailedPage) {
  Prepare("\"default\": {}", "", "",
          "<zxrp><downloader><runtime><name>Vistela</name><version>5.2.0.1</version></runtime></downloader></zxrp>");
  Start();
  Click(kInstallX, kInstallY);
  ASSERT_TRUE(WaitFor([&] { return LogHas(" - QelWnd OnFinished, last retry failed!"); }, 30s)) << Log();
  std::this_thread::sleep_for(500ms);
  Click(kFailedCloseX, kFailedCloseY);
  EXPECT_EQ(WaitExit(30s), 0) << Log();
  EXPECT_FALSE(LogHas(" - QelWnd OnFinished, retry=[")) << Log();
  EXPECT_EQ(LastCloseType(), "9");
  EXPECT_EQ(Served(kMainPath), 0u);
}

// The CDN breaks every answer off after 300 kB: the connections take their
// segments up again where they broke, and the run still finishes.
TEST_F(QelRun, AnswersBrokenOffMidwayStillFinish) {
  Prepare("\"default\": {\"cut_after\": 300000}", "\"VistelaSetup.exe\": {\"exe\": \"Vistela\"}, "
          "\"HelperSetup.exe\": {\"exe\": \"helper\"}");
  Start();
  Click(kInstallX, kInstallY);
  ASSERT_TRUE(WaitFor([&] { return FinishedPageShown(); }, 45s)) << Log();
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(20s), 0) << Log();
  int cut = 0;
  for (const auto& r : sim->Requests(0, "cdn")) cut += r.cut ? 1 : 0;
  EXPECT_GT(cut, 0);
  EXPECT_TRUE(LogHas(" - QelWnd CloseQEL, page=[3]."));
}

// The simulator goes away in the middle of the download (for good: every
// later connection is refused): the retries run out and the failed page
// follows; nothing hangs.
TEST_F(QelRun, SimulatorStoppingMidDownloadEndsOnTheFailedPage) {
  Prepare("\"default\": {\"rate\": 150000}", "", "", "",
          ", \"download_attempts\": 2, \"connection_attempts\": 2, \"connection_retry_pause_ms\": 10");
  Start();
  Click(kInstallX, kInstallY);
  ASSERT_TRUE(WaitFor([&] { return LogHas(" - check file resume."); }, 15s)) << Log();
  std::this_thread::sleep_for(1s);
  sim.reset();
  ASSERT_TRUE(WaitFor([&] { return LogHas(" - QelWnd OnFinished, last retry failed!"); }, 45s)) << Log();
  std::this_thread::sleep_for(500ms);
  Shot("e2e_simulator_gone");
  Click(kFailedCloseX, kFailedCloseY);
  EXPECT_EQ(WaitExit(30s), 0) << Log();
  EXPECT_TRUE(LogHas(" - QelWnd OnFinished, retry=[8].")) << Log();
  EXPECT_TRUE(LogHas(" - on close"));
  EXPECT_EQ(Sandbox::ReadFile(journal), "");
}

// An installer that never ends: the window stays responsive, and SIGTERM
// closes it (close type 2) with the installer stopped and the run
// configuration kept for the next start.
TEST_F(QelRun, HangingInstallerAndSigterm) {
  Prepare("\"default\": {}", "\"VistelaSetup.exe\": {\"hang\": true}, \"HelperSetup.exe\": {\"exe\": \"helper\"}");
  Start();
  Click(kInstallX, kInstallY);
  ASSERT_TRUE(WaitFor([&] { return Contains(Sandbox::ReadFile(journal), "start VistelaSetup.exe"); }, 30s)) << Log();
  // The window still answers: a second start brings it forward.
  std::string out;
  EXPECT_EQ(RunShell(Quote(exe) + " >/dev/null 2>&1"), 255);
  EXPECT_TRUE(WaitFor([&] { return LogHas("QelWnd brought forward by a second start."); }, 10s)) << Log();
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(20s), 0) << Log();
  const std::string log = Log();
  EXPECT_TRUE(Contains(log, " - QelWnd exit on signal [15].")) << log;
  EXPECT_TRUE(Contains(log, "killed.")) << log;
  EXPECT_EQ(LastCloseType(), "2");
  EXPECT_TRUE(Contains(Sandbox::ReadFile(box.Path("var/lib/Tessaravine/QEL_DOWNTASK_8001.xml")), "<Status>1</Status>"));
}

// 10,000 copy-data texts from four senders, some of 1 MiB, while the user
// opens the extension area and installs: the window keeps answering, the
// texts are kept bounded in the tracking record and the run completes.
TEST_F(QelRun, CopyDataFloodKeepsTheWindowResponsive) {
  Prepare("\"default\": {}", "\"VistelaSetup.exe\": {\"exe\": \"Vistela\"}, \"HelperSetup.exe\": {\"exe\": \"helper\"}");
  Start();
  const WindowHandle handle = FindWindow("QEL", "Vistela");
  ASSERT_NE(handle, 0);
  std::atomic<int> answered{0}, refused{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < 2500; ++i) {
        const std::string text = i % 500 == 7 ? std::string(1 << 20, 'x')
                                              : R"({"name":"flood","event":"step)" + std::to_string(s) + R"(","time":")" +
                                                    std::to_string(i) + R"(","data":"n"})";
        if (SendCopyData(handle, 0, text)) ++answered; else ++refused;
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  Click(575, 418);  // Btn_Modify: the extension area opens meanwhile
  EXPECT_TRUE(WaitFor([&] { return Window().height == 536; }, 10s)) << Window().height;
  for (std::thread& t : senders) t.join();
  EXPECT_GE(answered.load(), 9900);
  EXPECT_EQ(refused.load() >= 20, true);  // the 1 MiB texts
  Click(575, 418);
  ASSERT_TRUE(WaitFor([&] { return Window().height == 440; }, 10s));
  Click(kInstallX, kInstallY);
  ASSERT_TRUE(WaitFor([&] { return FinishedPageShown(); }, 40s)) << Log();
  std::this_thread::sleep_for(300ms);
  Click(kRunX, kRunY);
  EXPECT_EQ(WaitExit(30s), 0) << Log();
  std::vector<cJSON*> docs = TrackDocuments();
  ASSERT_FALSE(docs.empty());
  const std::string remarks = JsonText(docs.back(), "remark2");
  EXPECT_TRUE(Contains(remarks, "flood")) << remarks.substr(0, 200);
  EXPECT_LT(remarks.size(), 100u * 300u);
  for (cJSON* d : docs) cJSON_Delete(d);
}

}  // namespace
}  // namespace qel::test
