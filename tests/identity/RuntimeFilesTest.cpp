// The folder for what qel must hand to another program as a file: fresh,
// 0700 and root's own for every run; files are made new, never replaced;
// everything is gone when the object ends.
#include "platform/RuntimeFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include "tests/identity/IdentityFixture.h"

namespace qel::test {
namespace {

using RuntimeFilesFolder = IdentityTest;

TEST_F(RuntimeFilesFolder, FreshPrivateFolderPerRunAndRemovedAtTheEnd) {
  std::string folder, file;
  {
    RuntimeFiles one, two;
    ASSERT_TRUE(one.Create());
    ASSERT_TRUE(two.Create());
    folder = one.Folder();
    EXPECT_NE(folder, two.Folder());
    EXPECT_TRUE(IsOwnFolder(folder));
    EXPECT_EQ(folder.rfind(OwnPrivateFolder(), 0), 0u) << folder;
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());

    const std::string bytes("\x7f" "ELF\0 a library", 15);
    file = one.Write("lib.so", bytes, 0600);
    ASSERT_EQ(file, folder + "/lib.so");
    EXPECT_EQ(Sandbox::ReadFile(file), bytes);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // An existing name is never replaced.
    EXPECT_EQ(one.Write("lib.so", "other", 0600), "");
    EXPECT_EQ(Sandbox::ReadFile(file), bytes);
    EXPECT_EQ(one.Write("a/b", "x", 0600), "");
  }
  EXPECT_FALSE(Sandbox::Exists(file));
  EXPECT_FALSE(Sandbox::Exists(folder));
  EXPECT_EQ(LogLines("run-time files: cannot create"), 2);
}

}  // namespace
}  // namespace qel::test
