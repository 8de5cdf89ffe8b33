// The start-up sequence of the real executable, run as a child process in a
// sandbox root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "app/StartUp.h"
#include "sysenv/FileUtil.h"
#include "tests/support/Sandbox.h"
#include "tests/support/RequireRoot.h"

using qel::test::BuildPath;
using qel::test::RunShell;
using qel::test::Sandbox;
using qel::test::SourcePath;

namespace {

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Runs the executable with arguments; returns its exit status and standard
// error.
int RunQel(const std::string& exe, const std::string& args, std::string* err = nullptr) {
  std::string out;
  int code = RunShell(Quote(exe) + " " + args + " 2>&1 1>/dev/null", &out);
  if (err) *err = out;
  return code;
}

// The log of a finished run: at exit it was renamed to its backup name.
std::string FinishedLog(const Sandbox& box, const std::string& name) {
  std::string out;
  RunShell("cat " + box.Path("tmp/Tessaravine/QEL/") + name + ".* 2>/dev/null", &out);
  return out;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A copy of qel whose product description is replaced: re-branding without
// recompiling.
std::string Rebrand(const Sandbox& box, const std::string& productXml, bool withProduct = true) {
  const std::string exe = box.Path("qel-rebranded");
  const std::string qelres = BuildPath("tools/qelres");
  const std::string xml = box.Path("product.xml");
  Sandbox::WriteFile(xml, productXml);
  std::string entries = "XML:131=" + SourcePath("resources/lang.xml") + " VERSION:1=" + SourcePath("resources/version.txt");
  if (withProduct) entries += " XML:106=" + xml;
  EXPECT_EQ(RunShell("cp " + Quote(BuildPath("app/qel")) + " " + Quote(exe) + " && " + Quote(qelres) + " pack " +
                     Quote(box.Path("new.qelres")) + " " + entries + " && objcopy --update-section .qelres=" +
                     Quote(box.Path("new.qelres")) + " " + Quote(exe)),
            0);
  return exe;
}

const char* kMinimalProduct =
    "<?xml version=\"1.0\"?><Product><ProductBrand>Acme</ProductBrand><ProductName>Gadget</ProductName>"
    "<ProductID>42</ProductID></Product>";

}  // namespace

TEST(StartUp, CommandLineMap) {
  auto args = ParseCommandLineMap({"OnlyForkInstallDependent=1", "HostLang=a=b", "Flag", "HostLang=second", "=v"});
  EXPECT_EQ(args["HostLang"], "second");
  EXPECT_EQ(args["Flag"], "");
  EXPECT_EQ(args[""], "v");
  struct Case { const char* token; bool fork; };
  for (const Case& c : {Case{"OnlyForkInstallDependent=1", true}, Case{"OnlyForkInstallDependent=0", false},
                        Case{"OnlyForkInstallDependent=true", false}, Case{"OnlyForkInstallDependent= 1", false},
                        Case{"OnlyForkInstallDependent=01", false}, Case{"onlyforkinstalldependent=1", false}}) {
    EXPECT_EQ(IsForkMode(ParseCommandLineMap({c.token})), c.fork) << c.token;
  }
}

TEST(StartUp, NormalRunLogsAndExitsZero) {
  QEL_REQUIRE_ROOT("qel refuses to start without root");
  Sandbox box;
  EXPECT_EQ(RunQel(BuildPath("app/qel"), "HostLang=Deutsch HostHwnd=77"), 0);
  const std::string log = FinishedLog(box, "zxQEL.log");
  EXPECT_TRUE(Contains(log, "] [INFO] ")) << log;
  EXPECT_TRUE(Contains(log, " - start, fork=[0].")) << log;
  EXPECT_TRUE(Contains(log, " - LoadLocalXml\n"));
  EXPECT_TRUE(Contains(log, " - config folder=[" + box.Path("var/lib/Tessaravine/") + "]."));
  EXPECT_TRUE(Contains(log, " - exit!"));
  // Host values count only in fork mode.
  EXPECT_FALSE(Contains(log, "set select lang"));
  EXPECT_FALSE(Contains(log, "set host hwnd"));
  EXPECT_EQ(FinishedLog(box, "zxForkQEL.log"), "");
}

TEST(StartUp, ForkRunTakesTheHostValues) {
  QEL_REQUIRE_ROOT("qel refuses to start without root");
  Sandbox box;
  EXPECT_EQ(RunQel(BuildPath("app/qel"),
                   "OnlyForkInstallDependent=1 HostLang=English HostLang=Deutsch HostVersion=1.2 HostHwnd=1234"),
            0);
  const std::string log = FinishedLog(box, "zxForkQEL.log");
  EXPECT_TRUE(Contains(log, " - start, fork=[1]."));
  EXPECT_TRUE(Contains(log, " - set select lang=[Deutsch]."));
  EXPECT_TRUE(Contains(log, " - set host hwnd=[4d2]."));
  EXPECT_EQ(FinishedLog(box, "zxQEL.log"), "");
}

TEST(StartUp, BadHostHandleIsIgnored) {
  QEL_REQUIRE_ROOT("qel refuses to start without root");
  Sandbox box;
  EXPECT_EQ(RunQel(BuildPath("app/qel"), "OnlyForkInstallDependent=1 HostHwnd=12x HostHwnd=99999999999"), 0);
  EXPECT_FALSE(Contains(FinishedLog(box, "zxForkQEL.log"), "set host hwnd"));
  EXPECT_EQ(RunQel(BuildPath("app/qel"), "OnlyForkInstallDependent=1 HostHwnd="), 0);
}

TEST(StartUp, NonRootExitsWithTheAdministratorMessage) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  Sandbox box;
  // The unprivileged child gets folders of its own.
  const std::string tmp = box.Path("nobody-tmp");
  mkdir(tmp.c_str(), 0700);
  ASSERT_EQ(chown(tmp.c_str(), 65534, 65534), 0);
  chmod(box.root().c_str(), 0755);
  std::string err;
  const std::string exe = BuildPath("app/qel");
  int code = RunShell("TMPDIR=" + Quote(tmp) + " XDG_RUNTIME_DIR=" + Quote(tmp) +
                      " setpriv --reuid=65534 --regid=65534 --clear-groups " + Quote(exe) + " 2>&1 >/dev/null",
                      &err);
  EXPECT_EQ(code, 255);
  EXPECT_TRUE(Contains(err, "Error: You must be logged in as administrator when installing this program.")) << err;
  std::string log;
  RunShell("cat " + Quote(tmp) + "/Tessaravine/QEL/zxQEL.log.*", &log);
  EXPECT_TRUE(Contains(log, "[ERROR] ")) << log;
  EXPECT_TRUE(Contains(log, " - You must be logged in as administrator when installing this program."));

