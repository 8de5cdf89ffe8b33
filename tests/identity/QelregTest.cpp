// Round trips through the real qelreg program, and what it says when a
// command or the store is wrong.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/Registry.h"
#include "tests/identity/IdentityFixture.h"

using qel::RegHive;
using qel::RegKey;
using qel::RegView;
using qel::test::IdentityTest;

namespace {

// Drives the built program through a shell inside the sandbox. The tests then compare its output
// and exit code with what RegKey sees in the same store, so program and library check each other
// in both directions.
class Qelreg : public IdentityTest {
 protected:
  // Runs qelreg with the arguments (a shell text); answers the exit code,
  // the standard output in *out.
  // The standard error goes to err_.
  int Run(const std::string& args, std::string* out = nullptr, const std::string& input = "") {
    const std::string errFile = box_.Path("qelreg.err");
    std::string cmd = "'" + qel::test::BuildPath("tools/qelreg/qelreg") + "' " + args + " 2>'" + errFile + "'";
    // The input is printf's format string, so the two characters \n in it become a line end, and
    // it must hold no percent sign or single quote. The exit code of a pipe is that of its last
    // command, here qelreg. With no input, /dev/null gives a prompt an immediate end of file
    // instead of leaving it waiting.
    if (!input.empty()) cmd = "printf '" + input + "' | " + cmd;
    else cmd += " </dev/null";
    const int code = qel::test::RunShell(cmd, out);
    // Each run overwrites the file, so err_ holds the messages of the latest run alone.
    err_ = qel::test::Sandbox::ReadFile(errFile);
    return code;
  }
  std::string err_;
};

TEST_F(Qelreg, AddThenQueryInRegExeManner) {
  std::string out;
  ASSERT_EQ(Run(R"(add 'HKLM\Software\Vendor' /v Name /d 'hello world' /f)", &out), 0);
  EXPECT_EQ(out, "The operation completed successfully.\n");
  // The key is not quoted here, so the shell turns each doubled backslash into one before qelreg
  // sees it.
  ASSERT_EQ(Run(R"(add HKEY_LOCAL_MACHINE\\Software\\Vendor /ve /d first /f)"), 0);
  ASSERT_EQ(Run(R"(add 'HKLM\Software\Vendor' /v PID /t REG_DWORD /d 0x1F /f)"), 0);
  ASSERT_EQ(Run(R"(add 'HKLM\Software\Vendor\Sub' /f)"), 0);

  ASSERT_EQ(Run(R"(query 'HKLM\Software\Vendor')", &out), 0);
  // Values come back in the order they were added, not sorted, and a subkey is listed by its path
  // without its values. The 0x1F typed above is printed as 0x1f.
  EXPECT_EQ(out,
            "\n"
            "HKEY_LOCAL_MACHINE\\Software\\Vendor\n"
            "    Name    REG_SZ    hello world\n"
            "    (Default)    REG_SZ    first\n"
            "    PID    REG_DWORD    0x1f\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\Software\\Vendor\\Sub\n");
  ASSERT_EQ(Run(R"(query 'hklm\software\vendor' /v pid)", &out), 0);
  EXPECT_EQ(out, "\nHKEY_LOCAL_MACHINE\\software\\vendor\n    pid    REG_DWORD    0x1f\n\n");  // names as typed
  // An unset default value is still a success with a placeholder text, unlike a named value that
  // is missing, which gives exit code 1.
  ASSERT_EQ(Run(R"(query 'HKLM\Software\Vendor\Sub' /ve)", &out), 0);
  EXPECT_EQ(out, "\nHKEY_LOCAL_MACHINE\\Software\\Vendor\\Sub\n    (Default)    REG_SZ    (value not set)\n\n");

  // What qelreg wrote is what the store reads, in the default (32-bit) view.
  RegKey key = RegKey::Open(RegHive::LocalMachine, "Software\\WOW6432Node\\Vendor", RegView::View64);
  ASSERT_TRUE(key);
  EXPECT_EQ(key.GetString("Name"), "hello world");
  EXPECT_EQ(key.GetString(""), "first");
  EXPECT_EQ(key.GetDword("PID"), 31u);
}

TEST_F(Qelreg, ViewsAndHives) {
  ASSERT_EQ(Run(R"(add 'HKLM\Software\V' /v where /d native /f /reg:64)"), 0);
  ASSERT_EQ(Run(R"(add 'HKLM\Software\V' /v where /d wow /f /reg:32)"), 0);
  ASSERT_EQ(Run(R"(add 'HKCU\Software\V' /v where /d user /f)"), 0);
  ASSERT_EQ(Run(R"(add 'HKCR\.qel' /ve /d qelfile /f)"), 0);
  EXPECT_EQ(RegKey::Open(RegHive::LocalMachine, "Software\\V", RegView::View64).GetString("where"), "native");
  // No view is named here, and the answer is wow, so the default view is the 32-bit one.
  EXPECT_EQ(RegKey::Open(RegHive::LocalMachine, "Software\\V").GetString("where"), "wow");
  EXPECT_EQ(RegKey::Open(RegHive::CurrentUser, "Software\\V").GetString("where"), "user");
  EXPECT_EQ(RegKey::Open(RegHive::ClassesRoot, ".qel").GetString(""), "qelfile");

  // The store's writes are what qelreg reads.
  ASSERT_TRUE(RegKey::Create(RegHive::LocalMachine, "Software\\W", RegView::View64).SetDword("n", 7));
  std::string out;
  // The value was written in the 64-bit view, so a query without /reg:64 looks in the other view
  // and fails.
  EXPECT_EQ(Run(R"(query 'HKLM\Software\W' /v n)", &out), 1);
  ASSERT_EQ(Run(R"(query 'HKLM\Software\W' /v n /reg:64)", &out), 0);
  EXPECT_NE(out.find("    n    REG_DWORD    0x7\n"), std::string::npos) << out;
}

TEST_F(Qelreg, DeleteValuesAndKeys) {
  ASSERT_EQ(Run(R"(add 'HKLM\Software\D\Child' /v a /d 1 /f)"), 0);
  ASSERT_EQ(Run(R"(add 'HKLM\Software\D' /v b /d 2 /f)"), 0);
  ASSERT_EQ(Run(R"(add 'HKLM\Software\D' /ve /d 3 /f)"), 0);

  // The value was added as b; names match without regard to case.
  EXPECT_EQ(Run(R"(delete 'HKLM\Software\D' /v B /f)"), 0);
  EXPECT_FALSE(RegKey::Open(RegHive::LocalMachine, "Software\\D").GetValue("b"));
  EXPECT_EQ(Run(R"(delete 'HKLM\Software\D' /v b /f)"), 1);
  EXPECT_EQ(Run(R"(delete 'HKLM\Software\D' /ve /f)"), 0);
  EXPECT_FALSE(RegKey::Open(RegHive::LocalMachine, "Software\\D").GetValue(""));

  // Deleting a key takes its subkeys along, so Child needs no delete of its own.
  EXPECT_EQ(Run(R"(delete 'HKLM\Software\D' /f)"), 0);
  EXPECT_FALSE(RegKey::Open(RegHive::LocalMachine, "Software\\D\\Child"));
  EXPECT_EQ(Run(R"(query 'HKLM\Software\D')"), 1);
  EXPECT_EQ(Run(R"(delete 'HKLM\Software\D' /f)"), 1);
}

TEST_F(Qelreg, PromptsWithoutForce) {
  ASSERT_EQ(Run(R"(add 'HKCU\Software\P' /v v /d old /f)"), 0);
  // The value already exists, so add without /f asks before overwriting. A no, or the end of input
  // in the next run, gives exit code 1 and leaves the old value.
  EXPECT_EQ(Run(R"(add 'HKCU\Software\P' /v v /d new)", nullptr, "n\\n"), 1);
  EXPECT_EQ(Run(R"(add 'HKCU\Software\P' /v v /d new)"), 1);  // no answer at all
  EXPECT_EQ(RegKey::Open(RegHive::CurrentUser, "Software\\P").GetString("v"), "old");
  EXPECT_EQ(Run(R"(add 'HKCU\Software\P' /v v /d new)", nullptr, "yes\\n"), 0);
  EXPECT_EQ(RegKey::Open(RegHive::CurrentUser, "Software\\P").GetString("v"), "new");
  EXPECT_EQ(Run(R"(delete 'HKCU\Software\P')", nullptr, "no\\n"), 1);
  EXPECT_TRUE(RegKey::Open(RegHive::CurrentUser, "Software\\P"));
  EXPECT_EQ(Run(R"(delete 'HKCU\Software\P')", nullptr, "y\\n"), 0);
  EXPECT_FALSE(RegKey::Open(RegHive::CurrentUser, "Software\\P"));
}

TEST_F(Qelreg, RejectsBadCommandsWithExitCodeOne) {
  // The bad commands that name a key mostly aim at Software\A, so one applied in part would leave
  // a trace for the check after the loop. The value 0x100000000 is 2^32, one more than a DWORD can
  // hold. Inside the single quotes the shell keeps backslashes as they are, so four in these
  // literals reach qelreg as two.
  for (const char* args : {
           "",
           "list 'HKLM\\Software'",
           "add",
           "add 'HKXX\\Software\\A' /f",
           "add 'HKLM\\Software\\A' /v",
           "add 'HKLM\\Software\\A' /v a /ve /f",
           "add 'HKLM\\Software\\A' /v a /t REG_WHAT /d 1 /f",
           "add 'HKLM\\Software\\A' /v a /t REG_DWORD /d twelve /f",
           "add 'HKLM\\Software\\A' /v a /t REG_DWORD /d 0x100000000 /f",
           "add 'HKLM\\Software\\A' /v a /reg:32 /reg:64 /f",
           "query 'HKLM\\Software\\A' /d x",
           "delete HKLM /f",
           "add 'HKLM\\Software\\A' extra",
           "add 'HKLM\\Software\\\\A' /f",  // an empty name between doubled backslashes
           "add 'HKLM\\\\Software' /f",
           "add 'HKLM\\Software\\A\\\\' /f",
       }) {
    EXPECT_EQ(Run(args), 1) << args;
  }
  // This must come before the add with one trailing backslash, which does create the key.
  EXPECT_FALSE(RegKey::Open(RegHive::LocalMachine, "Software\\A"));
  EXPECT_EQ(Run("/?"), 0);
  // One trailing backslash names the key itself.
  EXPECT_EQ(Run(R"(add 'HKLM\Software\A\' /f)"), 0);
  EXPECT_TRUE(RegKey::Open(RegHive::LocalMachine, "Software\\A"));
}

// The usage says where this run's store lives.
TEST_F(Qelreg, HelpNamesTheStore) {
  std::string out;
  ASSERT_EQ(Run("/?", &out), 0);
  // The sandbox's own paths must appear, so the help has to work out the locations in effect for
  // this run and not print fixed ones.
  EXPECT_NE(out.find(MachineFile()), std::string::npos) << out;
  EXPECT_NE(out.find(UserFile()), std::string::npos) << out;
  EXPECT_NE(out.find("without QEL_SYSROOT"), std::string::npos) << out;
  EXPECT_EQ(Run("--help", &out), 0);
}

// A failure says what went wrong; a damaged store is never replaced.
TEST_F(Qelreg, ErrorsSayWhatWentWrong) {
  ASSERT_EQ(Run(R"(add 'HKLM\Software\E' /v a /d 1 /f)"), 0);
  EXPECT_EQ(Run(R"(query 'HKLM\Software\Missing')"), 1);
  EXPECT_NE(err_.find("no such key: HKEY_LOCAL_MACHINE\\Software\\Missing"), std::string::npos) << err_;
  EXPECT_EQ(Run(R"(delete 'HKLM\Software\E' /v b /f)"), 1);
  EXPECT_NE(err_.find("no such value: b"), std::string::npos) << err_;

  using qel::test::Sandbox;
  // A good file, taken after a successful add, is the base for the damaged case. That case keeps
  // the first 1024 bytes and fills the rest with one byte value, so the file still passes as a
  // database and gives a different message from plain junk. The file must be at least 1024 bytes
  // long or the subtraction wraps.
  const std::string good = Sandbox::ReadFile(MachineFile());
  struct Case {
    const char* name;
    std::string contents;
    const char* says;
  } const cases[] = {
      {"not a database", std::string(5000, 'G'), "is not a registry database"},
      {"damaged", good.substr(0, 1024) + std::string(good.size() - 1024, '\x5a'), "malformed"},
      {"empty", "", "is empty (0 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox::WriteFile(MachineFile(), c.contents);
    EXPECT_EQ(Run(R"(query 'HKLM\Software\E')"), 1);
    EXPECT_NE(err_.find(c.says), std::string::npos) << err_;
    EXPECT_EQ(Run(R"(add 'HKLM\Software\E' /v a /d 2 /f)"), 1);
    EXPECT_NE(err_.find(c.says), std::string::npos) << err_;
    // Checked after both a query and an add, so neither may repair, replace or initialise the
    // file, not even the empty one.
    EXPECT_EQ(Sandbox::ReadFile(MachineFile()), c.contents);
  }
}

TEST_F(Qelreg, OtherTypes) {
  std::string out;
  ASSERT_EQ(Run(R"(add 'HKLM\Software\T' /v m /t REG_MULTI_SZ /d 'a\0b' /f)"), 0);
  ASSERT_EQ(Run(R"(add 'HKLM\Software\T' /v b /t REG_BINARY /d 00ff7a /f)"), 0);
  ASSERT_EQ(Run(R"(add 'HKLM\Software\T' /v be /t REG_DWORD_BIG_ENDIAN /d 1 /f)"), 0);
  ASSERT_EQ(Run(R"(add 'HKLM\Software\T' /v q /t REG_QWORD /d 0x100000000 /f)"), 0);
  RegKey key = RegKey::Open(RegHive::LocalMachine, "Software\\T");
  // Each string ends in a zero byte and one more closes the list: a, 0, b, 0, 0 makes 5 bytes. The
  // explicit lengths here keep std::string from stopping at the first zero.
  EXPECT_EQ(key.GetValue("m")->data, std::string("a\0b\0\0", 5));
  EXPECT_EQ(key.GetValue("b")->data, std::string("\x00\xff\x7a", 3));
  EXPECT_EQ(key.GetValue("be")->AsDword(), 1u);
  // The number is 2^32 stored with the lowest byte first, so the 1 lands in the fifth of eight
  // bytes.
  EXPECT_EQ(key.GetValue("q")->data, std::string("\0\0\0\0\1\0\0\0", 8));
  ASSERT_EQ(Run(R"(query 'HKLM\Software\T')", &out), 0);
  EXPECT_EQ(out,
            "\nHKEY_LOCAL_MACHINE\\Software\\T\n"
            "    m    REG_MULTI_SZ    a\\0b\n"
            "    b    REG_BINARY    00FF7A\n"
            "    be    REG_DWORD_BIG_ENDIAN    0x1\n"
            "    q    REG_QWORD    0x100000000\n\n");
}

}  // namespace
