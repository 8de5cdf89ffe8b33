// qel-download as a program against the simulated CDN: its exit status is
// the download's result, a bad command line ends at once with status 2 and
// its reason, a failure names its cause, its display is plain lines without
// a terminal and a bar redrawn in place on one, SIGTERM leaves a partial
// file that the next run resumes, and SIGINT during the digest check stops
// the run with status 13.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

#include "download/CDownloadManager.h"
#include "download/SegmentTable.h"

#include "tests/support/NginxProcess.h"
#include "tests/taskmgr/TaskMgrFixture.h"

namespace qel::test {
namespace {

constexpr int64_t kSlowSize = 8388608;

const char* kScenario = R"({
  "files": {"/pkg/a.bin": {"size": 3000000, "seed": 1},
            "/pkg/slow.bin": {"size": 8388608, "seed": 3}},
  "cdn": {"rules": [{"path": "/pkg/slow.bin", "rate": 1048576}]}})";

const char* kSettings = R"({"timings": {"connection_start_delay_ms": 0, "attempt_pause_ms": 20,
  "download_check_ms": 5, "connection_retry_pause_ms": 20, "state_save_interval_ms": 100,
  "task_command_pause_ms": 0, "socket_connect_ms": 5000, "socket_receive_ms": 5000}})";

std::string Tool() { return BuildPath("tools/qel-download/qel-download"); }

