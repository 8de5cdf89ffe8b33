// The progress page's number: the download's share (up to 70) plus a slow
// creep once the download is nearly done (30 / install time per tick, at
// most 28 more), shown as the highest value reached so far, so the bar
// never moves backwards, not even when a retry restarts a download.
//
// Threads: SetDownload on the download engine's threads; Tick on the UI
// thread; the readers on any thread.
#pragma once
#include <atomic>
#include <cstdint>

class ProgressMeter {
 public:
  static constexpr int kDownloadShare = 70;
  static constexpr int kCreepFrom = 69;
  static constexpr double kCreepMax = 28.0;
  static constexpr double kCreepPerInstall = 30.0;

  // The download share from the byte sums over all tasks, the number of
  // tasks and the number with data: (k / n) * done * 70 / total, truncated
  // and kept within 0..70. Returns it, or -1 (and changes nothing) when
  // total or n is not above 0.
  int SetDownload(int64_t total, int64_t done, int taskCount, int tasksWithData);

  struct Reading {
    int displayed;  // download share + creep, truncated
    int highest;    // the highest displayed value so far
  };
  // One tick of the progress timer. Below 69 the creep is 0; from 69 on it
  // grows by 30 / installTimeSeconds unless `paused` (a message box is
  // open), up to 28.
  Reading Tick(int installTimeSeconds, bool paused);

  int Download() const { return download_.load(); }
  int Highest() const { return highest_.load(); }

 private:
  std::atomic<int> download_{0};
  double creep_ = 0;  // UI thread
  std::atomic<int> highest_{0};
};
