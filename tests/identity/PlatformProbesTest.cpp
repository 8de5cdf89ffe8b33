/*
 * Checks what the program reports about its host: whether the kernel is 64-bit, the kernel's
 * version and the engine version. Bitness and kernel version are tested twice, first as functions
 * of a given text and then as live probes of the running machine. The engine version is a text
 * held by the process, set through SetIeVersionText and read back through GetIeVersionText.
 */
#include "sysenv/PlatformProbes.h"

#include <sys/utsname.h>

#include <regex>
#include <string>

#include "platform/Registry.h"
#include "tests/identity/IdentityFixture.h"

using qel::RegHive;
using qel::RegKey;
using qel::RegView;
using qel::test::IdentityTest;

namespace {

TEST(Bitness, SixtyFourBitKernelsWhateverTheBuild) {
  for (const char* m : {"x86_64", "aarch64"}) EXPECT_TRUE(qel::IsMachine64Bit(m)) << m;
  for (const char* m : {"i686", "i386", "armv7l", "", "x86"}) EXPECT_FALSE(qel::IsMachine64Bit(m)) << m;
  // This test runs as a 64-bit process, so on a 64-bit kernel.
  static_assert(sizeof(void*) == 8, "the suite is built for a 64-bit system");
  // The answer follows the kernel, so it is true although this test process is itself 64-bit.
  EXPECT_TRUE(IsWow64());
  EXPECT_EQ(qel::Wow64View(), RegView::View32);
}

TEST(OsVersion, KernelReleaseNumbers) {
  struct Case {
    const char* release;
    const char* text;
  };
  // Two leading numbers are required and a missing third becomes 0. Numbers are read as decimal,
  // so 010 gives 10 and not the octal 8.
  for (const Case& c : {
           Case{"6.1.0-18-amd64", "6.1.0"},
           Case{"5.15.133.1-microsoft-standard-WSL2", "5.15.133"},
           Case{"6.5", "6.5.0"},
           Case{"4.19.0+", "4.19.0"},
           Case{"007.010.0", "7.10.0"},
           Case{"6", ""},
           Case{"", ""},
           Case{"linux", ""},
       }) {
    EXPECT_EQ(qel::KernelVersionText(c.release), c.text) << c.release;
  }
  // The running kernel's release, read here with uname(1)'s own call.
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  std::smatch numbers;
  const std::string release = u.release;
  ASSERT_TRUE(std::regex_search(release, numbers, std::regex(R"(^(\d+)\.(\d+)(?:\.(\d+))?)"))) << release;
  const std::string expected = std::to_string(std::stoi(numbers[1])) + "." + std::to_string(std::stoi(numbers[2])) +
                               "." + (numbers[3].matched ? std::to_string(std::stoi(numbers[3])) : "0");
  EXPECT_EQ(GetOsVersionText(), expected);
}

using IeVersion = IdentityTest;

TEST_F(IeVersion, TheReportedEngineVersionElseDash) {
  EXPECT_EQ(GetIeVersionText(), "-");
  // The old registry value no longer counts.
  RegKey key = RegKey::Create(RegHive::LocalMachine, "Software\\Microsoft\\Internet Explorer", qel::Wow64View());
  ASSERT_TRUE(key);
  ASSERT_TRUE(key.SetString("Version", "11.0.19041.1"));
  EXPECT_EQ(GetIeVersionText(), "-");
  SetIeVersionText("2.50.6");
  EXPECT_EQ(GetIeVersionText(), "2.50.6");
  SetIeVersionText(std::string(60, '9'));  // kept to 49 characters, as the record's field holds
  EXPECT_EQ(GetIeVersionText(), std::string(49, '9'));
  // An empty text clears the setting, which also restores the start state that the first check of
  // this test needs.
  SetIeVersionText("");
  EXPECT_EQ(GetIeVersionText(), "-");
}

}  // namespace
