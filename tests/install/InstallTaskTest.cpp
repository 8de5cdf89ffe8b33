// Running the downloaded installers: order and exclusiveness, optional and
// forced dependents, the .NET installer's acceptance, broken installers, a
// hanging installer stopped by the window's exit, and the copy-data texts
// an installer sends to the window.
#include <signal.h>
#include <sys/stat.h>

#include <future>

#include "platform/Registry.h"
#include "platform/WindowHandles.h"
#include "sysenv/ClientIdentity.h"
#include "telemetry/AnalyticsEvents.h"
#include "telemetry/TrackRecord.h"
#include "tests/install/InstallFixture.h"
#include "tests/support/RequireRoot.h"

using namespace install_test;
using namespace std::chrono_literals;

namespace {

class InstallTaskTest : public InstallFixture {
 protected:
  std::string Journal() const { return Sandbox::ReadFile(box_.Path("journal")); }
  std::string JournalMember() const { return "\"journal\": \"" + box_.Path("journal") + "\""; }
  bool HasNote(const std::string& note) const {
    for (const std::string& n : TrackRecord::Get().Notes()) {
      if (n == note) return true;
    }
    return false;
  }
  // What the window does before it retries a task: the counters go up and
  // the task is downloaded again.
  void Retry(size_t index) {
    ProductTask& t = Task(index);
    ++t.installAttempts;
    t.installState = kStateNotStarted;
    t.downloadState = kStateDone;
    PlaceInstaller(t);
  }
};

}  // namespace

// .NET, then the dependents, then the main product, whatever the list order,
// one at a time: the slow .NET installer has ended before the next starts.
TEST_F(InstallTaskTest, KindsRunInOrderOneAtATime) {
  QEL_REQUIRE_ROOT("installers are started elevated");
  const size_t main = AddTask(42, kTaskMain, "Gadget", "gadget.bin");
  AddTask(7, kTaskDependent, "Helper", "helper.bin");
  AddTask(kDotNetTaskId, kTaskDotNet, ".NET Framework", "dotnet.bin");
  Task(main).compatibilitySetting = "WIN7RTM";
  Scenario(R"({"dotnet.bin": {"delay_ms": 300},
               "gadget.bin": {"exe": "gadget", "registry": {"brand": "Acme", "name": "Gadget", "pid": 42, "version": "1.0.0.1"}},
               )" + JournalMember() + "}");
  mgr_.BuildInstallPara("en");
  const size_t eventsBefore = AnalyticsEvents::Get().WaitingEvents();

  ASSERT_TRUE(InstallAll());
  EXPECT_EQ(Journal(),
            "start dotnet.bin\nend dotnet.bin 0\nstart helper.bin\nend helper.bin 0\nstart gadget.bin\nend gadget.bin 0\n");
  const auto calls = recorder_.Installed();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].taskId, kDotNetTaskId);
  EXPECT_EQ(calls[1].taskId, 7);
  EXPECT_EQ(calls[2].taskId, 42);
  for (const auto& c : calls) EXPECT_EQ(c.result, 0);
  for (const ProductTask& t : mgr_.tasks) {
    EXPECT_EQ(t.installState, kStateDone) << t.id;
    EXPECT_EQ(t.installerExitCode, 0);
    EXPECT_GT(t.installStart, 0);
    EXPECT_GE(t.installEnd, t.installStart);
  }
  // The product is installed where the command line said, and registered.
  EXPECT_EQ(Task(main).startupExePath, box_.Path("opt/Acme/Gadget/gadget"));
  EXPECT_TRUE(Sandbox::Exists(Task(main).startupExePath));
  EXPECT_TRUE(IsProductInstalled("Acme", 42));
  qel::RegKey layers = qel::RegKey::Open(qel::RegHive::LocalMachine,
                                         "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers");
  ASSERT_TRUE(layers);
  EXPECT_EQ(layers.GetString(Task(main).installerPath), std::optional<std::string>("WIN7RTM"));
  // Download finish, install begin and install finish for each task.
  EXPECT_EQ(AnalyticsEvents::Get().WaitingEvents() - eventsBefore, 9u);

  const std::string log = Log();
  EXPECT_TRUE(Contains(log, "[INFO] ")) << log;
  for (const char* line : {" - QelMgr InstallTask pid: 9876\n", " - RunExe ret=[0].\n", " - QelMgr InstallTask res: 0\n",
                           " - QelMgr InstallTask: 0, 0, 1, 3, 3\n", " - QelMgr InstallTask: 0, 2, 1, 3, 3\n"}) {
    EXPECT_TRUE(Contains(log, line)) << line;
  }
  // Nothing runs twice.
  EXPECT_TRUE(InstallAll());
  EXPECT_EQ(recorder_.Installed().size(), 3u);
}

