// Links, hard links, FIFOs and owners in the user's folders: the folder
// facility itself, and each file root keeps there for the user (the log,
// the lock file, the run configuration, the analytics staging file, the host
// information file, the desktop launcher, the registry store).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "app/QelMgr.h"
#include "app/RunConfigFile.h"
#include "platform/InstanceLock.h"
#include "platform/Registry.h"
#include "platform/analytics/AnalyticsClient.h"
#include "platform/base/UserFolder.h"
#include "sysenv/FileUtil.h"
#include "tests/security/LocalUserFixture.h"

using namespace security_test;
using qel::UserFolder;

namespace {

// A hard link that root makes (the kernel stops a user from linking a file
// it cannot write when protected_hardlinks is on; root's own tools, a file
// the user may write, or a system without that protection leave the same).
void RootHardLink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::link(target.c_str(), link.c_str()), 0) << link;
}

}  // namespace

TEST_F(LocalUserTest, FolderFacilityRefusesWhatTheUserPlants) {
  AsUser("mkdir -p " + ShellQuote(Home("a/b")) + " " + ShellQuote(Home("ww")) + " " + ShellQuote(Home("other")) +
         " && chmod 0777 " + ShellQuote(Home("ww")) + " && ln -s " + ShellQuote(Secret()) + " " +
         ShellQuote(Home("link")) + " && mkfifo " + ShellQuote(Home("a/fifo")) + " && ln -s " +
         ShellQuote(Secret("target")) + " " + ShellQuote(Home("a/sym")) + " && echo mine > " +
         ShellQuote(Home("a/own")));
  RootHardLink(Secret("target"), Home("a/hard"));
  ASSERT_EQ(lchown(Home("other").c_str(), 4242, 4242), 0);  // a third account's folder
  Sandbox::WriteFile(Home("a/foreign"), "x");
  ASSERT_EQ(lchown(Home("a/foreign").c_str(), 4242, 4242), 0);

  struct FolderCase {
    const char* rel;
    int error;  // 0: opens
  };
  for (const FolderCase& c : {FolderCase{"a/b", 0}, FolderCase{"link", ELOOP}, FolderCase{"link/sub", ELOOP},
                              FolderCase{"ww", EPERM}, FolderCase{"other", EPERM}}) {
    SCOPED_TRACE(c.rel);
    errno = 0;
    UserFolder f = UserFolder::Open(Home(c.rel), true);
    EXPECT_EQ(f.Valid(), c.error == 0);
    if (c.error) {
      EXPECT_EQ(errno, c.error);
    }
  }
  ExpectSecretUntouched();  // "link/sub" was not made through the link

  const UserFolder a = UserFolder::Open(Home("a"), false);
  ASSERT_TRUE(a.Valid());
  const auto start = std::chrono::steady_clock::now();
  for (const char* name : {"fifo", "sym", "hard", "foreign"}) {
    SCOPED_TRACE(name);
    for (int flags : {O_RDONLY, O_WRONLY | O_APPEND | O_CREAT, O_WRONLY | O_CREAT | O_TRUNC}) {
      EXPECT_LT(a.OpenFile(name, flags), 0);
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // the FIFO never blocked
  const int own = a.OpenFile("own", O_RDONLY);
  EXPECT_GE(own, 0);
  if (own >= 0) close(own);
  ExpectSecretUntouched();

  // What root makes there belongs to the user.
  const UserFolder made = UserFolder::Open(Home("new/deeper"), true);
  ASSERT_TRUE(made.Valid());
  const int fd = made.OpenFile("file", O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const char* rel : {"new", "new/deeper", "new/deeper/file"}) EXPECT_EQ(OwnerOf(Home(rel)), user_->uid()) << rel;

  // Renames and removals stay in the folder held open, even once the user
  // has put a link to root's folder in its place.
  AsUser("mv " + ShellQuote(Home("a")) + " " + ShellQuote(Home("a2")) + " && ln -s " + ShellQuote(Secret()) + " " +
         ShellQuote(Home("a")));
  EXPECT_TRUE(a.Rename("own", "target"));
  EXPECT_TRUE(a.Unlink("target"));
  EXPECT_FALSE(Sandbox::Exists(Home("a2/own")));
  ExpectSecretUntouched();
}

// The log folder "Tessaravine/QEL" of the user's temporary folder is a link
// to a folder of root's holding a log family: root neither appends to it,
// nor renames it, nor removes its old files at exit. A hard link in a real
// log folder is not appended to either.
TEST_F(LocalUserTest, LogNeverFollowsWhatTheUserPlants) {
  qel::CSimpleLog::Close();
  ASSERT_TRUE(qel::MakeFolders(Secret("QEL"), 0755));
  std::set<std::string> family = {"zxQEL.log"};
  Sandbox::WriteFile(Secret("QEL/zxQEL.log"), kRootData);
  for (int i = 1; i <= 6; ++i) {
    const std::string name = "zxQEL.log.2020-01-0" + std::to_string(i);
    Sandbox::WriteFile(Secret("QEL/" + name), kRootData);
    struct timespec times[2] = {{1577836800 + i * 86400, 0}, {1577836800 + i * 86400, 0}};
    utimensat(AT_FDCWD, Secret("QEL/" + name).c_str(), times, 0);
    family.insert(name);
  }
  AsUser("mkdir -p " + ShellQuote(Home("tmp")) + " && ln -s " + ShellQuote(Secret()) + " " +
         ShellQuote(Home("tmp/Tessaravine")));
  setenv("TMPDIR", Home("tmp").c_str(), 1);
  qel::CSimpleLog::Open("zxQEL.log");
  QLOG_INFO("a line that must not reach root's file.");
  qel::CSimpleLog::Close();
  EXPECT_EQ(Listing(Secret("QEL")), family);
  EXPECT_EQ(Sandbox::ReadFile(Secret("QEL/zxQEL.log")), kRootData);

  AsUser("mkdir -p " + ShellQuote(Home("tmp2/Tessaravine/QEL")));
  RootHardLink(Secret("target"), Home("tmp2/Tessaravine/QEL/zxQEL.log"));
  setenv("TMPDIR", Home("tmp2").c_str(), 1);
  qel::CSimpleLog::Open("zxQEL.log");
  QLOG_INFO("a line that must not reach root's file.");
  qel::CSimpleLog::Close();
  EXPECT_EQ(Sandbox::ReadFile(Secret("target")), kRootData);
}

// The runtime folder's "qel" is a link to root's folder: the lock file is
// not created there.
TEST_F(LocalUserTest, LockFileIsNotMadeThroughALink) {
  AsUser("mkdir -p " + ShellQuote(Home("run")) + " && chmod 0700 " + ShellQuote(Home("run")) + " && ln -s " +
         ShellQuote(Secret()) + " " + ShellQuote(Home("run/qel")));
  setenv("XDG_RUNTIME_DIR", Home("run").c_str(), 1);
  qel::InstanceLock lock;
  lock.Acquire("Global\\QelSingleInstance");
  ExpectSecretUntouched();
}

// The run configuration and the analytics staging file in a folder that is
// a link to root's folder are not written; a hard-linked or FIFO file in the
// user's folder is not read (and the FIFO does not block).
TEST_F(LocalUserTest, RunConfigurationAndStagingFileRefuseLinks) {
  AsUser("mkdir -p " + ShellQuote(Home("cfg")) + " && ln -s " + ShellQuote(Secret()) + " " +
         ShellQuote(Home("link")) + " && mkfifo " + ShellQuote(Home("cfg/fifo.xml")));
  RootHardLink(Secret("target"), Home("cfg/hard.xml"));
  EXPECT_FALSE(WriteFileAtomically(Home("link/QEL_DOWNTASK_42.xml"), "<config/>"));
  EXPECT_FALSE(qel::ReplaceFileAtomically(Home("link/qel_sensors"), "{}\n"));
  std::string bytes;
  EXPECT_FALSE(ReadSmallFile(Home("cfg/hard.xml"), 1 << 20, &bytes));
  EXPECT_FALSE(ReadSmallFile(Home("cfg/fifo.xml"), 1 << 20, &bytes));
  ExpectSecretUntouched();

  // In the user's own folder both work, and the new files are the user's.
  EXPECT_TRUE(WriteFileAtomically(Home("cfg/QEL_DOWNTASK_42.xml"), "<config/>"));
  EXPECT_TRUE(qel::ReplaceFileAtomically(Home("cfg/qel_sensors"), "{}\n"));
  EXPECT_EQ(OwnerOf(Home("cfg/QEL_DOWNTASK_42.xml")), user_->uid());
  EXPECT_EQ(OwnerOf(Home("cfg/qel_sensors")), user_->uid());
}

// The host information file has a name the user can predict: hard links
// planted under the names of the next seconds are never truncated or
// written; without them the file is made and belongs to the user.
TEST_F(LocalUserTest, HostInformationFileRefusesPlantedHardLinks) {
  AsUser("mkdir -p " + ShellQuote(Home("tmp")));
  setenv("TMPDIR", Home("tmp").c_str(), 1);
  const std::time_t now = std::time(nullptr);
  for (int s = 0; s < 6; ++s) {
    const std::time_t t = now + s;
    std::tm tm {};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
    RootHardLink(Secret("target"), Home(std::string("tmp/qel_fork_kpx_") + stamp + ".txt"));
  }
  QelMgr& mgr = QelMgr::Get();
  mgr.productConfig.ProductID = "42";
  mgr.WriteHostInfoFile();
  EXPECT_EQ(Sandbox::ReadFile(Secret("target")), kRootData);

  AsUser("rm -f " + ShellQuote(Home("tmp")) + "/qel_fork_kpx_*");
  const std::string path = mgr.WriteHostInfoFile();
  EXPECT_TRUE(Contains(Sandbox::ReadFile(path), "\"product_id\":\"42\""));
  EXPECT_EQ(OwnerOf(path), user_->uid());
}

// The user's Desktop is a link to root's folder: no launcher appears there.
TEST_F(LocalUserTest, LauncherIsNotMadeThroughALinkedDesktop) {
  AsUser("ln -s " + ShellQuote(Secret()) + " " + ShellQuote(Home("Desktop")));
  EXPECT_FALSE(CreateOwnDesktopShortcut());
  RemoveOwnDesktopShortcut();
  ExpectSecretUntouched();

  AsUser("rm " + ShellQuote(Home("Desktop")) + " && mkdir " + ShellQuote(Home("Desktop")));
  ASSERT_TRUE(CreateOwnDesktopShortcut());
  EXPECT_EQ(OwnerOf(OwnDesktopShortcutPath()), user_->uid());
  EXPECT_EQ(OwnDesktopShortcutPath().rfind(Home("Desktop/"), 0), 0u);
}

// The user's config folder is a link to root's folder: the user hive is not
// made there. In a real config folder, its folder and file are the user's.
TEST_F(LocalUserTest, RegistryStoreIsNotMadeThroughALinkedConfigFolder) {
  AsUser("ln -s " + ShellQuote(Secret()) + " " + ShellQuote(Home(".config")));
  EXPECT_FALSE(qel::RegKey::Create(qel::RegHive::CurrentUser, "Software\\Acme"));
  ExpectSecretUntouched();

  AsUser("rm " + ShellQuote(Home(".config")) + " && mkdir " + ShellQuote(Home(".config")));
  {
    qel::RegKey key = qel::RegKey::Create(qel::RegHive::CurrentUser, "Software\\Acme");
    ASSERT_TRUE(key);
    EXPECT_TRUE(key.SetString("Name", "Gadget"));
  }
  EXPECT_EQ(OwnerOf(Home(".config/qel")), user_->uid());
  EXPECT_EQ(OwnerOf(Home(".config/qel/registry.db")), user_->uid());
}
