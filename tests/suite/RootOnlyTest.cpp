// The tests that need root, run by another user (nobody): each is reported
// as skipped with the reason "needs root: ...", none fails. Run as root, as
// the suite is in CI; another user skips this test itself.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/RequireRoot.h"
#include "tests/support/Sandbox.h"

namespace qel::test {
namespace {

struct RootOnly {
  const char* binary;  // in the build tree
  const char* test;    // the GoogleTest name
};

const RootOnly kRootOnly[] = {
    {"tests/app/startup_test", "StartUp.NormalRunLogsAndExitsZero"},
    {"tests/app/startup_test", "StartUp.ForkRunTakesTheHostValues"},
    {"tests/app/startup_test", "StartUp.BadHostHandleIsIgnored"},
    {"tests/app/startup_test", "StartUp.RebrandedExecutableLoadsItsOwnDescription"},
    {"tests/app/startup_test", "StartUp.BrokenProductDescriptionsEndTheRun"},
    {"tests/app/startup_test", "StartUp.SecondInstanceExitsWhileTheLockIsHeld"},
    {"tests/app/startup_test", "StartUp.ASecondStartLeavesTheRunningInstancesLogAlone"},
    {"tests/app/startup_test", "StartUp.ARunOfAnotherProductAppendsToTheSharedLog"},
    {"tests/install/window_test", "WindowHandlesTest.SecondInstanceActivatesTheRunningWindow"},
    {"tests/install/install_task_test", "InstallTaskTest.KindsRunInOrderOneAtATime"},
    {"tests/install/install_task_test", "Dependents/FailingDependentTest.OptionalIsSettledForcedIsNot/*"},
    {"tests/install/install_task_test", "InstallTaskTest.DotNetInstallerIsAcceptedOnItsThirdFailure"},
    {"tests/install/install_task_test", "InstallTaskTest.BrokenInstallers"},
    {"tests/install/install_task_test", "InstallTaskTest.HangingInstallerStopsWithTheWindow"},
    {"tests/install/install_task_test", "InstallTaskTest.CopyDataTextsReachTheTrackingRecord"},
    {"tests/install/install_command_test", "InstallArgsTest.InstallerReceivesOneArgumentPerValue"},
    {"tests/install/install_command_test", "LaunchTest.LaunchProduct"},
    {"tests/install/install_command_test", "LaunchTest.LaunchKpx"},
    {"tests/flow/flow_test", "Flow.FromProductDescriptionToStartedProductAndLandingPages"},
    {"tests/security/root_files_test", "RunExeTest.NoSecretOnAnyChildsCommandLine"},
};

// Runs the program as the user with its output in `out`; the exit status,
// -1 when it did not exit.
int RunAs(const passwd& user, const std::vector<std::string>& args, const std::string& home, const std::string& out) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
    if (setgroups(0, nullptr) != 0 || setgid(user.pw_gid) != 0 || setuid(user.pw_uid) != 0) _exit(126);
    setenv("HOME", home.c_str(), 1);
    setenv("TMPDIR", home.c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("QEL_SYSROOT");
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RootOnlyTests, SkipWithTheReasonForAnotherUser) {
  QEL_REQUIRE_ROOT("switches to another user");
  const passwd* found = getpwnam("nobody");
  if (!found) GTEST_SKIP() << "no user nobody";
  const passwd user = *found;
  Sandbox box;
  const std::string home = box.Path("nobody");
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(chown(home.c_str(), user.pw_uid, user.pw_gid), 0);
  // The sandbox's own folder must be passable for that user.
  ASSERT_EQ(chmod(box.root().c_str(), 0711), 0);
  const std::string out = box.Path("out.txt");
  for (const RootOnly& t : kRootOnly) {
    SCOPED_TRACE(t.test);
    const int code = RunAs(user, {BuildPath(t.binary), std::string("--gtest_filter=") + t.test}, home, out);
    const std::string text = Sandbox::ReadFile(out);
    EXPECT_EQ(code, 0) << text;
    EXPECT_NE(text.find("[  SKIPPED ]"), std::string::npos) << text;
    EXPECT_NE(text.find("needs root: "), std::string::npos) << text;
    EXPECT_EQ(text.find("[  FAILED  ]"), std::string::npos) << text;
    EXPECT_EQ(text.find("Running 0 tests"), std::string::npos) << text;  // the name still names a test
  }
}

}  // namespace
}  // namespace qel::test
