// `qel --reg ARGS`: the registry command inside the installer, answering as
// qelreg does, on the same store.
#include <gtest/gtest.h>

#include <string>

#include "platform/Registry.h"
#include "tests/support/Sandbox.h"

using qel::test::BuildPath;
using qel::test::RunShell;
using qel::test::Sandbox;

namespace {

// Standard input is empty, so a program that asks for confirmation meets the end of input instead
// of waiting. `args` goes to the shell as it is, which is why callers put key paths in single
// quotes to keep the backslashes.
int RunProgram(const std::string& program, const std::string& args, std::string* out) {
  return RunShell("'" + program + "' " + args + " 2>&1 </dev/null", out);
}
int Qel(const std::string& args, std::string* out) { return RunProgram(BuildPath("app/qel"), "--reg " + args, out); }
int Qelreg(const std::string& args, std::string* out) { return RunProgram(BuildPath("tools/qelreg/qelreg"), args, out); }

}  // namespace

TEST(RegCommand, RoundTripThroughQelAndQelreg) {
  Sandbox box;
  std::string out, expected;
  ASSERT_EQ(Qel(R"(add 'HKLM\Software\Acme\Gadget' /v DisplayVersion /d '1.2.3' /f)", &out), 0) << out;
  EXPECT_EQ(out, "The operation completed successfully.\n");
  // This value goes in with /reg:64, while DisplayVersion was added without a view. The plain
  // query below must list DisplayVersion alone, and Installed is read back through View64.
  ASSERT_EQ(Qel(R"(add 'HKLM\Software\Acme\Gadget' /v Installed /t REG_DWORD /d 1 /f /reg:64)", &out), 0) << out;

  // qelreg and the store read what qel wrote; qel reads what qelreg wrote.
  ASSERT_EQ(Qelreg(R"(query 'HKLM\Software\Acme\Gadget')", &expected), 0);
  EXPECT_EQ(expected, "\nHKEY_LOCAL_MACHINE\\Software\\Acme\\Gadget\n    DisplayVersion    REG_SZ    1.2.3\n\n");
  ASSERT_EQ(Qel(R"(query 'HKLM\Software\Acme\Gadget')", &out), 0);
  EXPECT_EQ(out, expected);
  qel::RegKey key = qel::RegKey::Open(qel::RegHive::LocalMachine, "Software\\Acme\\Gadget", qel::RegView::View64);
  ASSERT_TRUE(key);
  EXPECT_EQ(key.GetDword("Installed"), 1u);
  ASSERT_EQ(Qelreg(R"(add 'HKCU\Software\Acme' /v Lang /d Deutsch /f)", &out), 0);
  ASSERT_EQ(Qel(R"(query 'HKCU\Software\Acme' /v Lang)", &out), 0);
  EXPECT_EQ(out, "\nHKEY_CURRENT_USER\\Software\\Acme\n    Lang    REG_SZ    Deutsch\n\n");

  ASSERT_EQ(Qel(R"(delete 'HKLM\Software\Acme\Gadget' /f)", &out), 0) << out;
  // Once the key is deleted both programs must fail with 1 and the same text; here `out` holds
  // qelreg's answer and `expected` holds qel's.
  EXPECT_EQ(Qelreg(R"(query 'HKLM\Software\Acme\Gadget')", &out), 1);
  EXPECT_EQ(Qel(R"(query 'HKLM\Software\Acme\Gadget')", &expected), 1);
  EXPECT_EQ(expected, out);

  // Errors and help read the same; the installer itself never starts.
  for (const char* args : {"", "frobnicate", R"(add 'HKXX\Software')", "/?"}) {
    // qelreg's status and text serve as the reference, so the wording of the messages is not
    // repeated in this test.
    const int code = Qelreg(args, &expected);
    EXPECT_EQ(Qel(args, &out), code) << args;
    EXPECT_EQ(out, expected) << args;
  }
  EXPECT_FALSE(Sandbox::Exists(box.Path("tmp/Tessaravine")));
}

TEST(RegCommand, VersionIsTheVersionRecord) {
  Sandbox box;
  std::string out;
  ASSERT_EQ(RunProgram(BuildPath("app/qel"), "--version", &out), 0);
  // Line ends are cut from the file's text and one newline is added back in the comparison, so
  // version.txt may end in none, one or several.
  std::string version = Sandbox::ReadFile(qel::test::SourcePath("resources/version.txt"));
  while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) version.pop_back();
  EXPECT_EQ(out, "qel " + version + "\n");
}