  // In fork mode the same failure is silent.
  code = RunShell("TMPDIR=" + Quote(tmp) + " setpriv --reuid=65534 --regid=65534 --clear-groups " + Quote(exe) +
                      " OnlyForkInstallDependent=1 2>&1 >/dev/null",
                  &err);
  EXPECT_EQ(code, 255);
  EXPECT_EQ(err, "");
}

TEST(StartUp, RebrandedExecutableLoadsItsOwnDescription) {
  QEL_REQUIRE_ROOT("qel refuses to start without root");
  Sandbox box;
  const std::string exe = Rebrand(box, kMinimalProduct);
  EXPECT_EQ(RunQel(exe, ""), 0);
  const std::string log = FinishedLog(box, "zxQEL.log");
  EXPECT_TRUE(Contains(log, " - config folder=[" + box.Path("var/lib/Acme/") + "].")) << log;
}

TEST(StartUp, BrokenProductDescriptionsEndTheRun) {
  QEL_REQUIRE_ROOT("qel refuses to start without root");
  struct Case { std::string xml; bool present; const char* line; };
  const Case cases[] = {
      {"", false, " - LoadLocalXml, find failed!"},
      {"", true, " - LoadLocalXml, size error!"},
      {"<Product><unclosed>", true, " - LoadLocalXml err 3"},
      {"<?xml version=\"1.0\"?><Other/>", true, " - LoadLocalXml, not find product."},
  };
  for (const Case& c : cases) {
    Sandbox box;
    const std::string exe = Rebrand(box, c.xml, c.present);
    std::string err;
    EXPECT_EQ(RunQel(exe, "", &err), 255) << c.line;
    EXPECT_EQ(err, "Error: Load product xml error.\n");
    const std::string log = FinishedLog(box, "zxQEL.log");
    EXPECT_TRUE(Contains(log, c.line)) << log;
    EXPECT_TRUE(Contains(log, " - LoadLocalXml failed!"));
  }
}

