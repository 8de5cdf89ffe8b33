// The progress page without a display: the progress arithmetic, the timer
// driven by the test, the shared retry counter and the final failure (with
// and without a fork run or the tray exit), the banner, the exit sequence's
// desktop launcher, and SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>

#include "platform/Registry.h"
#include "platform/WindowHandles.h"
#include "sysenv/FileUtil.h"
#include "tests/window/WindowFixture.h"
#include "ui/toolkit/CProgressUI.h"
#include "ui/window/RecordingBrowserUI.h"

namespace qel::test {
namespace {

TEST(ProgressMeter, DownloadShareCreepAndNeverBackwards) {
  ProgressMeter meter;
  struct Step {
    int64_t total, done;  // -1: no new download figures before the ticks
    int n, k;
    bool paused;
    int ticks;
    int displayed, highest;
  };
  // Install time 240: 30 / 240 = 0.125 per tick from 69 on, at most 28.
  const Step steps[] = {
      {0, 0, 1, 0, false, 1, 0, 0},                // no size yet: nothing
      {1000, 500, 1, 1, false, 1, 35, 35},         // half of the download share
      {2000, 1000, 2, 1, false, 1, 17, 35},        // one of two tasks with data: 17.5, truncated
      {1000, 985, 1, 1, false, 8, 68, 68},         // below 69: no creep
      {1000, 1000, 1, 1, false, 8, 71, 71},        // 70 + 8 * 0.125
      {-1, 0, 0, 0, true, 50, 71, 71},             // a message box is open: paused
      {-1, 0, 0, 0, false, 216, 98, 98},           // 28 reached after 224 ticks in all
      {-1, 0, 0, 0, false, 500, 98, 98},           // never past 98
      {1000, 100, 1, 1, false, 1, 7, 98},          // a retry restarts the download: the bar stays
      {1000, 5000, 1, 1, false, 1, 70, 98},        // more than the total: still at most 70 (creep restarts)
  };
  for (const Step& s : steps) {
    if (s.total >= 0) meter.SetDownload(s.total, s.done, s.n, s.k);
    ProgressMeter::Reading r{};
    for (int i = 0; i < s.ticks; ++i) r = meter.Tick(240, s.paused);
    EXPECT_EQ(r.displayed, s.displayed) << s.total << "/" << s.done << " x" << s.ticks;
    EXPECT_EQ(r.highest, s.highest) << s.total << "/" << s.done << " x" << s.ticks;
  }
  EXPECT_EQ(meter.SetDownload(0, 10, 1, 1), -1);
  EXPECT_EQ(meter.SetDownload(10, 10, 0, 0), -1);
  EXPECT_EQ(meter.Download(), 70);
  // An install time of 0 does not divide by zero: the creep is at its end at once.
  ProgressMeter quick;
  quick.SetDownload(1, 1, 1, 1);
  EXPECT_EQ(quick.Tick(0, false).displayed, 98);
}

class ProgressTest : public WindowTest {
 protected:
  // The window on its progress page, with one task of `type` in the plan
  // (no download thread: the test plays the engine's notifications).
  void StartOnProgressPage(int type = kTaskMain, bool mustSucceed = true) {
    Build();
    Start();
    QelMgr& mgr = QelMgr::Get();
    mgr.tasks.clear();
    mgr.tasks.emplace_back();
    mgr.tasks.back().id = 8001;
    mgr.tasks.back().type = type;
    mgr.tasks.back().mustSucceed = mustSucceed;
    mgr.tasks.back().url = "http://cdn.qel.test/v.exe";
    window->ShowProgressPage();
  }
  ProductTask& Task() { return QelMgr::Get().tasks.back(); }
};

TEST_F(ProgressTest, TimerTickShowsTheHighestValueAndPausesDuringAMessageBox) {
  StartOnProgressPage();
  shell.trayHost = true;
  window->HideToTray();
  window->OnTotalProgress(1000, 1000, 1, 1);
  for (int i = 0; i < 8; ++i) window->OnProgressTimer();
  EXPECT_EQ(window->DisplayedPercent(), 71);
  EXPECT_EQ(pm.Find<ui::CProgressUI>("Progress_Install")->GetValue(), 71);
  std::string tip = langs.GetText("Lbl_ProgressTip");
  tip.replace(tip.find("%d"), 2, "71");
  tip.replace(tip.find("%s"), 2, "%");
  EXPECT_EQ(Ctl("Lbl_ProgressTip")->GetText(), tip);
  EXPECT_EQ(shell.trayTip, FormatWindowText(langs.GetText("TrayIconTip2"), {"Vistela", "71", "%"}));
  EXPECT_EQ(TrackRecord::Get().GetValue("downgrogress"), "70");

  // Ticks while a box is open do not move the bar.
  shell.duringBox = [&] {
    for (int i = 0; i < 40; ++i) window->OnProgressTimer();
  };
  window->QelMessageBox("tipmsg_close", wnd::kMbOkCancel);
  EXPECT_EQ(window->DisplayedPercent(), 71);
  shell.duringBox = nullptr;
  window->OnProgressTimer();
  EXPECT_EQ(window->DisplayedPercent(), 71);  // 71.125
  // A retry's restart takes the download share back; the bar stays.
  window->OnTotalProgress(1000, 10, 1, 1);
  window->OnProgressTimer();
  EXPECT_EQ(pm.Find<ui::CProgressUI>("Progress_Install")->GetValue(), 71);
}

struct FailureCase {
  const char* name;
  bool fork;
  bool trayExit;
  bool install;      // the installer failed (else the download)
  bool mustSucceed;  // the task's force-install mark
  // After the ninth failure:
  int pageAfter;
  const char* closeType;
  bool exits;
  bool shown;        // the window came back
  const char* log;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

const FailureCase kFailures[] = {
    {"Download", false, false, false, true, kPageFailed, "", false, true, "QelWnd OnFinished, last retry failed!"},
    {"DownloadFork", true, false, false, true, kPageProgress, "8", true, false,
     "QelWnd OnFinished, last retry failed!"},
    {"DownloadAfterTrayExit", false, true, false, true, kPageProgress, "1", true, false,
     "QelWnd OnFinished, tray exit."},
    {"Install", false, false, true, true, kPageFailed, "", false, true, "QelWnd OnInstall, last retry failed!"},
    {"InstallAfterTrayExit", false, true, true, true, kPageProgress, "1", true, false, "QelWnd OnInstall, retry=[8]."},
    {"InstallOfAnOptionalProduct", false, false, true, false, kPageProgress, "", false, false,
     "QelWnd OnInstall, retry=[8]."},
};

class FinalFailure : public ProgressTest, public ::testing::WithParamInterface<FailureCase> {};

// Eight failures are retried (the counter is shared by every task), the
// ninth is final.
TEST_P(FinalFailure, NinthFailureByMode) {
  const FailureCase& c = GetParam();
  StartOnProgressPage(kTaskDependent, c.mustSucceed);
  QelMgr::Get().forkMode = c.fork;
  shell.trayHost = true;
  window->HideToTray();
  if (c.trayExit) window->OnTrayMenuCommand(kTrayMenuExit);
  ASSERT_EQ(shell.visible, 0);
  ProductTask& task = Task();
  for (int i = 1; i <= 9; ++i) {
    if (c.install) {
      window->OnInstall(task, 1603);
    } else {
      window->OnFinished(task, 7);
    }
    loop.RunFor(5);
    if (i <= 8) {
      EXPECT_EQ(window->RetryCount(), i);
      EXPECT_EQ(TrackRecord::Get().GetValue("retry"), std::to_string(i));
      EXPECT_EQ(window->CurrentPage(), kPageProgress);
      EXPECT_FALSE(shell.quit);
    }
  }
  EXPECT_EQ(task.downloadAttempts, 8);
  EXPECT_EQ(task.installAttempts, c.install ? 8 : 0);
  loop.RunFor(20);
  EXPECT_TRUE(LogHas(c.log)) << c.log;
  EXPECT_EQ(window->RetryCount(), 8);
  EXPECT_EQ(window->CurrentPage(), c.pageAfter);
  EXPECT_EQ(CloseType(), c.closeType);
  EXPECT_EQ(shell.quit, c.exits);
  EXPECT_EQ(shell.visible == 1, c.shown);
  if (c.shown) {
    EXPECT_TRUE(shell.centred);
    EXPECT_FALSE(window->TrayIconPresent());
  }
  if (!c.mustSucceed) {
    EXPECT_EQ(TrackRecord::Get().BoundProducts()[8001].installResult, 1603);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FinalFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The tray menu's exit during the download hides the window; the success
// that follows brings it back with the finished page.
TEST_F(ProgressTest, TrayExitThenSuccessShowsTheFinishedPage) {
  StartOnProgressPage();
  shell.trayHost = true;
  window->HideToTray();
  window->OnTrayMenuCommand(kTrayMenuExit);
  EXPECT_EQ(shell.visible, 0);
  EXPECT_FALSE(window->TrayIconPresent());
  shell.PostMessage(kMsgAllDone, 0, 0);
  loop.RunFor(20);
  EXPECT_EQ(window->CurrentPage(), kPageFinished);
  EXPECT_EQ(shell.visible, 1);
  EXPECT_FALSE(shell.quit);
  EXPECT_EQ(CloseType(), "");
}

TEST_F(ProgressTest, ARefusedTaskFailsForGoodAtOnce) {
  StartOnProgressPage();
  Task().refused = true;
  window->OnFinished(Task(), kRefusedTaskResult);
  loop.RunFor(20);
  EXPECT_EQ(window->RetryCount(), 0);
  EXPECT_EQ(window->CurrentPage(), kPageFailed);
}

// A plan of one package on a closed loopback port, retried once a minute:
// the download thread runs and the progress page stays.
void PlanUnreachablePackage(Sandbox& box) {
  Settings::Mutable().timings.installLoopMs = 60000;
  QelMgr& mgr = QelMgr::Get();
  mgr.tasks.clear();
  mgr.tasks.emplace_back();
  ProductTask& t = mgr.tasks.back();
  t.id = 8001;
  t.type = kTaskMain;
  t.url = "http://127.0.0.1:9/cbs_down/VistelaSetup.exe";
  t.saveFolder = box.Path("tmp/");
}

// The banner: no URL (or only the time parameter planning appends) leaves
// the default picture at once; a banner URL widens the TLS setting for the
// load and puts it back afterwards.
class BannerWithoutPage : public WindowTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BannerWithoutPage, ShowsTheDefaultPicture) {
  Build();
  Start();
  PlanUnreachablePackage(box);
  QelMgr& mgr = QelMgr::Get();
  mgr.bannerUrl = GetParam();
  shell.PostMessage(kMsgStartDownload, 0, 0);
  ASSERT_TRUE(loop.RunUntil([&] { return LogHas("QelWnd Download, banner url=[" + mgr.bannerUrl + "]."); }, 10000));
  loop.RunFor(50);
  ASSERT_EQ(window->CurrentPage(), kPageProgress);
  EXPECT_TRUE(Ctl("Lbl_IEDefault")->IsVisible());
  EXPECT_FALSE(Ctl("AdvertisingIE")->IsVisible());
  EXPECT_EQ(std::count(messages.begin(), messages.end(), kMsgBannerInvoke), 0);
  EXPECT_FALSE(LogHas("add support tls1.1 & tls1.2."));
}

INSTANTIATE_TEST_SUITE_P(Urls, BannerWithoutPage, ::testing::Values("", "?_t=1798124028"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param[0] ? "TimeParameterOnly" : "Empty");
                         });

TEST_F(WindowTest, BannerWidensAndRestoresTheTlsSetting) {
  Build();
  Start();
  RegKey settings = RegKey::Create(RegHive::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
  ASSERT_TRUE(settings.SetDword("SecureProtocols", 0x0A0));
  PlanUnreachablePackage(box);
  QelMgr& mgr = QelMgr::Get();
  mgr.bannerUrl = "https://banner.qel.test/ad.html";
  shell.PostMessage(kMsgStartDownload, 0, 0);
  ASSERT_TRUE(loop.RunUntil([&] { return LogHas("recover tls."); }, 10000));
  loop.RunFor(20);
  EXPECT_TRUE(LogHas("add support tls1.1 & tls1.2."));
  EXPECT_EQ(pm.Find<RecordingBrowserUI>("AdvertisingIE")->CurrentUrl(), "https://banner.qel.test/ad.html");
  EXPECT_EQ(RegKey::Open(RegHive::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings")
                .GetDword("SecureProtocols"),
            0x0A0u);
  ASSERT_EQ(window->CurrentPage(), kPageProgress);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), kMsgBannerInvoke), 1);
  EXPECT_TRUE(Ctl("AdvertisingIE")->IsVisible());
  EXPECT_FALSE(Ctl("Lbl_IEDefault")->IsVisible());
}

struct LauncherCase {
  const char* name;
  int page;
  bool fork;
  bool launcherBefore;
  bool launcherAfter;
};

void PrintTo(const LauncherCase& c, std::ostream* os) { *os << c.name; }

class ExitLauncher : public WindowTest, public ::testing::WithParamInterface<LauncherCase> {};

// The exit sequence: the desktop launcher resumes an interrupted run, so it
// is made on every page but the finished one (outside a fork run) and
// removed there; the tracking record gets the selected language.
TEST_P(ExitLauncher, ByPageAndMode) {
  const LauncherCase& c = GetParam();
  Build();
  Start();
  QelMgr::Get().forkMode = c.fork;
  if (c.launcherBefore) {
    ASSERT_TRUE(CreateOwnDesktopShortcut());
  }
  if (c.page == kPageProgress) window->ShowProgressPage();
  if (c.page == kPageFinished) window->ShowFinishPage();
  if (c.page == kPageFailed) window->ShowFailedPage();
  shell.trayHost = true;
  window->HideToTray();
  shell.PostMessage(kMsgExit, 0, 0);
  loop.RunFor(20);
  EXPECT_TRUE(shell.quit);
  EXPECT_TRUE(window->ExitRequested());
  EXPECT_FALSE(window->TrayIconPresent());
  EXPECT_TRUE(LogHas("QelWnd CloseQEL, page=[" + std::to_string(c.page) + "]."));
  EXPECT_EQ(Sandbox::Exists(OwnDesktopShortcutPath()), c.launcherAfter);
  EXPECT_EQ(TrackRecord::Get().GetValue("selectlang"), langs.GetLangCode(QelMgr::Get().runConfig.SelectLang));
  EXPECT_FALSE(QelMgr::Get().InstallersStopped());  // a running installer is left to finish
}

INSTANTIATE_TEST_SUITE_P(Pages, ExitLauncher,
                         ::testing::Values(LauncherCase{"Start", kPageStart, false, false, true},
                                           LauncherCase{"Progress", kPageProgress, false, false, true},
                                           LauncherCase{"Failed", kPageFailed, false, false, true},
                                           LauncherCase{"Finished", kPageFinished, false, true, false},
                                           LauncherCase{"StartOfAForkRun", kPageStart, true, false, false}),
                         [](const ::testing::TestParamInfo<LauncherCase>& info) { return std::string(info.param.name); });

class ExitSignal : public WindowTest, public ::testing::WithParamInterface<int> {};

TEST_P(ExitSignal, ClosesOnTheUiThreadAndStopsTheInstallers) {
  const int sig = GetParam();
  Build();
  Start();
  window->ShowProgressPage();
  struct sigaction before {};
  sigaction(SIGHUP, nullptr, &before);
  ASSERT_TRUE(window->WatchExitSignals());
  ASSERT_EQ(kill(getpid(), sig), 0);
  ASSERT_TRUE(loop.RunUntil([&] { return shell.quit; }, 10000));
  EXPECT_EQ(CloseType(), "2");
  EXPECT_TRUE(LogHas("QelWnd exit on signal [" + std::to_string(sig) + "]."));
  EXPECT_TRUE(QelMgr::Get().InstallersStopped());
  EXPECT_TRUE(Sandbox::Exists(OwnDesktopShortcutPath()));
  // The earlier handlers come back with the end of the watcher.
  window->JoinThreads();
  struct sigaction now {};
  sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, before.sa_handler);
}

INSTANTIATE_TEST_SUITE_P(Signals, ExitSignal, ::testing::Values(SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "Sigterm" : "Sighup");
                         });

