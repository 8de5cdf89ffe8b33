// The overall .NET verdict with the real check program: this test executable
// carries nfwchk as resource EXE 105 and its configuration as XML 109, so
// CheckNetFramework writes, runs and removes them as qel does. The runtimes
// are fake dotnet and mono scripts on a sandboxed PATH.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/Resources.h"
#include "sysenv/NetFramework.h"
#include "tests/netfx/NetFxFixture.h"

using qel::test::NetFxTest;
using qel::test::Sandbox;

namespace {

// Fake runtimes. A dotnet that starts lists an ASP.NET and a core runtime.
constexpr char kDotnetStarts[] =
    "[ \"$1\" = --list-runtimes ] || exit 2\n"
    "echo 'Microsoft.AspNetCore.App 8.0.1 [/usr/share/dotnet/shared/Microsoft.AspNetCore.App]'\n"
    "echo 'Microsoft.NETCore.App 8.0.1 [/usr/share/dotnet/shared/Microsoft.NETCore.App]'";
constexpr char kDotnetAspOnly[] = "echo 'Microsoft.AspNetCore.App 8.0.1 [/usr/share/dotnet/shared/Microsoft.AspNetCore.App]'";
constexpr char kDotnetFails[] =
    "echo 'Microsoft.NETCore.App 8.0.1 [/usr/share/dotnet/shared/Microsoft.NETCore.App]'\n"
    "echo 'cannot load libhostfxr.so' >&2\nexit 131";
constexpr char kDotnetHangs[] = "exec /bin/sleep 30";
constexpr char kMonoStarts[] =
    "[ \"$1\" = --version ] || exit 2\n"
    "echo 'Mono JIT compiler version 6.8.0.105 (Debian 6.8.0.105+dfsg-3.3 Wed Jun  7 12:12:31 UTC 2023)'\n"
    "echo 'Copyright (C) 2002-2014 Novell, Inc, Xamarin Inc and Contributors. www.mono-project.com'";
constexpr char kMonoFails[] = "exit 1";

class CheckNetFrameworkTest : public NetFxTest {
 protected:
  // Installs the fake runtimes (nullptr: none). Each first appends the check
  // program's configuration, as it lies beside the program, to the marker
  // file: the marker shows that a runtime was asked at all.
  void Runtimes(const char* dotnet, const char* mono) const {
    const std::string note = "/bin/cat '" + work_ + "NFWCHK.exe.config' >> '" + Marker() + "' 2>/dev/null\n";
    if (dotnet) OnPath("dotnet", note + dotnet);
    if (mono) OnPath("mono", note + mono);
  }
  std::string Marker() const { return box_.Path("asked"); }
  void RegisterFramework(const char* key, const char* version) const {
    qel::RegKey k = qel::test::Machine(std::string("Software\\Microsoft\\NET Framework Setup\\NDP\\") + key);
    ASSERT_TRUE(k.SetDword("Install", 1));
    ASSERT_TRUE(k.SetString("Version", version));
  }
  void ExpectNoCheckFiles() const {
    EXPECT_FALSE(Sandbox::Exists(work_ + "NFWCHK.exe"));
    EXPECT_FALSE(Sandbox::Exists(work_ + "NFWCHK.exe.config"));
  }
};

TEST_F(CheckNetFrameworkTest, CarriesTheCheckProgram) {
  std::string program, config;
  ASSERT_TRUE(qel::FindResource("EXE", qel::kResCheckProgram, &program));
  EXPECT_EQ(program, Sandbox::ReadFile(qel::test::BuildPath("tools/nfwchk/nfwchk")));
  ASSERT_TRUE(qel::FindResource("XML", qel::kResCheckConfig, &config));
  for (const char* text : {"<startup useLegacyV2RuntimeActivationPolicy=\"true\">",
                           "<supportedRuntime version=\"v2.0.50727\"/>", "<supportedRuntime version=\"v4.0\"/>"}) {
    EXPECT_NE(config.find(text), std::string::npos) << text;
  }
}

TEST_F(CheckNetFrameworkTest, Verdicts) {
  struct Case {
    const char* name;
    const char* required;
    const char* registered;  // version registered under NDP\v4\Full or NDP\v2.0.50727, nullptr: none
    const char* dotnet;
    const char* mono;
    bool verdict;
    bool runtimeAsked;  // a fake runtime was started by the check program
  };
  const Case cases[] = {
      {"nothing required", "", nullptr, kDotnetStarts, nullptr, true, false},
      {"4.5 by the registry", "4.5", "4.8.04084", kDotnetStarts, nullptr, true, false},
      {"4.5 missing, runtime ignored", "4.5", nullptr, kDotnetStarts, kMonoStarts, false, false},
      {"2.0 with 4.8 only: the program decides", "2.0", "4.8.04084", kDotnetStarts, nullptr, true, true},
      {"2.0 with 4.8 only, no runtime", "2.0", "4.8.04084", nullptr, nullptr, false, false},
      {"2.0 registered but no runtime starts", "2.0", "2.0.50727.4927", kDotnetFails, kMonoFails, false, true},
      {"dotnet without a core runtime", "2.0", nullptr, kDotnetAspOnly, nullptr, false, true},
      {"dotnet fails, mono starts", "2.0", nullptr, kDotnetFails, kMonoStarts, true, true},
      {"mono alone starts", "2.0", nullptr, nullptr, kMonoStarts, true, true},
      {"mono alone fails", "2.0", nullptr, nullptr, kMonoFails, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::DeleteKey(qel::RegHive::LocalMachine, "Software\\Microsoft\\NET Framework Setup");
    if (c.registered) {
      ASSERT_NO_FATAL_FAILURE(RegisterFramework(c.registered[0] == '4' ? "v4\\Full" : "v2.0.50727", c.registered));
    }
    for (const char* name : {"dotnet", "mono"}) unlink((bin_ + "/" + name).c_str());
    unlink(Marker().c_str());
    Runtimes(c.dotnet, c.mono);

    EXPECT_EQ(CheckNetFramework(c.required, work_), c.verdict);
    ExpectNoCheckFiles();
    EXPECT_EQ(Sandbox::Exists(Marker()), c.runtimeAsked);
    if (c.runtimeAsked) {
      EXPECT_NE(Sandbox::ReadFile(Marker()).find("useLegacyV2RuntimeActivationPolicy"), std::string::npos);
    }
  }
}

// nfwchk gives each runtime its own bound and kills one that hangs.
TEST_F(CheckNetFrameworkTest, HangingRuntimeIsKilledByTheProgram) {
  Sandbox::WriteFile(box_.Path("settings.json"), R"({"timings": {"check_runtime_ms": 1500}})");
  setenv("QEL_SETTINGS", box_.Path("settings.json").c_str(), 1);
  Runtimes(kDotnetHangs, kMonoStarts);
  EXPECT_TRUE(CheckNetFramework("2.0", work_));
  ExpectNoCheckFiles();
}

// Files left by an earlier run are replaced whole; the folder may lack its "/".
TEST_F(CheckNetFrameworkTest, StaleFilesAreReplaced) {
  Sandbox::WriteFile(work_ + "NFWCHK.exe", std::string(4 << 20, '\x7f'));
  Sandbox::WriteFile(work_ + "NFWCHK.exe.config", std::string(1 << 16, '<'));
  chmod((work_ + "NFWCHK.exe").c_str(), 0644);
  Runtimes(kDotnetStarts, nullptr);
  EXPECT_TRUE(CheckNetFramework("2.0", work_.substr(0, work_.size() - 1)));
  ExpectNoCheckFiles();
  std::string config;
  ASSERT_TRUE(qel::FindResource("XML", qel::kResCheckConfig, &config));
  EXPECT_EQ(Sandbox::ReadFile(Marker()), config);
}

TEST_F(CheckNetFrameworkTest, UnwritableWorkFolderFails) {
  Runtimes(kDotnetStarts, kMonoStarts);
  EXPECT_FALSE(CheckNetFramework("2.0", box_.Path("missing/")));
  EXPECT_FALSE(Sandbox::Exists(Marker()));
}

// What nfwchk prints, run directly.
TEST_F(CheckNetFrameworkTest, ProgramReportLines) {
  struct Case {
    const char* dotnet;
    const char* mono;
    int exitCode;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {kDotnetStarts, nullptr, 0, {".Net Framework 2.0 Microsoft.NETCore.App 8.0.1 is well.\n"}},
      {kDotnetFails, kMonoStarts, 0,
       {"Check .Net Framework 2.0 Error: dotnet --list-runtimes ended with exit code 131.\n",
        ".Net Framework 2.0 mono 6.8.0.105 is well.\n"}},
      {nullptr, nullptr, 1,
       {"Check .Net Framework 2.0 Error: dotnet is not found on PATH.\n",
        "Check .Net Framework 2.0 Error: mono is not found on PATH.\n"}},
      {kDotnetAspOnly, kMonoFails, 1,
       {"Check .Net Framework 2.0 Error: dotnet lists no Microsoft.NETCore.App or Microsoft.NETFramework runtime.\n",
        "Check .Net Framework 2.0 Error: mono --version ended with exit code 1.\n"}},
  };
  for (const Case& c : cases) {
    for (const char* name : {"dotnet", "mono"}) unlink((bin_ + "/" + name).c_str());
    Runtimes(c.dotnet, c.mono);
    std::string out;
    EXPECT_EQ(qel::test::RunShell("'" + qel::test::BuildPath("tools/nfwchk/nfwchk") + "' 2>/dev/null", &out),
              c.exitCode);
    std::string expected;
    for (const std::string& line : c.lines) expected += line;
    EXPECT_EQ(out, expected);
  }
}

}  // namespace
