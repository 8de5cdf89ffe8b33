// Waits of the download engine shrunk for tests over loopback: connections
// and probes still have bounds far above what loopback needs, the pauses
// between attempts and retries are short, and the table is saved often.
#pragma once

#include "platform/Settings.h"

namespace qel::test {

inline void UseFastEngineTimings() {
  Timings& t = Settings::Mutable().timings;
  t.socketConnectMs = 5000;
  t.socketSendMs = 5000;
  t.socketReceiveMs = 5000;
  t.curlConnectMs = 5000;
  t.curlTotalMs = 5000;
  t.cdnProbeConnectMs = 2000;
  t.cdnProbeTotalMs = 3000;
  t.attemptPauseMs = 20;
  t.downloadCheckMs = 5;
  t.connectionStartDelayMs = 0;
  t.connectionRetryPauseMs = 20;
  t.stateSaveIntervalMs = 100;
}

}  // namespace qel::test
