// Hooks of the crash tests: a fault while the tracking record's or the
// analytics queue's lock is held. Only test programs link this file.
#include <mutex>

#include "telemetry/AnalyticsEvents.h"
#include "telemetry/TrackRecord.h"
#include "platform/base/Mutex.h"

void TrackRecord::RunWithRecordLockHeld(void (*fn)()) {
  qel::MutexLock lock(recordMu_);
  fn();
}

void AnalyticsEvents::RunWithQueueLockHeld(void (*fn)()) {
  qel::MutexLock lock(queueMu_);
  fn();
}
