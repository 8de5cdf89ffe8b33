// A download process killed with SIGKILL in the middle of its transfer: the
// partial file it leaves claims only bytes that are in it, and the next run
// resumes from there to the right file.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "download/CDownloadBase.h"
#include "download/MD5.h"
#include "download/PartialFile.h"
#include "tests/download/DownloadFixture.h"

extern char** environ;

namespace qel::test {
namespace {

constexpr int64_t kSize = 4 * 1048576 + 3;

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

int WaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// How the table gets saved in the first run: by the interval, or only by
// the written bytes (the interval is longer than the test).
struct SaveCase {
  const char* name;
  const char* timing;
};
constexpr SaveCase kSaveCases[] = {
    {"EveryInterval", R"("state_save_interval_ms": 100, "state_save_kib": 0)"},
    {"EveryFewKiB", R"("state_save_interval_ms": 600000, "state_save_kib": 64)"},
};

void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class KillResumeTest : public DownloadFixture, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(KillResumeTest, ResumesAfterKill) {
  VendorSim sim(R"({"files": {"/pkg/setup.bin": {"size": )" + std::to_string(kSize) + R"(, "seed": 5}},
                    "cdn": {"addresses": ["127.0.0.2", "127.0.0.3"], "default": {"rate": 500000}}})");
  ASSERT_TRUE(sim.ok()) << sim.error();
  setenv("QEL_HOSTS", sim.HostsFile().c_str(), 1);
  Sandbox::WriteFile(box_.Path("settings.json"),
                     std::string(R"({"timings": {)") + GetParam().timing +
                         R"(, "connection_start_delay_ms": 0, "attempt_pause_ms": 20, "download_check_ms": 5}})");
  setenv("QEL_SETTINGS", box_.Path("settings.json").c_str(), 1);
  const std::string dir = box_.Path("dl");
  mkdir(dir.c_str(), 0755);
  const std::string partial = dir + "/setup.bin.~P2S";
  const std::string md5 = sim.Md5("/pkg/setup.bin");
  const std::vector<std::string> args = {BuildPath("tests/download/download_driver"), "--digests", md5,
                                         sim.Url("/pkg/setup.bin"), dir};

  // First run: killed once the saved table claims a good part of the file.
  pid_t pid = Spawn(args);
  ASSERT_GT(pid, 0);
  std::vector<SegmentRecord> table;
  int64_t claimed = 0;
  for (int i = 0; i < 1000 && claimed < kSize / 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    claimed = 0;
    if (ReadSegmentTable(partial, kSize, 6, &table)) {
      for (const SegmentRecord& r : table) claimed += r.downloaded;
    }
  }
  kill(pid, SIGKILL);
  WaitExit(pid);
  ASSERT_GE(claimed, kSize / 4) << "the table never claimed a quarter of the file";
  ASSERT_LT(claimed, kSize) << "the download ended before it could be killed";

  // What the killed process left: every claimed byte is the source's.
  ASSERT_TRUE(ReadSegmentTable(partial, kSize, 6, &table));
  const std::string source = Sandbox::ReadFile(sim.LocalFile("/pkg/setup.bin"));
  const std::string data = Sandbox::ReadFile(partial).substr(0, kSize);
  for (const SegmentRecord& r : table) {
    EXPECT_TRUE(data.compare(r.start, r.downloaded, source, r.start, r.downloaded) == 0) << r.start;
  }

  // Second run, at full speed: resumes each segment where the table says.
  ASSERT_TRUE(sim.SetScenario(R"({"cdn": {"addresses": ["127.0.0.2", "127.0.0.3"]}})"));
  ASSERT_TRUE(sim.Reset());
  pid = Spawn(args);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitExit(pid), 0);
  EXPECT_EQ(FileMd5(dir + "/setup.bin"), md5);
  EXPECT_FALSE(Sandbox::Exists(partial));
  std::set<std::string> starts;
  for (const auto& r : sim.Requests()) {
    const std::string range = r.Header("Range");
    starts.insert(range.substr(0, range.find('-') + 1));
  }
  for (const SegmentRecord& r : table) {
    if (r.downloaded > 0 && r.downloaded < r.length) {
      const int64_t from = r.start + r.downloaded - std::min<int64_t>(r.downloaded, CDownloadBase::kResumeOverlap);
      EXPECT_TRUE(starts.count("bytes=" + std::to_string(from) + "-")) << r.start;
    }
  }
  unsetenv("QEL_SETTINGS");
}

INSTANTIATE_TEST_SUITE_P(Saves, KillResumeTest, ::testing::ValuesIn(kSaveCases),
                         [](const ::testing::TestParamInfo<SaveCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qel::test