std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Starts the tool with stdout and stderr going to files.
pid_t Spawn(std::vector<std::string> args, const std::string& out, const std::string& err) {
  args.insert(args.begin(), Tool());
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    execv(args[0].c_str(), Argv(args).data());
    _exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class QelDownloadTest : public TaskMgrFixture {
 protected:
  void SetUp() override {
    TaskMgrFixture::SetUp();
    settings_ = box_.Path("settings.json");
    Sandbox::WriteFile(settings_, kSettings);
    setenv("QEL_SETTINGS", settings_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QEL_SETTINGS");
    TaskMgrFixture::TearDown();
  }
  // Runs the tool to its end; stdout and stderr into out_ and err_.
  int Run(const std::vector<std::string>& args) {
    const auto start = std::chrono::steady_clock::now();
    const int code = Wait(Spawn(args, box_.Path("out.txt"), box_.Path("err.txt")));
    seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out_ = Sandbox::ReadFile(box_.Path("out.txt"));
    err_ = Sandbox::ReadFile(box_.Path("err.txt"));
    return code;
  }
  // Waits until the standard error of a running tool holds `text`.
  bool WaitForError(const std::string& text, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (Sandbox::ReadFile(box_.Path("err.txt")).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::string settings_, out_, err_;
  double seconds_ = 0;
};

// The exit status is the result code; a bad command line is 2.
TEST_F(QelDownloadTest, ExitStatusIsTheResult) {
  VendorSim sim(kScenario);
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  const std::string url = sim.Url("/pkg/a.bin");
  const std::string https = sim.Url("/pkg/a.bin", true);
  const std::string md5 = sim.Md5("/pkg/a.bin");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    bool fileStays;
  } const cases[] = {
      {"digest matches", {url, "-d", Folder(), "-m", "00000000000000000000000000000000," + md5}, 0, true},
      {"digest differs on every attempt", {url, "-d", Folder(), "-m", std::string(32, 'A')}, 11, false},
      {"https, trusting the simulator's CA", {https, "-d", Folder(), "--ca-bundle", sim.CaFile(), "-m", md5}, 0, true},
      {"https, certificate not trusted", {https, "-d", Folder()}, 5, false},
      {"unusable url", {"not a url", "-d", Folder()}, 2, false},
      {"no url", {"-d", Folder()}, 2, false},
      {"too many threads", {url, "-t", "64"}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((Folder() + "a.bin").c_str());
    EXPECT_EQ(Run(c.args), c.code) << err_;
    EXPECT_EQ(Sandbox::Exists(Folder() + "a.bin"), c.fileStays);
    EXPECT_FALSE(Sandbox::Exists(Folder() + "a.bin.~P2S"));
    if (c.code == 0) {
      EXPECT_EQ(Md5Of(Folder() + "a.bin"), md5);
    }
  }
}

bool ContainsNoCase(std::string text, std::string part) {
  auto lower = [](std::string& s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  };
  lower(text);
  lower(part);
  return text.find(part) != std::string::npos;
}

// A bad command line ends before the engine starts: status 2 at once, with
// the reason, and nothing is written.
TEST_F(QelDownloadTest, BadArgumentsEndAtOnceWithTheReason) {
  const std::string url = "http://cdn.qel.test:1/pkg/a.bin";
  const std::string file = box_.Path("plain.txt");
  Sandbox::WriteFile(file, "x");
  const std::string locked = box_.Path("locked");
  ASSERT_TRUE(MakeFolders(locked));
  ASSERT_EQ(chmod(locked.c_str(), 0500), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* reason;
  } const cases[] = {
      {"no scheme", {"notaurl", "-d", Folder()}, "is not a URL"},
      {"no host", {"http://", "-d", Folder()}, "names no host"},
      {"no host before the path", {"https:///pkg/a.bin", "-d", Folder()}, "names no host"},
      {"not http", {"ftp://x/a.bin", "-d", Folder()}, "unsupported scheme \"ftp\""},
      {"bad port", {"http://cdn.qel.test:99999/a.bin", "-d", Folder()}, "not a valid URL"},
      {"folder missing", {url, "-d", box_.Path("missing")}, "No such file or directory"},
      {"folder is a file", {url, "-d", file}, "is not a folder"},
      {"folder not writable", {url, "-d", locked}, "is not writable"},
      {"url names no file", {"http://cdn.qel.test:1/pkg/", "-d", Folder()}, "-o NAME"},
      {"host only", {"http://cdn.qel.test:1", "-d", Folder()}, "-o NAME"},
      {"too many threads", {url, "-d", Folder(), "-t", "64"}, "1 to 63"},
      {"unknown option", {url, "--fast"}, "unknown option --fast"},
      {"no url", {"-d", Folder()}, "no URL"},
      {"two urls", {url, url}, "one URL only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Root may write to a folder without write permission.
    if (geteuid() == 0 && std::string(c.name) == "folder not writable") continue;
    EXPECT_EQ(Run(c.args), 2) << err_;
    EXPECT_NE(err_.find(c.reason), std::string::npos) << err_;
    EXPECT_LT(seconds_, 5.0);
  }
  // A URL that names no file is fine with -o; so is one with only a host.
  VendorSim sim(R"({"files": {"/": {"size": 1000, "seed": 5}}, "cdn": {"rules": []}})");
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  std::string hostOnly = sim.Url("/");
  hostOnly.pop_back();
  EXPECT_EQ(Run({hostOnly, "-d", Folder(), "-o", "index.bin"}), 0) << err_;
  EXPECT_EQ(Md5Of(Folder() + "index.bin"), sim.Md5("/"));
}

// A server that fails ends with status 5 and a line that names the cause:
// the HTTP status, the unknown host, the refused connection, the TLS error.
TEST_F(QelDownloadTest, BadServersEndWithTheirCause) {
  VendorSim sim(R"({
    "files": {"/pkg/a.bin": {"size": 100000, "seed": 1}},
    "cdn": {"rules": [{"path": "/pkg/gone.bin", "status": 410},
                      {"path": "/pkg/loop.bin", "redirect": "/pkg/loop.bin"}]}})");
  ASSERT_TRUE(sim.ok()) << sim.error();
  setenv("QEL_HOSTS", sim.HostsFile().c_str(), 1);  // the CA is not trusted unless a case says so
  const uint16_t closed = FreeLoopbackPort();
  struct Case {
    const char* name;
    std::string url;
    const char* cause;
  } const cases[] = {
      {"not found", sim.Url("/pkg/missing.bin"), "404 Not Found"},
      {"gone", sim.Url("/pkg/gone.bin"), "410 Gone"},
      {"unknown host", sim.Url("/pkg/a.bin", false, "nohost.qel.test"), "resolv"},
      {"connection refused", "http://cdn.qel.test:" + std::to_string(closed) + "/pkg/a.bin", "connection refused"},
      {"certificate not trusted", sim.Url("/pkg/a.bin", true), "certificate"},
      {"redirect loop", sim.Url("/pkg/loop.bin"), "redirect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run({c.url, "-d", Folder()}), 5) << err_;
    const std::string last = err_.substr(err_.rfind("qel-download: "));
    EXPECT_TRUE(ContainsNoCase(last, c.cause)) << err_;
    EXPECT_LT(seconds_, 20.0);
    EXPECT_FALSE(Sandbox::Exists(Folder() + "a.bin"));
  }
}

// The number of connections is the setting download_connections, which -t
// overrides: the first attempt asks for that many segments.
TEST_F(QelDownloadTest, ConnectionsComeFromTheSettingOrThreads) {
  VendorSim sim(kScenario);
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  std::string settings = kSettings;
  settings.insert(settings.rfind("}}"), ", \"download_connections\": 3");
  Sandbox::WriteFile(settings_, settings);
  struct Case {
    std::vector<std::string> extra;
    int connections;
  } const cases[] = {{{}, 3}, {{"-t", "2"}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connections);
    ASSERT_TRUE(sim.Reset());
    unlink((Folder() + "a.bin").c_str());
    std::vector<std::string> args = {sim.Url("/pkg/a.bin"), "-d", Folder()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ASSERT_EQ(Run(args), 0) << err_;
    std::set<std::string> asked;
    for (const auto& r : sim.Requests(1))
      if (IsSegmentAnswer(r, "/pkg/a.bin")) asked.insert(r.Header("Range").substr(0, r.Header("Range").find('-')));
    for (const SegmentRecord& seg : SegmentTable::Split(3000000, c.connections))
      EXPECT_EQ(asked.count("bytes=" + std::to_string(seg.start)), 1u) << seg.start;
  }
  std::string help;
  ASSERT_EQ(RunShell("'" + Tool() + "' --help", &help), 0);
  EXPECT_NE(help.find("(default 3"), std::string::npos) << help;
  for (int status : {0, 1, 2, 3, 5, 6, 9, 10, 11, 12, 13, 14, 15})
    EXPECT_NE(help.find("\n  " + std::string(status < 10 ? " " : "") + std::to_string(status) + "  "), std::string::npos)
        << status;
}

// Without a terminal: whole lines, ending with the complete state; the
// summary names the digest.
TEST_F(QelDownloadTest, PlainLinesWithoutTerminal) {
  VendorSim sim(kScenario);
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  const std::string md5 = sim.Md5("/pkg/a.bin");
  ASSERT_EQ(Run({sim.Url("/pkg/a.bin"), "-d", Folder(), "-m", md5}), 0) << err_;
  EXPECT_EQ(err_.find('\r'), std::string::npos) << err_;
  EXPECT_EQ(err_.find('\x1b'), std::string::npos) << err_;
  EXPECT_NE(err_.find("100.0%  2.86 MiB / 2.86 MiB"), std::string::npos) << err_;
  EXPECT_NE(err_.find(" left\n"), std::string::npos) << err_;
  EXPECT_NE(out_.find("MD5 " + md5), std::string::npos) << out_;
}

// On a terminal: one line redrawn in place with the bar, speed and the
// remaining time, ended by a newline.
TEST_F(QelDownloadTest, BarOnTerminal) {
  VendorSim sim(kScenario);
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  std::vector<std::string> args = {Tool(), sim.Url("/pkg/a.bin"), "-d", Folder()};
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execv(args[0].c_str(), Argv(args).data());
    _exit(127);
  }
  std::string screen;
  char buf[4096];
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) screen.append(buf, static_cast<size_t>(n));
  close(master);
  EXPECT_EQ(Wait(pid), 0) << screen;
  EXPECT_NE(screen.find("\r["), std::string::npos) << screen;
  EXPECT_NE(screen.find("\x1b[K"), std::string::npos) << screen;
  EXPECT_NE(screen.find("100.0%"), std::string::npos) << screen;
  EXPECT_NE(screen.find("ETA "), std::string::npos) << screen;
  EXPECT_NE(screen.find("/s"), std::string::npos) << screen;
}

// SIGTERM stops the download with result 13 and keeps what it wrote; the
// next run asks only for what is missing.
TEST_F(QelDownloadTest, TerminatedRunResumes) {
  VendorSim sim(kScenario);
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  const std::vector<std::string> args = {sim.Url("/pkg/slow.bin"), "-d", Folder(), "-t", "2",
                                         "-m", sim.Md5("/pkg/slow.bin")};
  const pid_t pid = Spawn(args, box_.Path("out.txt"), box_.Path("err.txt"));
  ASSERT_GT(pid, 0);
  // The first progress line comes once a block of 1 MiB has been written.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Sandbox::ReadFile(box_.Path("err.txt")).find(" MiB / ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 13) << Sandbox::ReadFile(box_.Path("err.txt"));
  EXPECT_TRUE(Sandbox::Exists(Folder() + "slow.bin.~P2S"));
  EXPECT_FALSE(Sandbox::Exists(Folder() + "slow.bin"));

  ASSERT_TRUE(WaitSegmentAnswers(sim, "/pkg/slow.bin", 2));
  ASSERT_TRUE(sim.SetScenario(R"({"cdn": {"rules": []}})"));
  ASSERT_TRUE(sim.Reset());
  ASSERT_EQ(Run(args), 0) << err_;
  EXPECT_EQ(Md5Of(Folder() + "slow.bin"), sim.Md5("/pkg/slow.bin"));
  EXPECT_LE(SegmentBytesAsked(sim, "/pkg/slow.bin"), kSlowSize - 524288);
  // The display starts from what was there, and the speed counts only what
  // this run fetched.
  EXPECT_EQ(err_.find(" 0 B / "), std::string::npos) << err_;
  EXPECT_EQ(err_.find("starting again"), std::string::npos) << err_;
}

// A server that serves no ranges cannot resume: the run says so once and
// downloads the whole file again.
TEST_F(QelDownloadTest, ResumeWithoutRangesSaysItStartsAgain) {
  VendorSim sim(kScenario);
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  const std::vector<std::string> args = {sim.Url("/pkg/slow.bin"), "-d", Folder(), "-t", "2",
                                         "-m", sim.Md5("/pkg/slow.bin")};
  const pid_t pid = Spawn(args, box_.Path("out.txt"), box_.Path("err.txt"));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitForError(" MiB / "));
  kill(pid, SIGTERM);
  ASSERT_EQ(Wait(pid), 13);
  ASSERT_TRUE(Sandbox::Exists(Folder() + "slow.bin.~P2S"));

  ASSERT_TRUE(sim.SetScenario(R"({"cdn": {"rules": [{"path": "/pkg/slow.bin", "ranges": false}]}})"));
  ASSERT_EQ(Run(args), 0) << err_;
  EXPECT_EQ(Md5Of(Folder() + "slow.bin"), sim.Md5("/pkg/slow.bin"));
  const std::string notice = "starting again from the beginning";
  const size_t first = err_.find(notice);
  ASSERT_NE(first, std::string::npos) << err_;
  EXPECT_EQ(err_.find(notice, first + 1), std::string::npos) << err_;
  // The summary's size and speed come from the whole file fetched again.
  EXPECT_NE(out_.find("8.00 MiB in "), std::string::npos) << out_;
}

// SIGINT while the finished file's digest is computed stops the run with
// status 13, promptly; the display said it was verifying.
TEST_F(QelDownloadTest, InterruptDuringTheDigestCheck) {
  // Big enough that computing its digest takes a noticeable time.
  VendorSim sim(R"({"files": {"/pkg/huge.bin": {"size": 536870912, "seed": 9}}, "cdn": {"rules": []}})");
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  const pid_t pid = Spawn({sim.Url("/pkg/huge.bin"), "-d", Folder(), "-m", sim.Md5("/pkg/huge.bin")},
                          box_.Path("out.txt"), box_.Path("err.txt"));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitForError("verifying", 120)) << Sandbox::ReadFile(box_.Path("err.txt"));
  const auto signalled = std::chrono::steady_clock::now();
  kill(pid, SIGINT);
  EXPECT_EQ(Wait(pid), 13) << Sandbox::ReadFile(box_.Path("err.txt"));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count(), 10.0);
  EXPECT_NE(Sandbox::ReadFile(box_.Path("err.txt")).find("interrupted (result 13)"), std::string::npos);
}

}  // namespace
}  // namespace qel::test