TEST_F(InstallTaskTest, NothingToInstallOfAKind) {
  AddTask(42, kTaskMain, "Gadget", "gadget.bin");
  Task(0).downloadState = kStateRunning;  // still downloading
  Scenario("{" + JournalMember() + "}");
  EXPECT_TRUE(mgr_.InstallTask(kTaskDotNet));
  EXPECT_TRUE(mgr_.InstallTask(kTaskDependent));
  EXPECT_FALSE(mgr_.InstallTask(kTaskMain));  // skipped, unsettled
  EXPECT_EQ(Journal(), "");
  EXPECT_TRUE(recorder_.Installed().empty());
}

// A failing dependent: an optional one is settled (and the main product
// still installs), a forced one holds the installation up.
class FailingDependentTest : public InstallTaskTest, public testing::WithParamInterface<bool> {};

TEST_P(FailingDependentTest, OptionalIsSettledForcedIsNot) {
  QEL_REQUIRE_ROOT("installers are started elevated");
  const bool forced = GetParam();
  const size_t dep = AddTask(7, kTaskDependent, "Helper", "helper.bin", forced);
  AddTask(42, kTaskMain, "Gadget", "gadget.bin");
  Scenario(R"({"helper.bin": {"exit": 5}, )" + JournalMember() + "}");
  mgr_.BuildInstallPara("en");

  EXPECT_EQ(mgr_.InstallTask(kTaskDependent), !forced);
  EXPECT_EQ(Task(dep).installState, kStateFailed);
  EXPECT_EQ(Task(dep).installerExitCode, 5);
  EXPECT_FALSE(Sandbox::Exists(Task(dep).installerPath));  // a failed package is fetched again
  EXPECT_TRUE(HasNote("{\"install_err_7\":5}"));
  ASSERT_EQ(recorder_.Installed().size(), 1u);
  EXPECT_EQ(recorder_.Installed()[0].result, 5);
  EXPECT_TRUE(Contains(Log(), std::string(" - QelMgr InstallTask: 5, 1, ") + (forced ? "1" : "0") + ", 3, 2\n"));
  // The install thread goes on to the main product only past a settled kind.
  EXPECT_EQ(InstallAll(), !forced);
  EXPECT_EQ(Contains(Journal(), "start gadget.bin"), !forced);
}

INSTANTIATE_TEST_SUITE_P(Dependents, FailingDependentTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Forced" : "Optional"; });

TEST_F(InstallTaskTest, DotNetInstallerIsAcceptedOnItsThirdFailure) {
  QEL_REQUIRE_ROOT("installers are started elevated");
  const size_t net = AddTask(kDotNetTaskId, kTaskDotNet, ".NET Framework", "dotnet.bin");
  Scenario(R"({"dotnet.bin": {"exit": 1603}})");
  mgr_.BuildInstallPara("en");
  EXPECT_FALSE(mgr_.InstallTask(kTaskDotNet));
  Retry(net);
  EXPECT_FALSE(mgr_.InstallTask(kTaskDotNet));
  Retry(net);
  EXPECT_TRUE(mgr_.InstallTask(kTaskDotNet));
  const auto calls = recorder_.Installed();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].result, 1603 & 0xFF);  // exit statuses are 8 bits here
  EXPECT_EQ(calls[1].result, 1603 & 0xFF);
  EXPECT_EQ(calls[2].result, 0);
  EXPECT_EQ(Task(net).installState, kStateDone);
  EXPECT_EQ(Task(net).installerExitCode, 1603 & 0xFF);
  EXPECT_FALSE(Sandbox::Exists(Task(net).installerPath));
  EXPECT_TRUE(Contains(Log(), " - QelMgr InstallTask: 0, 0, 1, 3, 3\n"));
}

