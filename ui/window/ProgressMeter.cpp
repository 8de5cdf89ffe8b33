/*
 * Adds a creep that belongs to Tick to a download share that another thread stores, and keeps the
 * peak in an atomic.
 */
#include "ui/window/ProgressMeter.h"

#include <algorithm>

int ProgressMeter::SetDownload(int64_t total, int64_t done, int taskCount, int tasksWithData) {
  if (total <= 0 || taskCount <= 0) return -1;
  // With 2 of 4 tasks and 50 of 100 bytes this is 17.5, returned as 17.
  const double share = static_cast<double>(tasksWithData) / taskCount * static_cast<double>(done) * 100.0 * 0.7 /
                       static_cast<double>(total);
  const int p = static_cast<int>(std::clamp(share, 0.0, static_cast<double>(kDownloadShare)));
  download_.store(p);
  return p;
}

ProgressMeter::Reading ProgressMeter::Tick(int installTimeSeconds, bool paused) {
  const int p = download_.load();
  if (p < kCreepFrom) {
    creep_ = 0;
  } else if (!paused) {
    creep_ += kCreepPerInstall / std::max(1, installTimeSeconds);
    if (creep_ >= kCreepMax) creep_ = kCreepMax;
  }
  const int displayed = static_cast<int>(p + creep_);
  int highest = highest_.load();
  // A failed exchange reloads highest, so the loop ends once the peak is reached.
  while (displayed > highest && !highest_.compare_exchange_weak(highest, displayed)) {
  }
  return Reading{displayed, std::max(highest, displayed)};
}