TEST(StartUp, SecondInstanceExitsWhileTheLockIsHeld) {
  QEL_REQUIRE_ROOT("qel refuses to start without root");
  Sandbox box;
  const std::string holder = BuildPath("tests/app/instance_lock_holder");
  // The holder takes the normal-mode lock of the embedded product "Vistela".
  FILE* h = popen((Quote(holder) + " Vistela_qel").c_str(), "w");
  ASSERT_NE(h, nullptr);
  for (int i = 0; i < 200 && !Sandbox::Exists(box.Path("run/holder.ready")); ++i) usleep(10000);
  ASSERT_TRUE(Sandbox::Exists(box.Path("run/holder.ready")));

  std::string err;
  EXPECT_EQ(RunQel(BuildPath("app/qel"), "", &err), 255);
  EXPECT_EQ(err, "");  // no message for a second instance
  EXPECT_TRUE(Contains(FinishedLog(box, "zxQEL.log"), "[WARN] "));
  EXPECT_TRUE(Contains(FinishedLog(box, "zxQEL.log"), " - Already exist PreInstance."));
  // A fork child's lock has another name.
  EXPECT_EQ(RunQel(BuildPath("app/qel"), "OnlyForkInstallDependent=1"), 0);
  pclose(h);
  // Released with its holder.
  EXPECT_EQ(RunQel(BuildPath("app/qel"), ""), 0);
}

namespace {

// A running instance with its log: the lock holder opened the log and
// wrote one line. Closing the pipe ends it (its log is then rotated).
FILE* StartHolder(const Sandbox& box, const std::string& lockName, const std::string& logName) {
  unlink(box.Path("run/holder.ready").c_str());
  FILE* h = popen((Quote(BuildPath("tests/app/instance_lock_holder")) + " " + lockName + " " + logName).c_str(), "w");
  for (int i = 0; h && i < 500 && !Sandbox::Exists(box.Path("run/holder.ready")); ++i) usleep(10000);
  return h;
}

}  // namespace

// Only the process that owns a log rotates and prunes it: a second start
// (or a second fork child) neither writes into the running instance's log
// nor renames it at its exit.
TEST(StartUp, ASecondStartLeavesTheRunningInstancesLogAlone) {
  QEL_REQUIRE_ROOT("qel refuses to start without root");
  Sandbox box;
  const std::string folder = box.Path("tmp/Tessaravine/QEL/");
  struct Case { const char* lock; const char* log; const char* args; };
  for (const Case& c : {Case{"Vistela_qel", "zxQEL.log", ""},
                        Case{"Vistela_qel_fork", "zxForkQEL.log", "OnlyForkInstallDependent=1"}}) {
    SCOPED_TRACE(c.log);
    FILE* h = StartHolder(box, c.lock, c.log);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(Sandbox::Exists(box.Path("run/holder.ready")));
    std::string err;
    EXPECT_EQ(RunQel(BuildPath("app/qel"), c.args, &err), 255);
    EXPECT_EQ(err, "");
    const std::string current = Sandbox::ReadFile(folder + c.log);
    EXPECT_TRUE(Contains(current, " - holder running, owner=[1].")) << current;
    EXPECT_FALSE(Contains(current, " - start, fork=[")) << current;
    EXPECT_FALSE(Contains(current, "Already exist PreInstance")) << current;
    EXPECT_EQ(FinishedLog(box, c.log), "");  // nothing was rotated
    pclose(h);
    // The owner's exit rotated its own log, with its own lines only.
    const std::string finished = FinishedLog(box, c.log);
    EXPECT_TRUE(Contains(finished, " - holder running, owner=[1].")) << finished;
    EXPECT_FALSE(Contains(finished, " - start, fork=["));
  }
}

// Another product's run shares the file: its lines are appended, and the
// rotation stays with the owner.
TEST(StartUp, ARunOfAnotherProductAppendsToTheSharedLog) {
  QEL_REQUIRE_ROOT("qel refuses to start without root");
  Sandbox box;
  FILE* h = StartHolder(box, "Other_qel", "zxQEL.log");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(RunQel(BuildPath("app/qel"), ""), 0);
  const std::string current = Sandbox::ReadFile(box.Path("tmp/Tessaravine/QEL/zxQEL.log"));
  EXPECT_TRUE(Contains(current, " - holder running, owner=[1]."));
  EXPECT_TRUE(Contains(current, " - start, fork=[0].")) << current;  // held until the instance lock, then written
  EXPECT_TRUE(Contains(current, " - exit!"));
  EXPECT_EQ(FinishedLog(box, "zxQEL.log"), "");
  pclose(h);
  EXPECT_TRUE(Contains(FinishedLog(box, "zxQEL.log"), " - exit!"));
}

TEST(StartUp, ProgramVersionWithAndWithoutRecord) {
  // The test executable carries no version record; qel carries its own.
  EXPECT_EQ(GetProgramVersion(), "3.0.5");
  EXPECT_EQ(GetProgramVersion(true), "3.0.5");
  std::string version;
  ASSERT_TRUE(GetFileVersionText(BuildPath("app/qel"), &version));
  EXPECT_EQ(version, "3.0.7.4");
}
