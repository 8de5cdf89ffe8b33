/*
 * Checks how QEL starts, waits for and kills programs by launching a real child and comparing what
 * it reports. Control passes through the environment: a test sets QEL_CHILD_MODE, starts the
 * child, waits for it, then reads the file named by QEL_CHILD_OUT. The mode must therefore be set
 * before the start, and the file read only after the child has ended. Environment variables belong
 * to the whole test process, so each start sees the values left by the latest setenv.
 * Parameterised fixtures repeat cases directly and as the acting user.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/CommandLine.h"
#include "platform/Process.h"
#include "platform/base/Paths.h"
#include "tests/support/Sandbox.h"

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using qel::test::Sandbox;

namespace {

// A sandbox with a copy of the test child in it and the child's output
// file. In acting-user mode (root only) QEL acts for "nobody" through
// SUDO_UID, and the sandbox is opened up so that user can run the copy and
// write the output.
class ProcessTest : public testing::Test {
 protected:
  void SetUp() override { Prepare(false); }
  // Some cases narrow PATH; the sandbox's clean-up needs it back.
  void TearDown() override { setenv("PATH", path_.c_str(), 1); }

  // RunsAsTheActingUser calls this again after SetUp has run, so every step must tolerate the
  // folders and the copy of an earlier call. GTEST_SKIP returns from this function only; a test
  // body that calls it has to check IsSkipped itself.
  void Prepare(bool actingUser) {
    acting_ = actingUser;
    if (actingUser) {
      if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
      struct passwd* pw = getpwnam("nobody");
      if (!pw) GTEST_SKIP() << "no user nobody";
      nobody_ = *pw;
      setenv("SUDO_UID", std::to_string(pw->pw_uid).c_str(), 1);
      chmod(box_.root().c_str(), 0755);
    }
    qel::MakeFolders(box_.Path("io"), 0777);
    // A folder's creation mode is cut by the umask, chmod's is not: under 022, 0777 would become
    // 0755 and the acting user could not create the output file.
    chmod(box_.Path("io").c_str(), 0777);
    qel::MakeFolders(box_.Path("dir with blanks"), 0755);
    // Blanks in both the folder and the file name make any start that splits an unquoted path
    // fail.
    child_ = box_.Path("dir with blanks/proc child");
    Copy(qel::test::BuildPath("tests/process/proc_child"), child_);
    out_ = box_.Path("io/out");
    setenv("QEL_CHILD_OUT", out_.c_str(), 1);
  }

  static void Copy(const std::string& from, const std::string& to, mode_t mode = 0755) {
    Sandbox::WriteFile(to, Sandbox::ReadFile(from));
    chmod(to.c_str(), mode);
  }
  // Sets the mode in this process for the child to inherit, so it affects later starts and not a
  // child already running.
  static void Mode(const char* mode) { setenv("QEL_CHILD_MODE", mode, 1); }

  // Runs a started child to its end and returns what it wrote.
  std::string Finish(qel::Process& p) {
    // A timeout gives nullopt and fails here just as a non-zero code does. Reading after the end
    // ensures that the child has closed its file.
    EXPECT_EQ(p.WaitFor(10s), std::optional<int>(0));
    return Sandbox::ReadFile(out_);
  }
  // The argv the child wrote (argv[0] first).
  Args ArgvOf(qel::Process& p) {
    std::string text = Finish(p);
    Args args;
    for (size_t start = 0; start < text.size();) {
      // Each argument ends with its own NUL, so empty ones survive: "a", NUL, NUL, "b", NUL gives
      // "a", "", "b". A tail without a NUL is dropped.
      size_t end = text.find('\0', start);
      if (end == std::string::npos) break;
      args.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return args;
  }
  qel::SpawnOptions Options() const { return {"", acting_}; }

  // Read while the fixture is constructed, before any test changes PATH. The fallback also avoids
  // building a string from null when PATH is unset.
  const std::string path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // Destroyed with the fixture, which gtest does after TearDown, so PATH is restored by then.
  Sandbox box_;
  bool acting_ = false;
  struct passwd nobody_ {};
  std::string child_;
  std::string out_;
};

// One row of the argument table; expected leaves out argv[0], which the test puts in front.
struct ArgsCase {
  const char* name;
  std::string parameters;
  Args expected;
};
// gtest finds this by argument type and prints the name instead of a dump of the object's bytes.
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

// ProcessTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ArgumentsTest : public ProcessTest, public testing::WithParamInterface<ArgsCase> {};

// The same argument text reaches the child intact through the shell form
// and through a full command line.
TEST_P(ArgumentsTest, ReachChildExactly) {
  Mode("argv");
  Args expected = GetParam().expected;
  expected.insert(expected.begin(), child_);

  qel::Process p;
  ASSERT_EQ(qel::ShellExecuteEx({.file = child_, .parameters = GetParam().parameters}, &p), qel::kShellSuccess);
  EXPECT_EQ(ArgvOf(p), expected);

  qel::Process q;
  // The first child has ended, so the shared output file is free again. For the empty case this
  // command line ends in a blank, which must not yield an extra argument.
  ASSERT_EQ(qel::CreateProcess("\"" + child_ + "\" " + GetParam().parameters, {}, &q), 0);
  EXPECT_EQ(ArgvOf(q), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentsTest,
    testing::Values(ArgsCase{"None", "", {}},
                    ArgsCase{"Plain", "a  b", {"a", "b"}},
                    ArgsCase{"Quoted", R"("one arg" "" x)", {"one arg", "", "x"}},
                    ArgsCase{"Backslashes", R"(C:\dir\ "q\"uote" "end\\")", {R"(C:\dir\)", R"(q"uote)", R"(end\)"}},
                    ArgsCase{"ShellCharacters", R"($HOME;`id` | >x '*')", {"$HOME;`id`", "|", ">x", "'*'"}},
                    ArgsCase{"Utf8", R"("ünï cödé" ß)", {"ünï cödé", "ß"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProcessTest, ExactArgumentsAreNotSplit) {
  Mode("argv");
  Args args = {"https://127.0.0.1/a b?c=\"d\"", "", "--flag x"};
  qel::Process p;
  // When arguments is filled it replaces parameters, so the word "ignored" must not appear in the
  // child's argv.
  ASSERT_EQ(qel::ShellExecuteEx({.file = child_, .parameters = "ignored", .arguments = args}, &p), qel::kShellSuccess);
  args.insert(args.begin(), child_);
  EXPECT_EQ(ArgvOf(p), args);
}

// A program path with blanks is one program, in every form that passes a
// path alone.
TEST_F(ProcessTest, ProgramPathWithBlanksIsNotSplit) {
  Mode("argv");
  qel::Process p;
  ASSERT_EQ(qel::StartProgram(child_, {}, {}, &p), 0);
  EXPECT_EQ(ArgvOf(p), Args{child_});

  qel::Process q;
  // The parameter itself becomes the program here, so argv holds the child's path and no trace of
  // explorer.exe.
  ASSERT_EQ(qel::ShellExecuteEx({.file = "explorer.exe", .parameters = child_}, &q), qel::kShellSuccess);
  EXPECT_EQ(ArgvOf(q), Args{child_});

  qel::Process r;
  // The name is matched without regard to case, and quotes round the path are removed.
  ASSERT_EQ(qel::ShellExecuteEx({.file = "Explorer.EXE", .parameters = "\"" + child_ + "\""}, &r), qel::kShellSuccess);
  EXPECT_EQ(ArgvOf(r), Args{child_});
}

TEST_F(ProcessTest, WorkingFolder) {
  Mode("cwd");
  qel::Process p;
  ASSERT_EQ(qel::ShellExecuteEx({.file = child_, .directory = box_.Path("io")}, &p), qel::kShellSuccess);
  // The child reports getcwd, which has symbolic links resolved, so the sandbox path must contain
  // none for the texts to match.
  EXPECT_EQ(Finish(p), box_.Path("io"));
}

// An expected value of 0 means that the program starts and ends with code 0.
struct ErrorCase {
  const char* name;
  int expected;         // started directly
  int expectedActing;   // started as the acting user "nobody"
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class StartErrorTest : public ProcessTest, public testing::WithParamInterface<std::tuple<ErrorCase, bool>> {
 protected:
  void SetUp() override { Prepare(std::get<1>(GetParam())); }
};

// Missing and unrunnable programs give the shell's numbers, in the start
// functions and in the shell functions alike.
TEST_P(StartErrorTest, GivesTheWindowsNumber) {
  const ErrorCase& c = std::get<0>(GetParam());
  const std::string name = c.name;
  std::string program = box_.Path("dir with blanks/target");
  std::string folder;
  // The case name selects the setup, so a new table row needs a branch here; without one the test
  // would start a target that does not exist.
  if (name == "Missing") {
    program = box_.Path("nothing/here");
  } else if (name == "NotOnPath") {
    setenv("PATH", box_.Path("io").c_str(), 1);
    program = "no-such-program";
  } else if (name == "NotExecutable") {
    // Without any execute bit even root may not run the file.
    Copy(child_, program, 0644);
  } else if (name == "Folder") {
    program = box_.Path("dir with blanks");
  } else if (name == "NotAProgram") {
    Sandbox::WriteFile(program, "just text\n");
    chmod(program.c_str(), 0755);
  } else if (name == "MissingWorkingFolder") {
    program = child_;
    // The program is valid here, so the expected 3 can only come from the folder.
    folder = box_.Path("gone");
  } else if (name == "OnlyRootMayRun") {
    // Only the owner may run this copy: a direct start works, while the acting user gets 5.
    Copy(child_, program, 0700);
  }
  const int expected = acting_ ? c.expectedActing : c.expected;
  qel::Process p;
  int rc = qel::StartProgram(program, {}, {folder, acting_}, &p);
  if (expected == 0) {
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(p.WaitFor(10s), std::optional<int>(0));
    return;
  }
  EXPECT_EQ(rc, expected);
  EXPECT_FALSE(p.Valid());
  // Repeats the start through the shell function, which must return the same number.
  EXPECT_EQ(qel::ShellExecute({.file = program, .directory = folder, .asActingUser = acting_}), expected);
}

// Seven cases times two modes give fourteen tests, with names such as FolderDirect and
// FolderAsUser.
INSTANTIATE_TEST_SUITE_P(
    Table, StartErrorTest,
    testing::Combine(testing::Values(ErrorCase{"Missing", 2, 2}, ErrorCase{"NotOnPath", 2, 2},
                                     ErrorCase{"NotExecutable", 5, 5}, ErrorCase{"Folder", 5, 5},
                                     ErrorCase{"NotAProgram", 11, 11}, ErrorCase{"MissingWorkingFolder", 3, 3},
                                     ErrorCase{"OnlyRootMayRun", 0, 5}),
                     testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "AsUser" : "Direct");
    });

TEST_F(ProcessTest, ExitCodes) {
  // An exit status keeps only the low eight bits, so -1 becomes 255. Death by a signal counts as
  // 128 plus its number: 15 gives 143 and 9 gives 137.
  const std::pair<Args, int> table[] = {
      {{"exit", "0"}, 0},     {{"exit", "1"}, 1},       {{"exit", "255"}, 255},
      {{"exit", "-1"}, 255},  {{"signal", "15"}, 143},  {{"signal", "9"}, 137},
  };
  for (const auto& [args, code] : table) {
    Mode(args[0].c_str());
    qel::Process p;
    ASSERT_EQ(qel::StartProgram(child_, {args[1]}, {}, &p), 0);
    EXPECT_EQ(p.Wait(), code) << args[0] << " " << args[1];
    EXPECT_FALSE(p.IsRunning());
    // The kernel hands over a child's status once, so the object has to remember it.
    EXPECT_EQ(p.Wait(), code) << "a second wait gives the same code";
  }
}

TEST_F(ProcessTest, BoundedWaitReturnsAtTheBoundThenKill) {
  Mode("hang");
  qel::Process p;
  ASSERT_EQ(qel::CreateProcess("\"" + child_ + "\"", {}, &p), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p.WaitFor(200ms), std::nullopt);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 200ms);
  // The upper bound is wide so that a busy machine does not fail the test.
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(p.IsRunning());
  EXPECT_TRUE(p.Kill());
  // Kill without an argument reports 255, not the 128-plus-signal form seen in ExitCodes.
  EXPECT_EQ(p.WaitFor(10s), std::optional<int>(255));
  EXPECT_FALSE(p.Kill()) << "nothing left to kill";
}

TEST_F(ProcessTest, KillWakesAWaiterOnAnotherThread) {
  Mode("hang");
  qel::Process p;
  ASSERT_EQ(qel::StartProgram(child_, {}, {}, &p), 0);
  int code = 0;
  // Wait blocks on this thread while the test thread uses the same object, so Process must allow
  // both at once. Keep to EXPECT until the join: an ASSERT that returned early would destroy a
  // joinable thread and end the whole test program.
  std::thread waiter([&] { code = p.Wait(); });
  EXPECT_EQ(p.WaitFor(50ms), std::nullopt);
  EXPECT_TRUE(p.Kill(7));
  // Joining first also makes the read of code free of a race.
  waiter.join();
  EXPECT_EQ(code, 7);
}

// Polls because reaping happens in the background: 1000 rounds of 10 ms wait about ten seconds
// before giving up.
bool Gone(pid_t pid) {
  // A zombie keeps its /proc entry until it is reaped.
  for (int i = 0; i < 1000; ++i) {
    if (access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Children whose objects go away unwaited are reaped in the background.
TEST_F(ProcessTest, NoZombieWithoutWaiting) {
  Mode("exit");
  pid_t ended, hanging;
  {
    qel::Process p;
    ASSERT_EQ(qel::StartProgram(child_, {"0"}, {}, &p), 0);
    ended = p.Pid();
  }
  Mode("hang");
  {
    qel::Process p;
    ASSERT_EQ(qel::StartProgram(child_, {}, {}, &p), 0);
    hanging = p.Pid();
    auto start = std::chrono::steady_clock::now();
    p = qel::Process();  // dropping a running child does not block
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  EXPECT_TRUE(Gone(ended));
  // Signal 0 sends nothing and only tests that the process exists.
  EXPECT_EQ(kill(hanging, 0), 0) << "the running child is left alone";
  kill(hanging, SIGKILL);
  // No Process object owns this child any more, so its /proc entry disappears only if the
  // background reaping works.
  EXPECT_TRUE(Gone(hanging));
}

class DescriptorTest : public ProcessTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { Prepare(GetParam()); }
};

// Descriptors opened without close-on-exec still do not reach the child.
TEST_P(DescriptorTest, OnlyStandardDescriptorsReachTheChild) {
  int stray = open("/dev/null", O_RDONLY);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  ASSERT_GE(stray, 0);
  Mode("fds");
  for (int fd = 0; fd < 3; ++fd) {
    // open returns the lowest free number, so going upwards fills each gap with exactly the
    // missing descriptor.
    if (fcntl(fd, F_GETFD) < 0) open("/dev/null", O_RDWR);  // make sure 0..2 exist
  }
  qel::Process p;
  ASSERT_EQ(qel::CreateProcess(qel::QuoteArgument(child_), Options(), &p), 0);
  EXPECT_EQ(Finish(p), "0\n1\n2\n");
  close(stray);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

INSTANTIATE_TEST_SUITE_P(Modes, DescriptorTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "AsUser" : "Direct"; });

TEST_F(ProcessTest, RunsAsTheActingUser) {
  Prepare(true);
  if (IsSkipped()) return;
  Mode("ids");
  const std::string uid = std::to_string(nobody_.pw_uid), gid = std::to_string(nobody_.pw_gid);
  const std::string asNobody = "uid=" + uid + " euid=" + uid + " gid=" + gid + " egid=" + gid;

  gid_t groups[64];
  int count = 64;
  // On return count holds the number of groups found; a buffer that is too small gives -1 and
  // fails the assertion.
  ASSERT_GE(getgrouplist("nobody", nobody_.pw_gid, groups, &count), 0);
  std::string groupLine = "groups=";
  for (int i = 0; i < count; ++i) groupLine += (i ? "," : "") + std::to_string(groups[i]);
  const gid_t ours[] = {0, 4242};  // supplementary groups that must not reach the child
  // If the start kept the parent's supplementary groups, 4242 would show up in the child's groups
  // line.
  ASSERT_EQ(setgroups(2, ours), 0);

  qel::Process p;
  ASSERT_EQ(qel::StartProgram(child_, {}, {.asActingUser = true}, &p), 0);
  std::string ids = Finish(p);
  EXPECT_EQ(ids, asNobody + "\n" + groupLine + "\nHOME=" + nobody_.pw_dir + "\nUSER=nobody\n");

  qel::Process explorer;  // the product start through explorer.exe
  // No acting-user flag is given: the explorer.exe form switches to that user by itself.
  ASSERT_EQ(qel::ShellExecuteEx({.file = "explorer.exe", .parameters = child_}, &explorer), qel::kShellSuccess);
  ids = Finish(explorer);
  EXPECT_EQ(ids.substr(0, ids.find('\n')), asNobody);

  qel::Process plain;  // without the flag the child keeps our ids
  ASSERT_EQ(qel::StartProgram(child_, {}, {}, &plain), 0);
  ids = Finish(plain);
  EXPECT_EQ(ids.substr(0, ids.find('\n')), "uid=0 euid=0 gid=0 egid=0");

  qel::Process elevated;  // "runas" as root runs the file directly, as root
  ASSERT_EQ(qel::ShellExecuteEx({.verb = "runas", .file = child_, .asActingUser = true}, &elevated),
            qel::kShellSuccess);
  ids = Finish(elevated);
  EXPECT_EQ(ids.substr(0, ids.find('\n')), "uid=0 euid=0 gid=0 egid=0");
}

TEST_F(ProcessTest, RunasWithoutRootNeedsPkexec) {
  if (geteuid() == 0) GTEST_SKIP() << "as root runas starts directly (RunsAsTheActingUser)";
  // This folder holds no pkexec, so the elevated start is refused without asking anybody for a
  // password.
  setenv("PATH", box_.Path("io").c_str(), 1);
  EXPECT_EQ(qel::ShellExecute({.verb = "runas", .file = child_}), qel::kErrorAccessDenied);
}

// URLs: http(s) goes to xdg-open as its only argument; nothing else is
// handed to any program.
TEST_F(ProcessTest, OpensOnlyHttpUrls) {
  qel::MakeFolders(box_.Path("bin"), 0755);
  // With only the sandbox folder on PATH, the machine's own xdg-open cannot be started by mistake.
  setenv("PATH", box_.Path("bin").c_str(), 1);
  const std::string url = "https://127.0.0.1:8/p?a=1 b&c=\"x\"";
  EXPECT_EQ(qel::ShellExecute({.verb = "Open", .file = url}), qel::kErrorFileNotFound) << "no xdg-open";

  // The test child poses as xdg-open and records the arguments it is given.
  Copy(child_, box_.Path("bin/xdg-open"));
  Mode("argv");
  qel::Process p;
  ASSERT_EQ(qel::ShellExecuteEx({.verb = "Open", .file = url}, &p), qel::kShellSuccess);
  EXPECT_EQ(ArgvOf(p), (Args{box_.Path("bin/xdg-open"), url}));

  // A working xdg-open is still on PATH, so these fail because of their scheme or verb and not for
  // lack of a handler.
  const qel::ShellExecuteInfo refused[] = {
      {.file = "file:///etc/passwd"},
      {.file = "javascript:alert(1)"},
      {.verb = "runas", .file = url},
      {.verb = "print", .file = child_},
  };
  for (const auto& info : refused) {
    EXPECT_EQ(qel::ShellExecute(info), qel::kErrorNoAssociation) << info.verb << " " << info.file;
  }
}

TEST_F(ProcessTest, FindOnPath) {
  for (const char* dir : {"a", "b", "c"}) qel::MakeFolders(box_.Path(dir), 0755);
  Copy(child_, box_.Path("a/tool"), 0644);   // not executable: skipped
  qel::MakeFolders(box_.Path("b/tool"), 0755);  // a folder: skipped
  Copy(child_, box_.Path("c/tool"));
  // The empty entry between the colons must not stop the search, and the final slash must not be
  // doubled in the result.
  setenv("PATH", (box_.Path("a") + "::" + box_.Path("b") + ":" + box_.Path("c") + "/").c_str(), 1);
  EXPECT_EQ(qel::FindOnPath("tool"), box_.Path("c/tool"));
  EXPECT_EQ(qel::FindOnPath("missing"), "");
  // A name with a slash is not searched for: it comes back unchanged if it can be run, otherwise
  // the result is empty.
  EXPECT_EQ(qel::FindOnPath(box_.Path("c/tool")), box_.Path("c/tool"));
  EXPECT_EQ(qel::FindOnPath(box_.Path("a/tool")), "");
}

}  // namespace
