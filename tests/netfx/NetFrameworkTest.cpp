// The registry side of the .NET check, the check-program runner and the
// compatibility-layer record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Settings.h"
#include "platform/base/Utf8.h"
#include "sysenv/NetFramework.h"
#include "sysenv/PlatformProbes.h"
#include "tests/netfx/NetFxFixture.h"

using namespace std::chrono_literals;
using qel::RegHive;
using qel::RegKey;
using qel::RegType;
using qel::RegView;
using qel::test::Machine;
using qel::test::NetFxTest;
using qel::test::Sandbox;

namespace {

// Root of the registered frameworks. MatchRules deletes and recreates this key for each row, so
// one row's frameworks can't answer for the next.
constexpr char kNdp[] = "Software\\Microsoft\\NET Framework Setup\\NDP";
// Holds the InstallRoot and NoGuiFromShim values and the policy subkeys that the 2.0 probe and the
// quiet run depend on.
constexpr char kNetFx[] = "SOFTWARE\\Microsoft\\.NETFramework";

// One framework key under NDP.
struct NdpKey {
  const char* key;                   // below NDP, e.g. "v4\\Full"
  RegType installType = RegType::Dword;  // None: no "Install" value
  const char* version = nullptr;     // nullptr: no "Version" value
};

// One row: the frameworks to register and whether they satisfy the required version. An empty key
// list still leaves the NDP key itself in place, with nothing below it.
struct MatchCase {
  const char* required;
  std::vector<NdpKey> keys;
  bool installed;
};

// Registers one framework. The ASSERT macros return only from this helper, so a caller has to wrap
// the call in ASSERT_NO_FATAL_FAILURE to stop as well.
void WriteNdpKey(const NdpKey& k) {
  RegKey key = qel::test::Machine(std::string(kNdp) + "\\" + k.key);
  ASSERT_TRUE(key);
  switch (k.installType) {
    case RegType::None: break;
    case RegType::Sz: ASSERT_TRUE(key.SetString("Install", "1")); break;
    case RegType::DwordBigEndian:
      // The length 4 is needed: the literal starts with a zero byte, so without it the string
      // would be empty instead of the big-endian bytes 0, 0, 0, 1.
      ASSERT_TRUE(key.SetValue("Install", RegType::DwordBigEndian, std::string("\0\0\0\1", 4)));
      break;
    default: ASSERT_TRUE(key.SetDword("Install", 1)); break;
  }
  if (k.version) {
    ASSERT_TRUE(key.SetString("Version", k.version));
  }
}

using NetFrameworkRegistry = NetFxTest;

TEST_F(NetFrameworkRegistry, MatchRules) {
  const NdpKey v20{"v2.0.50727", RegType::Dword, "2.0.50727.4927"};
  const NdpKey v30{"v3.0", RegType::Dword, "3.0.30729.4926"};
  const NdpKey v35{"v3.5", RegType::Dword, "3.5.30729.4926"};
  const NdpKey v40{"v4\\Full", RegType::Dword, "4.0.30319"};
  const NdpKey v48{"v4\\Full", RegType::Dword, "4.8.04084"};
  // Within the same major the Version value decides: 4.8.04084 covers 4.5, while 4.0.30319
  // doesn't. The two v3.5 rows without a Version show the difference: a 3.5 requirement fails
  // because there is nothing to compare, yet 2.0 passes because the key of the higher major is
  // enough. The limit is major 4, which serves only 4.x requirements.
  const MatchCase cases[] = {
      {"2.0", {v20}, true},
      {"2.0", {v48}, false},  // a 4.x framework never serves an older major
      {"3.5", {v20, v35}, true},
      {"3.5", {v48}, false},
      {"3.5", {v30}, false},
      {"3.0", {v35}, true},
      {"2.0", {v35}, true},   // a 3.x framework serves a 2.x requirement
      {"4.0", {v35}, false},
      {"4.5", {v48}, true},
      {"4.8", {v48}, true},
      {"4.5", {v40}, false},
      {"4.5", {v35, v48}, true},
      {"4.0.30319", {v40}, true},
      {"4.0", {{"v4", RegType::Dword, "4.8.04084"}}, false},  // only v4\Full counts
      {"4.0", {{"v4.0\\Full", RegType::Dword, "4.0.30319"}}, true},
      {"2.0", {{"v1.1.4322", RegType::Dword, "1.1.4322.573"}}, false},
      {"4.5", {{"v4\\Full", RegType::Sz, "4.8.04084"}}, false},  // "Install" as text
      {"4.5", {{"v4\\Full", RegType::DwordBigEndian, "4.8.04084"}}, true},
      {"4.5", {{"v4\\Full", RegType::None, "4.8.04084"}}, false},
      {"3.5", {{"v3.5", RegType::Dword, nullptr}}, false},
      {"2.0", {{"v3.5", RegType::Dword, nullptr}}, true},
      {"4.0", {}, false},
  };
  for (const MatchCase& c : cases) {
    std::string trace = std::string("required ") + c.required + " with";
    for (const NdpKey& k : c.keys) trace += std::string(" ") + k.key + "=" + (k.version ? k.version : "-");
    SCOPED_TRACE(trace);
    // Needed between rows: 4.0 with only v3.5 expects false, and a v4\Full key with 4.8.04084 left
    // by an earlier row could make it true.
    qel::DeleteKey(RegHive::LocalMachine, kNdp);
    ASSERT_TRUE(Machine(kNdp));
    for (const NdpKey& k : c.keys) ASSERT_NO_FATAL_FAILURE(WriteNdpKey(k));
    EXPECT_EQ(IsNetFrameworkInstalled(c.required), c.installed);
  }
}

// Here the NDP key itself is absent, unlike the last row of MatchRules, where it exists but is
// empty.
TEST_F(NetFrameworkRegistry, NoKeyNoFramework) { EXPECT_FALSE(IsNetFrameworkInstalled("2.0")); }

// Requirements of a major other than 2, 3 or 4 never reach the registry: a
// damaged machine hive, which the store reports in the log when it is
// opened, stays unmentioned.
TEST_F(NetFrameworkRegistry, UnknownMajorsSkipTheRegistry) {
  // Nothing has opened the store yet, so its folder has to be made before the damaged file can be
  // put there.
  qel::MakeFolders(box_.Path("var/lib/qel"), 0755);
  Sandbox::WriteFile(MachineFile(), std::string(4096, 'x'));
  ASSERT_TRUE(Sandbox::Exists(MachineFile()));
  for (const char* required : {"1.1", "5.0", "10.0", "x.5", "0"}) {
    EXPECT_FALSE(IsNetFrameworkInstalled(required)) << required;
  }
  // This has to come before the 4.0 query below, which opens the store and so brings the message
  // into the log.
  EXPECT_EQ(Log().find("registry.db"), std::string::npos) << Log();
  // The counter-check: a known major does reach the damaged store and gets logged. Without it, the
  // empty log above could just mean that damage is never reported.
  EXPECT_FALSE(IsNetFrameworkInstalled("4.0"));
  EXPECT_NE(Log().find("registry.db"), std::string::npos) << Log();
}

// Two things must hold together: a policy key whose name starts with v2.0, and an InstallRoot that
// is neither absent, empty nor longer than 129 characters. The rows break one condition at a time.
TEST_F(NetFrameworkRegistry, Net20Present) {
  struct Case {
    const char* policy;               // policy key below .NETFramework, nullptr: none
    std::optional<std::string> root;  // InstallRoot
    bool present;
  };
  const Case cases[] = {
      {"v2.0", "/usr/lib/mono/", true},
      {"v2.0.50727", "/usr/lib/mono/", true},
      {"v2.0", std::string(129, 'r'), true},
      {"v2.0", std::string(130, 'r'), false},  // more than the read buffer holds
      {"v2.0", "", false},
      {"v2.0", std::nullopt, false},
      {"v1.1", "/usr/lib/mono/", false},
      {nullptr, "/usr/lib/mono/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policy ? c.policy : "no policy") + ", root " + (c.root ? *c.root : "absent"));
    // Removes the policy keys as well as InstallRoot; a v2.0 policy left from an earlier row would
    // spoil the v1.1 and no-policy rows.
    qel::DeleteKey(RegHive::LocalMachine, kNetFx);
    RegKey root = Machine(kNetFx);
    ASSERT_TRUE(root);
    if (c.root) {
      ASSERT_TRUE(root.SetString("InstallRoot", *c.root));
    }
    if (c.policy) {
      // The key is created without values, so its existence alone has to count.
      ASSERT_TRUE(Machine(std::string(kNetFx) + "\\policy\\" + c.policy));
    }
    EXPECT_EQ(IsNet20Present(), c.present);
  }
}

using CheckProgramRun = NetFxTest;

TEST_F(CheckProgramRun, ExitCodeDecides) {
  qel::MakeFolders(box_.Path("dir with blanks"), 0755);
  // Blanks in both the folder and the file name show that the path is taken whole and not split
  // into a program and arguments.
  const std::string program = box_.Path("dir with blanks/check program");
  struct Case {
    const char* body;  // nullptr: no such file
    mode_t mode;
    bool passed;
  };
  // Only a normal end with code 0 passes. A non-zero code, death by a signal, a file without
  // execute permission and a missing file all give false.
  for (const Case& c : {Case{"exit 0", 0755, true}, Case{"exit 3", 0755, false}, Case{"kill -9 $$", 0755, false},
                        Case{"exit 0", 0644, false}, Case{nullptr, 0, false}}) {
    SCOPED_TRACE(std::string(c.body ? c.body : "missing") + " mode " + std::to_string(c.mode));
    // The last row needs the file gone, and the row before it leaves one behind.
    unlink(program.c_str());
    if (c.body) Script(program, c.body, c.mode);
    EXPECT_EQ(RunCheckProgram(program), c.passed);
  }
  EXPECT_FALSE(RunCheckProgram(""));
}

// A bare file name is the file in the working folder, never a PATH lookup.
TEST_F(CheckProgramRun, BareNameIsNotLookedUpOnPath) {
  // This decoy would exit with 0, so a PATH lookup would turn the first expectation below true.
  OnPath("check", "exit 0");
  // The working folder belongs to the whole process, which is why the test moves out of work_
  // again at its end.
  ASSERT_EQ(chdir(work_.c_str()), 0);
  EXPECT_FALSE(RunCheckProgram("check"));
  Script(work_ + "check", "exit 0");
  EXPECT_TRUE(RunCheckProgram("check"));
  ASSERT_EQ(chdir(box_.root().c_str()), 0);
}

TEST_F(CheckProgramRun, HangingProgramIsKilledAtTheBound) {
  qel::Settings::Mutable().timings.checkProgramMs = 300;
  const std::string pidFile = box_.Path("pid");
  // The shell writes its own pid and then exec turns it into sleep under that same pid. The pid in
  // the file is therefore the sleeping process, and no second process is left when it is killed.
  Script(box_.Path("hang"), "echo $$ > '" + pidFile + "'\nexec /bin/sleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RunCheckProgram(box_.Path("hang")));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower limit shows that the program got its full 300 ms. The upper one is generous for a
  // slow machine, yet far below the 30 s the program would sleep if nobody killed it.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
  EXPECT_NE(Log().find("still running after 300 ms, killed"), std::string::npos) << Log();

  // The child is gone (or a zombie about to be reaped), not sleeping on. A
  // child killed before it wrote its pid left nothing behind either.
  const std::string pid = Sandbox::ReadFile(pidFile).substr(0, Sandbox::ReadFile(pidFile).find('\n'));
  // Reads the state letter from /proc, which stands two characters after the ")" closing the
  // program name: in "123 (sleep) S" the parenthesis is at index 10 and S at 12. The search runs
  // from the end because the name may itself contain a parenthesis. A missing entry or state Z
  // counts as gone.
  auto alive = [&] {
    if (pid.empty()) return false;
    int fd = open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    std::string stat(text, static_cast<size_t>(n));
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
  };
  // Gives the system up to 500 × 10 ms, about 5 s, to clear the killed process away.
  for (int i = 0; i < 500 && alive(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive()) << "pid " << pid;
}

// The quiet run sets NoGuiFromShim for the program's run and restores it,
// whatever the program's result. The program reads the value with qelreg.
TEST_F(CheckProgramRun, QuietRunRestoresNoGuiFromShim) {
  const std::string seen = box_.Path("seen");
  const std::string program = box_.Path("check");
  // The query runs in a separate process, so it sees the value only if the quiet run has already
  // written it to the shared registry. The full path to qelreg is needed because PATH holds just
  // the sandbox's bin folder.
  const std::string query =
      "'" + qel::test::BuildPath("tools/qelreg/qelreg") + "' query 'HKLM\\" + kNetFx + "' /v NoGuiFromShim > '" + seen + "'";
  struct Case {
    std::optional<uint32_t> before;  // the DWORD before the run, nullopt: absent
    int exitCode;
    std::optional<uint32_t> after;
  };
  // Only a previous 1 survives the run. A previous 0 isn't put back: the value is gone afterwards,
  // just as if it had been absent before.
  const Case cases[] = {
      {std::nullopt, 0, std::nullopt},
      {std::nullopt, 7, std::nullopt},
      {0u, 0, std::nullopt},
      {1u, 0, 1u},
      {1u, 7, 1u},
  };
  RegKey root = Machine(kNetFx);
  // InstallRoot and the v2.0 policy make .NET 2.0 count as present; without them the quiet run
  // refuses to start the program, as QuietRunNeedsNet20 shows.
  ASSERT_TRUE(root.SetString("InstallRoot", "/usr/lib/mono/"));
  ASSERT_TRUE(Machine(std::string(kNetFx) + "\\policy\\v2.0"));
  for (const Case& c : cases) {
    SCOPED_TRACE("before " + (c.before ? std::to_string(*c.before) : std::string("absent")) + ", exit " +
                 std::to_string(c.exitCode));
    root.DeleteValue("NoGuiFromShim");
    if (c.before) {
      ASSERT_TRUE(root.SetDword("NoGuiFromShim", *c.before));
    }
    // The exit line comes last, so the script ends with the row's code whatever the query
    // returned.
    Script(program, query + "\nexit " + std::to_string(c.exitCode));
    EXPECT_EQ(RunCheckProgramQuiet(program), c.exitCode == 0);
    EXPECT_NE(Sandbox::ReadFile(seen).find("NoGuiFromShim    REG_DWORD    0x1"), std::string::npos)
        << Sandbox::ReadFile(seen);
    EXPECT_EQ(root.GetDword("NoGuiFromShim"), c.after);
    if (!c.after) {
      EXPECT_FALSE(root.GetValue("NoGuiFromShim"));
    }
  }
  // The last row left this file, so it must go before its absence can show that nothing ran.
  unlink(seen.c_str());
  EXPECT_FALSE(RunCheckProgramQuiet(""));
  EXPECT_FALSE(Sandbox::Exists(seen));
}

TEST_F(CheckProgramRun, QuietRunNeedsNet20) {
  const std::string ran = box_.Path("ran");
  // The script would end with 0, so a false result comes from the missing .NET 2.0 and not from
  // the program. The marker file shows whether it was started at all.
  Script(box_.Path("check"), "echo > '" + ran + "'");
  EXPECT_FALSE(RunCheckProgramQuiet(box_.Path("check")));
  EXPECT_FALSE(Sandbox::Exists(ran));
}

using CompatLayer = NetFxTest;

TEST_F(CompatLayer, BothViewsGetTheShortenedLayer) {
  constexpr char kLayers[] = "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
  const std::string program = "/opt/Tessaravine/setup tool.exe";
  std::string layer;
  // Each pair is two code points but three bytes, 90 bytes in all. The expected 49 code points
  // take 24 × 3 + 2 = 74 bytes, so a limit counted in bytes, or a cut inside a character, would
  // give a different text.
  for (int i = 0; i < 30; ++i) layer += "\xC3\xA9~";  // 60 code points
  std::string first49;  // 24 pairs and one more "é"
  for (int i = 0; i < 24; ++i) first49 += "\xC3\xA9~";
  first49 += "\xC3\xA9";
  SetCompatLayer(program, layer);
  // The same value must be found in the 64-bit and the 32-bit view, under the program's full path
  // as the value name.
  for (RegView view : {RegView::View64, RegView::View32}) {
    RegKey key = RegKey::Open(RegHive::LocalMachine, kLayers, view);
    ASSERT_TRUE(key);
    EXPECT_EQ(key.GetString(program), first49);
  }
  // A short layer is stored unchanged and replaces the earlier one for the same program.
  SetCompatLayer(program, "WINXPSP3");
  EXPECT_EQ(RegKey::Open(RegHive::LocalMachine, kLayers, RegView::View64).GetString(program), "WINXPSP3");
}

}  // namespace
