// What root keeps, checks and runs: only files in folders that root alone
// controls, run from the descriptor that was checked. The config folder and
// its fallbacks, the disk-space relocation, the .NET check program, the
// installers (RunExe) and their logs, and the command lines of the children.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <future>
#include <thread>

#include "app/QelMgr.h"
#include "download/MD5.h"
#include "platform/Process.h"
#include "platform/Resources.h"
#include "platform/Settings.h"
#include "sysenv/FileUtil.h"
#include "sysenv/NetFramework.h"
#include "tests/install/InstallFixture.h"
#include "tests/security/LocalUserFixture.h"
#include "tests/support/RequireRoot.h"
#include "tests/support/VendorSim.h"

using namespace security_test;
using namespace std::chrono_literals;

namespace {

void Script(const std::string& path, const std::string& body, mode_t mode = 0755) {
  Sandbox::WriteFile(path, "#!/bin/sh\n" + body + "\n");
  chmod(path.c_str(), mode);
}

std::string Product(const std::string& brand) {
  return "<Product><ProductBrand>" + brand + "</ProductBrand><ProductID>42</ProductID><Channel>ch</Channel></Product>";
}

}  // namespace

// --- where root keeps its files ---

// The user's temporary folder is the last config folder candidate: when the
// earlier ones are blocked, root uses a private folder of its own instead.
TEST_F(LocalUserTest, ConfigFolderTheUserControlsIsReplaced) {
  const std::string brand = "QelSec" + std::to_string(getpid());
  const std::string exeBrand = qel::ModuleFolder() + "/" + brand;
  struct Remove {
    std::string path;
    ~Remove() { unlink(path.c_str()); }
  } remove{exeBrand};
  Sandbox::WriteFile(box_.Path("var/lib/" + brand), "blocked");
  Sandbox::WriteFile(exeBrand, "blocked");
  AsUser("mkdir -p " + ShellQuote(Home("tmp")));
  setenv("TMPDIR", Home("tmp").c_str(), 1);

  QelMgr& mgr = QelMgr::Get();
  ASSERT_TRUE(mgr.LoadProductXml(Product(brand)));
  const std::string own = qel::OwnPrivateFolder();
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(mgr.configFolder, own + brand + "/");
  EXPECT_TRUE(IsOwnFolder(mgr.configFolder));
  EXPECT_EQ(Listing(Home("tmp")).count(brand), 0u);  // nothing made in the user's folder
  EXPECT_TRUE(Contains(LogText(), " - config folder=[" + Home("tmp/" + brand + "/") +
                                      "] is controlled by another user, using [" + own + brand + "/]."));
}

// The disk-space relocation skips a drive whose root the user owns and a
// drive where the user made "Tessaravine" first; it takes the next drive
// that only root controls.
TEST_F(LocalUserTest, RelocationSkipsDrivesTheUserControls) {
  const std::string small = box_.Path("mnt/small"), mine = box_.Path("mnt/mine"), planted = box_.Path("mnt/planted");
  for (const std::string& m : {small, mine, planted}) ASSERT_TRUE(CreateFolderTree(m));
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount tmpfs";
  ASSERT_EQ(mount("tmpfs", mine.c_str(), "tmpfs", 0, "size=8m"), 0);
  ASSERT_EQ(mount("tmpfs", planted.c_str(), "tmpfs", 0, "size=8m,mode=0755"), 0);
  struct Unmount {
    std::vector<std::string> points;
    ~Unmount() {
      for (const std::string& p : points) umount2(p.c_str(), MNT_DETACH);
    }
  } unmount{{small, mine, planted}};
  ASSERT_TRUE(user_->Own(mine));
  // A root-owned drive where the user's own "Tessaravine" exists already.
  ASSERT_TRUE(CreateFolderTree(planted + "/Tessaravine"));
  ASSERT_TRUE(user_->Own(planted + "/Tessaravine"));
  AsUser("mkdir -p " + ShellQuote(planted + "/Tessaravine/Download"));

  qel::test::VendorSim sim(R"({"files": {"/cbs_down/pkg.exe": {"size": 2000000, "seed": 3}},
                               "cdn": {"addresses": ["127.0.0.2"]}})");
  ASSERT_TRUE(sim.ok()) << sim.error();
  setenv("QEL_HOSTS", sim.HostsFile().c_str(), 1);
  QelMgr& mgr = QelMgr::Get();
  mgr.productConfig = ProductConfig();
  mgr.runtimeConfig = RuntimeConfig();
  mgr.forkMode = false;
  mgr.productConfig.ProductID = "8001";
  mgr.productConfig.ProductName = "Vistela";
  mgr.productConfig.Downurl_Url_Down = mgr.productConfig.Downurl_x64_Url_Down = sim.Url("/cbs_down/pkg.exe");
  mgr.configFolder = small + "/Tessaravine/";
  ASSERT_TRUE(CreateFolderTree(mgr.configFolder));
  mgr.BuildProductAndDepentTask();
  EXPECT_EQ(mgr.configFolder.rfind(mine, 0), std::string::npos) << mgr.configFolder;
  EXPECT_EQ(mgr.configFolder.rfind(planted, 0), std::string::npos) << mgr.configFolder;
  EXPECT_TRUE(mgr.configFolder == small + "/Tessaravine/" || IsOwnFolder(mgr.configFolder)) << mgr.configFolder;
  EXPECT_TRUE(Listing(mine).empty());
}

