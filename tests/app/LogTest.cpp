/*
 * Tests the log through its public calls: where the file is placed, how a line looks, when it is
 * renamed to a dated backup and which old files are removed. Each test makes its own sandbox,
 * opens the log, writes lines and inspects the folder. The log is shared by the whole process, so
 * a test that opens it also closes it before its sandbox and clock go away. Tests that depend on
 * the date pass in a clock of their own, which also decides how long the backup thread really
 * sleeps.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "app/log/CSimpleLog.h"
#include "platform/base/Paths.h"
#include "tests/support/Sandbox.h"

using namespace std::chrono_literals;
using qel::CSimpleLog;
using qel::test::Sandbox;

namespace {

// A fake local clock the backup thread can run through quickly: every
// nominal sleep advances it and costs a millisecond of real time.
struct FakeClock {
  // Guards now, which the backup thread advances while the test thread reads it.
  std::mutex mu;
  std::time_t now = 0;
  std::atomic<int> sleeps{0};
  std::atomic<bool> running{true};  // while false, sleeps wait without advancing
  // Both functions keep a pointer to this clock, so it must outlive the log that uses them; the
  // tests declare it before Open and call Close before it goes out of scope.
  qel::LogTimeSource Source() {
    return {[this] {
              std::lock_guard<std::mutex> lock(mu);
              std::tm tm {};
              localtime_r(&now, &tm);
              return tm;
            },
            [this](std::chrono::milliseconds nominal) {
              // The returned value is the real time to sleep. Returning early here keeps the
              // backup thread polling every millisecond while the fake time stands still.
              if (!running) return 1ms;
              {
                std::lock_guard<std::mutex> lock(mu);
                // Whole seconds only: a nominal 60000 ms adds 60, and anything below 1000 ms adds
                // nothing.
                now += static_cast<std::time_t>(nominal.count() / 1000);
              }
              ++sleeps;
              return 1ms;
            }};
  }
  static std::time_t Local(int year, int mon, int day, int hour, int min) {
    std::tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    // -1 lets the C library decide about summer time. Since mktime and localtime_r use the same
    // zone, the tests give the same local times in any zone.
    tm.tm_isdst = -1;
    return mktime(&tm);
  }
};

std::string LogFolder(const Sandbox& box) { return box.Path("tmp/Tessaravine/QEL/"); }

int CountFiles(const std::string& folder, const std::string& prefix) {
  std::string out;
  // grep -c prints 0 but exits with an error when nothing matches, which "|| true" covers. The
  // prefix is a pattern anchored at the line start, so a dot in it matches any character.
  qel::test::RunShell("ls -1 '" + folder + "' | grep -c '^" + prefix + "' || true", &out);
  return std::atoi(out.c_str());
}

}  // namespace

TEST(Log, LineFormatAndPlace) {
  Sandbox box;
  // A clock that stands still; the backup thread sleeps until Close.
  const std::time_t at = FakeClock::Local(2023, 1, 5, 9, 7) + 3;
  qel::LogTimeSource still{[at] {
                             std::tm tm {};
                             localtime_r(&at, &tm);
                             return tm;
                           },
                           [](std::chrono::milliseconds) { return std::chrono::milliseconds(3600000); }};
  CSimpleLog::Open("zxQEL.log", still);
  EXPECT_EQ(CSimpleLog::Path(), LogFolder(box) + "zxQEL.log");
  QLOG_INFO("start, fork=[%d].", 0);
  std::string text = Sandbox::ReadFile(CSimpleLog::Path());
  // The hour is written without a leading zero, while minutes and seconds have two digits:
  // 9:07:03.
  EXPECT_EQ(text, "[2023-01-05 9:07:03] [INFO] " + std::to_string(qel::CurrentThreadId()) + " - start, fork=[0].\n");
  CSimpleLog::Close();
}

TEST(Log, NothingBeforeOpen) {
  Sandbox box;
  QLOG_ERROR("dropped %s", "line");
  EXPECT_FALSE(Sandbox::Exists(LogFolder(box)));
  // When the tests share one process, this also requires that an earlier Close has cleared the
  // path.
  EXPECT_EQ(CSimpleLog::Path(), "");
}

TEST(Log, FallsBackToTempFolderWhenSubfolderCannotBeMade) {
  Sandbox box;
  // A plain file takes the name of the first subfolder, so the folders cannot be made and the log
  // lands directly in tmp.
  Sandbox::WriteFile(box.Path("tmp/Tessaravine"), "a file where a folder belongs");
  CSimpleLog::Open("zxForkQEL.log");
  EXPECT_EQ(CSimpleLog::Path(), box.Path("tmp/zxForkQEL.log"));
  QLOG_WARN("x");
  EXPECT_TRUE(Sandbox::Exists(box.Path("tmp/zxForkQEL.log")));
  CSimpleLog::Close();
}

TEST(Log, TwoRunsOnOneDayGetNumberedBackups) {
  Sandbox box;
  FakeClock clock;
  clock.now = FakeClock::Local(2023, 1, 5, 10, 0);
  for (int run = 0; run < 2; ++run) {
    CSimpleLog::Open("zxQEL.log", clock.Source());
    QLOG_INFO("run %d", run);
    CSimpleLog::Close();
  }
  EXPECT_TRUE(Sandbox::Exists(LogFolder(box) + "zxQEL.log.2023-01-05"));
  // Close renames the log to its dated name; the second run finds that name taken and gets ".1".
  EXPECT_TRUE(Sandbox::Exists(LogFolder(box) + "zxQEL.log.2023-01-05.1"));
  EXPECT_FALSE(Sandbox::Exists(LogFolder(box) + "zxQEL.log"));
}

TEST(Log, RotatesOnceAcross2300) {
  Sandbox box;
  FakeClock clock;
  clock.now = FakeClock::Local(2023, 3, 1, 22, 50);
  // Stopped before Open, so the backup thread cannot pass 23:00 before the first line is written.
  clock.running = false;
  CSimpleLog::Open("zxQEL.log", clock.Source());
  QLOG_INFO("before the night");
  clock.running = true;
  // Let the thread run well past 23:00 and into the next day's morning.
  const std::time_t until = FakeClock::Local(2023, 3, 2, 9, 0);
  // Gives up after 20000 rounds of at least a millisecond each, so a stuck clock leads to failed
  // checks and not to an endless test. The lock is released before each sleep, since the backup
  // thread needs it to advance the time.
  for (int i = 0; i < 20000; ++i) {
    {
      std::lock_guard<std::mutex> lock(clock.mu);
      if (clock.now >= until) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  QLOG_INFO("next morning");
  // The backup bears the date of the evening on which 23:00 passed, not that of the next morning.
  std::string backup = LogFolder(box) + "zxQEL.log.2023-03-01";
  EXPECT_NE(Sandbox::ReadFile(backup).find("before the night"), std::string::npos);
  EXPECT_FALSE(Sandbox::Exists(backup + ".1"));  // rotated only once
  EXPECT_NE(Sandbox::ReadFile(LogFolder(box) + "zxQEL.log").find("next morning"), std::string::npos);
  CSimpleLog::Close();
}

TEST(Log, ExitKeepsFiveOldFilesAndTheFamilyOnly) {
  Sandbox box;
  std::string folder = LogFolder(box);
  qel::MakeFolders(folder);
  for (int i = 1; i <= 7; ++i) {
    std::string name = folder + "zxQEL.log.2023-01-0" + std::to_string(i);
    Sandbox::WriteFile(name, "old");
    // File times rise with the day in the name, from 1000100 for the first to 1000700 for the
    // seventh, so age and name give the same order.
    struct utimbuf t {static_cast<time_t>(1000000 + i * 100), static_cast<time_t>(1000000 + i * 100)};
    utime(name.c_str(), &t);
  }
  Sandbox::WriteFile(folder + "zxForkQEL.log", "other family");
  // Older than all the backups, so this file would be the first to go if the clean-up counted it
  // with them.
  struct utimbuf t {1000, 1000};
  utime((folder + "zxForkQEL.log").c_str(), &t);

  CSimpleLog::Open("zxQEL.log");
  QLOG_INFO("current");
  CSimpleLog::Close();

  // Current log plus the four newest backups survived the clean-up, then
  // the current log took its backup name.
  EXPECT_EQ(CountFiles(folder, "zxQEL.log"), 5);
  EXPECT_FALSE(Sandbox::Exists(folder + "zxQEL.log.2023-01-03"));
  EXPECT_TRUE(Sandbox::Exists(folder + "zxQEL.log.2023-01-04"));
  EXPECT_TRUE(Sandbox::Exists(folder + "zxForkQEL.log"));
  EXPECT_FALSE(Sandbox::Exists(folder + "zxQEL.log"));
}

TEST(Log, ConcurrentWritersLoseNoLine) {
  Sandbox box;
  CSimpleLog::Open("zxQEL.log");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) QLOG_INFO("line %d", i);
    });
  }
  for (auto& th : threads) th.join();
  // Read before Close, which renames the file. Four threads with 200 lines each must give 800 line
  // ends.
  std::string text = Sandbox::ReadFile(CSimpleLog::Path());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 800);
  CSimpleLog::Close();
}
