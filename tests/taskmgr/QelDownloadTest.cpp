// qel-download as a program against the simulated CDN: its exit status is
// the download's result, its display is plain lines without a terminal and
// a bar redrawn in place on one, and SIGTERM leaves a partial file that the
// next run resumes.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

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
    const int code = Wait(Spawn(args, box_.Path("out.txt"), box_.Path("err.txt")));
    out_ = Sandbox::ReadFile(box_.Path("out.txt"));
    err_ = Sandbox::ReadFile(box_.Path("err.txt"));
    return code;
  }

  std::string settings_, out_, err_;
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
      {"unusable url", {"not a url", "-d", Folder()}, 5, false},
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
}

}  // namespace
}  // namespace qel::test