// The .NET check program is never written to a folder the user controls
// (a hard link planted under its configuration's name would have been
// truncated): root's private folder is used.
TEST_F(LocalUserTest, CheckProgramIsNotWrittenWhereTheUserControls) {
  std::string program;
  if (!qel::FindResource("EXE", qel::kResCheckProgram, &program)) GTEST_SKIP() << "no check program resource";
  AsUser("mkdir -p " + ShellQuote(Home("work")));
  ASSERT_EQ(link(Secret("target").c_str(), Home("work/NFWCHK.exe.config").c_str()), 0);
  CheckNetFramework("2.0", Home("work/"));
  ExpectSecretUntouched();
  EXPECT_EQ(Listing(Home("work")), std::set<std::string>{"NFWCHK.exe.config"});
  EXPECT_TRUE(Contains(LogText(), "check program folder [" + Home("work") + "] is controlled by another user"));
}

// --- the file that runs is the file that was checked ---

using RunExeTest = install_test::InstallFixture;

// Installers that someone other than root could change, or whose digest is
// not accepted, never run.
TEST_F(RunExeTest, RunsOnlyWhatOnlyRootControlsAndWhatTheDigestAccepts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  AddTask(42, kTaskMain, "Gadget", "setup.bin");
  const std::string path = Task(0).installerPath;
  const std::string journal = box_.Path("journal");
  Scenario(R"({"journal": ")" + journal + "\"}");
  PlaceInstaller(Task(0));
  const std::string good = FileMd5(path);
  ASSERT_FALSE(good.empty());

  struct Case {
    const char* label;
    std::function<void()> plant;
    std::string digests;
  };
  const std::string other = box_.Path("other.bin");
  const std::vector<Case> cases = {
      {"owned by another user", [&] { ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0); }, ""},
      {"group writable", [&] { chmod(path.c_str(), 0775); }, ""},
      {"writable by others", [&] { chmod(path.c_str(), 0757); }, ""},
      {"a second link", [&] { ASSERT_EQ(link(path.c_str(), other.c_str()), 0); }, ""},
      {"a link", [&] {
         ASSERT_EQ(rename(path.c_str(), other.c_str()), 0);
         ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0);
       }, ""},
      {"a digest not accepted", [] {}, "0123456789ABCDEF0123456789ABCDEF"},
      // The engine took the digest when the download ended; the file was
      // replaced afterwards by another one (a script, root's own even).
      {"replaced after the download's check", [&] {
         Script(other, "echo swapped > '" + journal + "'");
         ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
       }, "," + good},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    unlink(other.c_str());
    unlink(path.c_str());
    PlaceInstaller(Task(0));
    c.plant();
    EXPECT_EQ(mgr_.RunExe(path, "/VERYSILENT", c.digests), -1);
    EXPECT_FALSE(Sandbox::Exists(journal)) << Sandbox::ReadFile(journal);
  }
  EXPECT_TRUE(install_test::Contains(Log(), " - RunExe refused [" + path + "]: not a regular file with one link"));
  EXPECT_TRUE(install_test::Contains(Log(), "is not one of the accepted digests."));

  unlink(other.c_str());
  unlink(path.c_str());
  PlaceInstaller(Task(0));
  EXPECT_EQ(mgr_.RunExe(path, "/VERYSILENT", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF," + good), 0);
  EXPECT_TRUE(install_test::Contains(Sandbox::ReadFile(journal), "start setup.bin"));
}

// The process layer runs the descriptor, not the name: a program (a binary
// and a #! script) replaced under its name after it was opened still runs
// as it was opened.
TEST_F(RunExeTest, ProcessLayerRunsTheDescriptorNotTheName) {
  const std::string path = box_.Path("down/prog");
  const std::string other = box_.Path("down/other");
  struct Case {
    const char* label;
    std::function<void(const std::string&)> opened;
    std::function<void(const std::string&)> swapped;
    int expected;
  };
  auto copy = [](const char* from) {
    return [from](const std::string& to) {
      Sandbox::WriteFile(to, Sandbox::ReadFile(from));
      chmod(to.c_str(), 0755);
    };
  };
  for (const Case& c : {Case{"binary", copy("/bin/false"), copy("/bin/true"), 1},
                        Case{"script", [](const std::string& p) { Script(p, "exit 7"); },
                             [](const std::string& p) { Script(p, "exit 0"); }, 7}}) {
    SCOPED_TRACE(c.label);
    c.opened(path);
    const int fd = qel::OpenProgramFile(path);
    ASSERT_GE(fd, 0);
    c.swapped(other);
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    qel::Process child;
    qel::SpawnOptions options;
    options.programFd = fd;
    ASSERT_EQ(qel::StartProgram(path, {}, options, &child), 0);
    close(fd);
    EXPECT_EQ(child.Wait(), c.expected);
  }
}

// A program still open for writing elsewhere (the copy of a writer's
// descriptor in a child between fork and exec) starts once that is closed.
TEST_F(RunExeTest, ProgramBusyForWritingStartsOnceTheWriterCloses) {
  qel::Settings::Mutable().timings.programBusyMs = 10000;
  const std::string path = box_.Path("down/busy");
  Script(path, "exit 3");
  const int writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const int fd = qel::OpenProgramFile(path);
  ASSERT_GE(fd, 0);
  auto closer = std::async(std::launch::async, [writer] {
    std::this_thread::sleep_for(300ms);
    close(writer);
  });
  qel::Process child;
  qel::SpawnOptions options;
  options.programFd = fd;
  EXPECT_EQ(qel::StartProgram(path, {}, options, &child), 0);
  close(fd);
  closer.get();
  if (child.Valid()) {
    EXPECT_EQ(child.Wait(), 3);
  }
}

// The installers' logs (/LOG=) leave a temporary folder the user controls.
TEST_F(LocalUserTest, InstallerLogsLeaveTheUsersTemporaryFolder) {
  AsUser("mkdir -p " + ShellQuote(Home("tmp")));
  setenv("TMPDIR", Home("tmp").c_str(), 1);
  QelMgr& mgr = QelMgr::Get();
  mgr.productConfig.ProductBrand = "Acme";
  mgr.productConfig.ProductName = "Gadget";
  mgr.runConfig.InstallPath = box_.Path("opt/");
  mgr.tasks.clear();
  ProductTask t;
  t.id = 42;
  t.type = kTaskMain;
  t.displayName = "Gadget";
  t.isStartupProduct = true;
  mgr.tasks.push_back(t);
  mgr.BuildInstallPara("en");
  const std::string& line = mgr.tasks[0].installCommandLine;
  EXPECT_TRUE(Contains(line, " /LOG=\"" + qel::OwnPrivateFolder() + "QEL-Gadget.log\"")) << line;
  EXPECT_FALSE(Contains(line, Home("tmp"))) << line;
}

// --- no secret of QEL's on a child's command line ---

// The children QEL starts (an installer, the check program, the fork
// child's command line) is visible to every local user in /proc: none
// carries the support credentials.
TEST_F(RunExeTest, NoSecretOnAnyChildsCommandLine) {
  QEL_REQUIRE_ROOT("installers are started elevated");
  qel::Deployment& d = qel::Settings::Mutable().deployment;
  d.supportAppKey = "key-4f1c9a";
  d.supportAppSecret = "secret-8d2e7b";
  auto clean = [&](const std::string& text) {
    return !Contains(text, d.supportAppKey) && !Contains(text, d.supportAppSecret);
  };
  auto cmdline = [](pid_t pid) {
    std::string text = Sandbox::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : text) c = c == '\0' ? ' ' : c;
    return text;
  };

  // An installer, while it runs.
  const size_t main = AddTask(42, kTaskMain, "Gadget", "gadget.bin");
  Task(main).installArguments = "--from-the-product";
  Scenario(R"({"gadget.bin": {"hang": true}})");
  mgr_.BuildInstallPara("en");
  auto running = std::async(std::launch::async, [&] { return mgr_.InstallTask(kTaskMain); });
  const std::string installerLog = install_test::WaitForFile(box_.Path("tmp/QEL-Gadget.log"), "pid=");
  const pid_t pid = std::atoi(installerLog.substr(installerLog.find("pid=") + 4).c_str());
  ASSERT_GT(pid, 0) << installerLog;
  const std::string installer = cmdline(pid);
  EXPECT_TRUE(Contains(installer, "/TOKEN_PRODUCTINSTALL_ARG=--from-the-product")) << installer;
  EXPECT_TRUE(clean(installer)) << installer;
  mgr_.StopInstallers();
  running.get();

  // The check program.
  const std::string seen = box_.Path("seen");
  const std::string program = box_.Path("down/check");
  Script(program, "tr '\\0' ' ' < /proc/$$/cmdline > '" + seen + "'");
  RunCheckProgram(program);
  EXPECT_FALSE(Sandbox::ReadFile(seen).empty());
  EXPECT_TRUE(clean(Sandbox::ReadFile(seen))) << Sandbox::ReadFile(seen);

  // The fork child's command line.
  EXPECT_TRUE(clean(mgr_.ForkCommandLine())) << mgr_.ForkCommandLine();
}
