// The one settings record of the process: the deployment settings (service
// hosts, licence URL default, support credentials, CA bundle) and every time
// constant (waits, time-outs, retry counts) with its default.
//
// Built into the executable as resource "SETTINGS" 1 (JSON) and overridable,
// member by member, by the JSON file named by QEL_SETTINGS. Tests shrink the
// waits through that file or through Settings::Mutable(). Secrets are never
// logged: use Describe() to print the record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qel {

struct Timings {
  // --- socket transport and HTTP helpers ---
  int socketConnectMs = 25000;     // connect wait of a transport socket
  int socketSendMs = 30000;        // wait until a socket can take more data
  int socketReceiveMs = 30000;     // wait for data on a transport socket
  int curlConnectMs = 5000;        // one-shot request: connect time-out
  int curlTotalMs = 5000;          // one-shot request: whole-transfer time-out
  int maxRedirects = 16;           // redirects followed before a request fails
  int httpRequestTotalMs = 60000;  // CHttpRequest: the whole request, redirects included
  int headerReadMs = 30000;        // download connection: sending a request and reading its response header
  int receiveCoalesceMs = 10;      // a bulk receive waits this long for many packets before it takes what came

  // --- segmented download ---
  int downloadAttempts = 10;       // attempts of one file
  int downloadConnections = 6;     // connections (and segments) of one file, 1 to 63
  int attemptPauseMs = 1000;       // pause between two attempts
  int speedWindowMs = 16000;       // speed check window of a connection
  int speedMinBytesPerSec = 1024;  // below this over a window: stalled
  int progressIntervalMs = 100;    // progress notification interval
  int stateSaveIntervalMs = 1000;  // periodic save of the segment table
  int stateSaveKiB = 512;          // the segment table is also saved once this much more was written
  int connectionAttempts = 10;     // attempts of one connection at its segment
  int connectionStartDelayMs = 200;  // pause before a connection's first request
  int rangeTargetMs = 1000;        // a segment is asked for in ranges of what its connection receives in this time
  int takeoverIdleMs = 100;        // a connection that received nothing this long (and 4 round trips) lets a
                                   // takeover have the bytes it asked for
  int connectionRetryPauseMs = 100;  // pause between two attempts of a connection
  int connectionStopMs = 1000;     // wait for a stopped connection before it is logged as late
  int downloadCheckMs = 100;       // cancel check of an attempt and before a retry
  int downloadStopMs = 5000;       // wait for a stopped download before it is logged as late
  int siteInfoTries = 3;           // information requests of one attempt
  int downloadFreeMarginMiB = 64;  // a body of unknown length may fill the disk up to this much free space
  int cdnProbeConnectMs = 3000;    // size probe of a present file: connect time-out per address
  int cdnProbeTotalMs = 6000;      // size probe of a present file: whole request per address (a few round
                                   // trips of a slow link, so a complete file is not fetched again)
  int taskCommandPauseMs = 100;    // task manager: pause of the operator thread after each command

  // --- installation flow ---
  int checkProgramMs = 20000;      // bound of the .NET check program
  int checkRuntimeMs = 4000;       // the check program: bound of one runtime probe
  int serverXmlRetryPauseMs = 500; // pause before the second runtime request
  int landingPagePauseMs = 280;    // pause between two landing pages
  int installRetries = 8;          // download/install retries of a run
  int installerPollMs = 100;       // how often a running installer's wait checks the stop request
  int windowMessageMs = 5000;      // one message exchange with a window of another process
  int windowPeerMs = 2000;         // a window's socket: longest wait for a connected peer's request
  int programBusyMs = 2000;        // a program still open for writing elsewhere: how long its start is retried

  // --- telemetry ---
  int analyticsAttemptMs = 3000;   // one analytics post attempt
  int analyticsCloseMs = 5000;     // longest wait for the analytics worker at exit
  int stagingLockMs = 2000;        // longest wait for another process's turn at the analytics staging file

  // --- error report ---
  int storageConnectMs = 5000;     // object-storage upload: connect time-out
  int storageRequestMs = 10000;    // object-storage upload: whole-request time-out
  int reportTipSeconds = 10;       // a report that took longer is confirmed only in the log

  // --- crash handler ---
  int crashAlarmMs = 5000;         // the whole handler; when it passes, the process ends anyway
  int crashThreadStopMs = 1000;    // wait for the other threads to stop for the dump
  int crashLockTryMs = 300;        // each lock the tracking and analytics steps try after the dump

  // --- main window ---
  int windowConfigWaitMs = 500;    // a click's longest wait for the configuration thread
  int windowInstallWaitMs = 5000;  // the install button's longest wait for the configuration thread
  int licenseTimerMs = 10;         // delay before the licence view loads the licence page
  int windowThreadCheckMs = 500;   // the download thread's check for the end of the configuration thread
  int progressTimerMs = 1000;      // interval of the progress timer (one creep step per tick)
  int installLoopMs = 1000;        // the install thread's pause between two rounds
  int bannerCheckMs = 10;          // the download thread's check for the loaded banner
  int tlsSettingWaitMs = 300;      // pause after the TLS protocols setting was widened
  int windowRetries = 8;           // new downloads of failed tasks over the whole run (the next failure is final)

  // --- registry store ---
  int registryBusyMs = 10000;      // longest wait for another process's registry transaction

  // --- embedded browser ---
  int browserBridgeCallMs = 30000; // a page's bridge call: longest wait for the installer's reply

  // --- tray ---
  int trayStartMs = 5000;          // the tray helper: longest wait for it to start and connect
  int trayAnswerMs = 4000;         // longest wait for the tray's answer to a new icon (and for a command to be taken)
  int trayBusCallMs = 1000;        // the tray helper: bound of each of its calls on the session bus
  int trayStopMs = 1000;           // wait for the tray helper to end with its socket before it is killed
};

struct Deployment {
  std::string platformHost;        // base URL of the platform service, ends with "/"
  std::string downloadHost;        // download network host name
  std::string supportHost;         // support service base URL, no trailing "/"
  std::string supportFallbackHost; // support service second host, no trailing "/"
  std::string productWebHost;      // product-web service base URL
  std::vector<std::string> analyticsUrls;  // analytics endpoints, in fallback order
  std::string licenseUrl;          // default licence page URL
  std::string supportAppKey;       // secret: never logged
  std::string supportAppSecret;    // secret: never logged
  std::string storageDomain;       // object-storage provider domain, no leading "." (may carry ":port")
  std::string caBundle;            // CA bundle file for TLS, empty = system store
  std::string elevationProgram = "pkexec";  // runs QEL as root for a normal user (a stand-in in tests)
};

class Settings {
 public:
  Timings timings;
  Deployment deployment;

  // The process-wide record, loaded on first use from the embedded resource
  // and then the QEL_SETTINGS file.
  static const Settings& Get();
  // For tests: the same record, writable. Change it before the code under
  // test starts threads that read it.
  static Settings& Mutable();
  // Re-reads the embedded resource and QEL_SETTINGS.
  static void Reload();

  // Applies the members present in a JSON text; false (record unchanged)
  // when the text is not a JSON object. Unknown members are ignored.
  bool ApplyJson(const std::string& json);
  // A printable description with the secrets masked.
  std::string Describe() const;
};

}  // namespace qel