struct ForkEnd {
  const char* name;
  const char* hostClass;  // nullptr: the host window is gone
  bool companionStarted;
};

void PrintTo(const ForkEnd& c, std::ostream* os) { *os << c.name; }

class ForkCompletion : public WindowTest, public ::testing::WithParamInterface<ForkEnd> {};

// A fork run that finished: the companion starts only when the host window
// is gone or is no QEL window; the run ends with close type 0.
TEST_P(ForkCompletion, CompanionAndEnd) {
  const ForkEnd& c = GetParam();
  Build();
  Start();
  QelMgr& mgr = QelMgr::Get();
  mgr.forkMode = true;
  DependentItem companion;
  companion.ProductID = std::to_string(kKpxTaskId);
  companion.ForkInstall = "1";
  mgr.productConfig.Dependent = {companion};
  WindowRegistration host;
  if (c.hostClass) {
    ASSERT_TRUE(host.Register(c.hostClass, "Host", [](const WindowMessage&) -> int64_t { return 1; }));
    mgr.hostHwnd = static_cast<int>(host.Handle());
  } else {
    mgr.hostHwnd = 0x7123;
  }
  window->ShowProgressPage();
  shell.PostMessage(kMsgAllDone, 0, 0);
  ASSERT_TRUE(loop.RunUntil([&] { return shell.quit; }, 10000));
  EXPECT_EQ(LogHas("startup kpx ret=["), c.companionStarted);
  EXPECT_EQ(CloseType(), "0");
  EXPECT_EQ(window->CurrentPage(), kPageProgress);  // a fork run shows no finished page
  EXPECT_EQ(shell.visible, -1);
  host.Unregister();
}

INSTANTIATE_TEST_SUITE_P(Hosts, ForkCompletion,
                         ::testing::Values(ForkEnd{"HostGone", nullptr, true}, ForkEnd{"HostIsQel", "QEL", false},
                                           ForkEnd{"HostIsAnotherWindow", "Other", true}),
                         [](const ::testing::TestParamInfo<ForkEnd>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::test
