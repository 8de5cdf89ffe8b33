/*
 * Exercises the folder, path, drive, shortcut and version helpers, mostly against real files in a
 * Sandbox. Tests whose results depend on the system root or the user's folders create the Sandbox
 * first, because its constructor sets the environment those helpers are expected to follow. Path
 * splitting and mount-table parsing work on text alone and need none.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <filesystem>

#include "platform/base/Paths.h"
#include "sysenv/FileUtil.h"
#include "tests/support/Sandbox.h"

using qel::test::Sandbox;

TEST(FileUtil, BrandFoldersUseTheDefaultBrandAndAreCreated) {
  Sandbox box;
  EXPECT_EQ(GetSharedDocumentsBrandFolder(""), box.Path("var/lib/Tessaravine/"));
  EXPECT_EQ(GetTempBrandFolder("Acme"), box.Path("tmp/Acme/"));
  EXPECT_TRUE(FolderExists(box.Path("var/lib/Tessaravine")));
  EXPECT_TRUE(FolderExists(box.Path("tmp/Acme")));
  // This folder lies beside the test executable, outside the sandbox, so it is compared with
  // ModuleFolder() instead of a box path.
  const std::string exeFolder = GetModuleBrandFolder("");
  EXPECT_EQ(exeFolder, qel::ModuleFolder() + "/Tessaravine/");
}

TEST(FileUtil, WriteTestLeavesNothingAndFailsWhereNoFileCanBeMade) {
  Sandbox box;
  EXPECT_TRUE(IsFolderWritable(box.Path("tmp")));
  EXPECT_FALSE(Sandbox::Exists(box.Path("tmp/qel.tmp")));
  EXPECT_FALSE(IsFolderWritable(""));
  // A regular file where the folder should be stops root as well.
  Sandbox::WriteFile(box.Path("tmp/notafolder"), "x");
  EXPECT_FALSE(IsFolderWritable(box.Path("tmp/notafolder")));
  EXPECT_FALSE(IsFolderWritable(box.Path("tmp/missing")));
}

TEST(FileUtil, CreateFolderTree) {
  Sandbox box;
  EXPECT_TRUE(CreateFolderTree(box.Path("a/b/c/")));
  EXPECT_TRUE(FolderExists(box.Path("a/b/c")));
  Sandbox::WriteFile(box.Path("file"), "x");
  // A regular file in the middle of the path blocks creation for root too, so the expectation
  // holds for whichever user runs the suite.
  EXPECT_FALSE(CreateFolderTree(box.Path("file/sub")));
  EXPECT_FALSE(CreateFolderTree("relative"));
}

TEST(FileUtil, SystemPaths) {
  Sandbox box;
  struct Case { std::string path; bool system; };
  // The sandbox lives under /tmp, so its paths count as system paths just through what follows the
  // root: "opt/Vistela" does, "optional/Vistela" does not. Dots are resolved before judging, so
  // "/home/u/../../etc/x" becomes "/etc/x" and is a system path.
  const Case cases[] = {
      {"/usr", true},
      {"/usr/local/Vistela", true},
      {"/etc", true},
      {box.Path("opt/Vistela"), true},
      {box.Path("opt"), true},
      {"/home/user/Apps/Vistela", false},
      {"/USR/Vistela", false},  // case-sensitive
      {"/srv/libraries", false},
      // Whole components only: a folder named like a system folder deeper
      // in the path is the user's.
      {"/home/u/dev/Apps", false},
      {"/home/u/lib/x", false},
      {"/home/u/usr", false},
      {"/opt/Vistela", false},  // /opt outside the system root
      {box.Path("optional/Vistela"), false},
      {box.Path("usr/local"), true},  // first component after the system root
      {"//usr//share", true},
      {"/home/u/../../etc/x", true},
      {"/home/u/./Apps", false},
      {box.Path("home/../opt/x"), true},
      {"usr/relative", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSystemPath(c.path), c.system) << c.path;
}

TEST(FileUtil, FixedDrivesFromMountTable) {
  // The mount table writes a blank as octal 040, so the parser must turn "with\040blank" into
  // "with blank". The proc and nfs4 entries are expected in neither result, and the tmpfs on
  // /tmp/box/mnt/small counts only when /tmp/box is the root.
  const std::string mounts =
      "/dev/vda / ext4 rw 0 0\n"
      "proc /proc proc rw 0 0\n"
      "tmpfs /tmp/box/mnt/small tmpfs rw 0 0\n"
      "/dev/vdb /tmp/box/data ext4 rw 0 0\n"
      "server:/x /tmp/box/net nfs4 rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/vdc /tmp/box/with\\040blank ext4 rw 0 0\n";
  EXPECT_EQ(FixedDrivesFromMounts(mounts, "/tmp/box"),
            (std::vector<std::string>{"/tmp/box/", "/tmp/box/mnt/small/", "/tmp/box/data/", "/tmp/box/with blank/"}));
  // Under the real root tmpfs is not a drive.
  EXPECT_EQ(FixedDrivesFromMounts(mounts, ""),
            (std::vector<std::string>{"/", "/tmp/box/data/", "/tmp/box/with blank/"}));
}

TEST(FileUtil, SmallTmpfsInsideTheRootIsADriveWithItsOwnFreeSpace) {
  Sandbox box;
  const std::string mnt = box.Path("mnt/small");
  ASSERT_TRUE(CreateFolderTree(mnt));
  // Mounting needs privileges the test user may lack, so a refusal skips the test.
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount tmpfs here";
  std::vector<std::string> drives;
  GetFixedDrives(&drives);
  EXPECT_NE(std::find(drives.begin(), drives.end(), mnt + "/"), drives.end());
  // The mount is 1 MiB, or 1 << 20 bytes, so a larger figure would mean the space was measured on
  // the file system around it.
  EXPECT_LE(GetDiskFreeBytes(mnt), 1u << 20);
  EXPECT_GT(GetDiskFreeBytes(box.root()), 1u << 20);
  // Must happen before box is destroyed, since a mount point cannot be removed. MNT_DETACH works
  // even if something still has the mount open.
  umount2(mnt.c_str(), MNT_DETACH);
}

TEST(FileUtil, PathPieces) {
  EXPECT_EQ(GetParentFolder("/a/b/c.exe"), "/a/b");
  EXPECT_EQ(GetParentFolder("c.exe"), "");
  EXPECT_EQ(GetFileNameOfPath("/a/b/setup.tar.gz", true), "setup.tar.gz");
  // Just the last suffix goes, so "setup.tar.gz" keeps its ".tar".
  EXPECT_EQ(GetFileNameOfPath("/a/b/setup.tar.gz", false), "setup.tar");
  EXPECT_EQ(GetFileNameOfPath("plain", false), "plain");
  EXPECT_EQ(DriveRootOf("/data/apps/x"), "/data/");
  EXPECT_EQ(DriveRootOf("/"), "/");
  EXPECT_EQ(DriveRootOf("relative/x"), "");
}

TEST(FileUtil, DesktopLauncherRoundTrip) {
  Sandbox box;
  ASSERT_TRUE(CreateOwnDesktopShortcut());
  // This test executable, as the kernel names it.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string folder = self.substr(0, self.rfind('/'));
  // The launcher takes the executable's file name: a program "/b/tests" would get "tests.desktop".
  const std::string link = box.Path("home/Desktop/") + self.substr(self.rfind('/') + 1) + ".desktop";
  const std::string text = Sandbox::ReadFile(link);
  EXPECT_NE(text.find("Exec=\"" + self + "\""), std::string::npos);
  EXPECT_NE(text.find("Path=" + folder), std::string::npos);
  RemoveOwnDesktopShortcut();
  EXPECT_FALSE(Sandbox::Exists(link));
}

// An existing file without version data and a missing file both give false, whereas the module's
// own version is reported as an empty text.
TEST(FileUtil, FileVersionOfAFileWithoutRecordIsAbsent) {
  std::string text;
  EXPECT_FALSE(GetFileVersionText("/bin/sh", &text));
  EXPECT_FALSE(GetFileVersionText("/nonexistent", &text));
  EXPECT_EQ(GetModuleVersionText(), "");
}