// RunExe on installers that cannot run or misbehave.
TEST_F(InstallTaskTest, BrokenInstallers) {
  QEL_REQUIRE_ROOT("installers are started elevated");
  AddTask(42, kTaskMain, "Gadget", "installer");
  const std::string path = Task(0).installerPath;
  struct Case {
    const char* label;
    std::string scenario;
    mode_t mode;
    bool remove;
    int code;
  };
  for (const Case& c : {Case{"missing", "{}", 0755, true, -1}, Case{"saved without execute bits", "{}", 0644, false, 0},
                        Case{"exits non-zero", R"({"*": {"exit": 3}})", 0755, false, 3},
                        Case{"deletes itself", R"({"*": {"delete_self": true}})", 0755, false, 0},
                        Case{"slow", R"({"*": {"delay_ms": 200}})", 0755, false, 0}}) {
    SCOPED_TRACE(c.label);
    Scenario(c.scenario);
    PlaceInstaller(Task(0), c.mode);
    if (c.remove) unlink(path.c_str());
    EXPECT_EQ(mgr_.RunExe(path, "/VERYSILENT /LOG=\"" + box_.Path("installer.log") + "\""), c.code);
    EXPECT_EQ(Sandbox::Exists(path), !c.remove && c.scenario.find("delete_self") == std::string::npos);
  }
  EXPECT_TRUE(Contains(Log(), " - RunExe failed! err=[2]\n"));  // the missing file
  EXPECT_TRUE(Contains(Sandbox::ReadFile(box_.Path("installer.log")), "deleted itself\n"));
  // A folder instead of a file, and a file that is no program.
  EXPECT_EQ(mgr_.RunExe(box_.Path("down"), ""), -1);
  Sandbox::WriteFile(path, "\x01\x02 not a program");
  EXPECT_EQ(mgr_.RunExe(path, ""), -1);
  EXPECT_TRUE(Contains(Log(), " - RunExe failed! err=[11]\n"));
}

// An installer that never ends: the window's exit ends the wait, the
// installer is killed, and nothing further starts.
TEST_F(InstallTaskTest, HangingInstallerStopsWithTheWindow) {
  QEL_REQUIRE_ROOT("installers are started elevated");
  const size_t main = AddTask(42, kTaskMain, "Gadget", "gadget.bin");
  Scenario(R"({"gadget.bin": {"hang": true}, )" + JournalMember() + "}");
  mgr_.BuildInstallPara("en");
  const std::string installerLog = box_.Path("tmp/QEL-Gadget.log");
  auto running = std::async(std::launch::async, [&] { return mgr_.InstallTask(kTaskMain); });
  const std::string text = WaitForFile(installerLog, "hanging");
  ASSERT_TRUE(Contains(text, "hanging")) << text;
  const pid_t pid = std::atoi(text.substr(text.find("pid=") + 4).c_str());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(running.wait_for(200ms), std::future_status::timeout);  // no time limit of its own

  mgr_.StopInstallers();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(running.get());
  EXPECT_NE(kill(pid, 0), 0);  // killed and collected
  EXPECT_TRUE(Contains(Log(), " - RunExe stopped, installer pid=[" + std::to_string(pid) + "] killed.\n"));
  EXPECT_EQ(Task(main).installState, kStateFailed);
  EXPECT_TRUE(Sandbox::Exists(Task(main).installerPath));
  EXPECT_TRUE(recorder_.Installed().empty());

  Task(main).installState = kStateNotStarted;
  EXPECT_FALSE(mgr_.InstallTask(kTaskMain));
  EXPECT_EQ(Journal(), "start gadget.bin\n");
}

// The window hands every copy-data text to the tracking record; the
// installer got the window's handle on its command line.
TEST_F(InstallTaskTest, CopyDataTextsReachTheTrackingRecord) {
  QEL_REQUIRE_ROOT("installers are started elevated");
  qel::WindowRegistration window;
  ASSERT_TRUE(window.Register("QEL", "Gadget", [](const qel::WindowMessage& m) -> int64_t {
    return TrackRecord::Get().AddInstallerEvent(qel::CopyDataText(m)) ? 1 : 0;
  }));
  mgr_.mainWindowHandle = window.Handle();
  AddTask(42, kTaskMain, "Gadget", "gadget.bin");
  Scenario(R"({"gadget.bin": {"copydata": "{\"pid\":\"42\",\"event\":\"begin\",\"time\":\"1700000000\",\"data\":\"ok\"}"}})");
  mgr_.BuildInstallPara("en");
  ASSERT_TRUE(mgr_.InstallTask(kTaskMain));
  EXPECT_TRUE(Contains(Sandbox::ReadFile(box_.Path("tmp/QEL-Gadget.log")), "copydata answered 1\n"));
  ASSERT_EQ(TrackRecord::Get().InstallerEvents(), std::vector<std::string>{"{\"42\":\"begin,1700000000,ok\"}"});

  // Texts that are too long, binary, or lack a marker are dropped.
  const std::string event = R"({"pid":"A","event":"E","time":"T","data":")";
  for (const std::string& bad : {event + std::string(300, 'x') + "\"}", event + "\xff\xfe\"}",
                                 std::string(R"({"pid":"A","time":"T","data":"X"})"), std::string(""),
                                 std::string("\0", 1) + event + "X\"}"}) {
    EXPECT_EQ(qel::SendCopyData(window.Handle(), 0, bad), std::optional<int64_t>(0)) << bad;
  }
  EXPECT_EQ(TrackRecord::Get().InstallerEvents().size(), 1u);
}
