// The process-wide queue of analytics events and its worker, which hands
// them to the analytics client (platform/analytics/AnalyticsClient.h).
//
// Any thread queues an event with a Track operation; the call only appends
// to the queue and wakes the worker, so it never waits for the network. The
// worker starts with the first event. Before set-up (InitAnalytics) events
// wait in the queue; at most kMaxWaitingEvents wait, the oldest are dropped
// beyond that. Once initialised, the worker takes the whole queue and for
// each event logs "sensors, event=[...]", tracks it and flushes the client.
//
// Locks: the queue lock (queue, worker start; queueing takes it through
// qel::BoundedLock, so the thread that crashed only tries it for a bounded
// time and drops its event when it stays busy) and the client lock (the
// client pointer, copied out and used without the lock; the client is
// thread-safe). Neither is held across a wait. Stop() waits up to
// timings.analyticsCloseMs for the worker, then ends the client's post
// under way and joins the worker (which then fails its remaining posts
// at once).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/analytics/AnalyticsClient.h"
#include "platform/base/Event.h"
#include "platform/base/Mutex.h"

class AnalyticsEvents {
 public:
  static constexpr size_t kMaxWaitingEvents = 1000;

  // The one queue of the process, created on first use and destroyed at
  // exit (Shutdown()).
  static AnalyticsEvents& Get();

  AnalyticsEvents();
  ~AnalyticsEvents();  // Shutdown()
  AnalyticsEvents(const AnalyticsEvents&) = delete;
  AnalyticsEvents& operator=(const AnalyticsEvents&) = delete;

  // --- the events; each queues (name, properties) ---
  // key: value (text), only when key is not empty.
  void TrackSimple(const std::string& name, const std::string& key = "", const std::string& value = "");
  void TrackConfig(const std::string& name, const std::string& exeName, int64_t pkgSize, const std::string& pkgUrl,
                   const std::string& pkgMd5, const std::string& x64PkgUrl, const std::string& x64PkgMd5,
                   int64_t errorCode);
  void TrackDns(const std::string& domain, const std::string& ip);
  void TrackCover(const std::string& coverVersion, const std::string& button);
  void TrackDownload(const std::string& type, const std::string& state, const std::string& domain, int64_t resumedown,
                     int64_t times, int64_t speed, int64_t duration, int64_t errorCode);
  void TrackInstall(const std::string& type, const std::string& state, int64_t times, int64_t speed, int64_t duration,
                    int64_t errorCode);
  // Texts in UTF-8.
  void TrackCrash(const std::string& crashAddr, const std::string& crashOffset, const std::string& crashFileName,
                  const std::string& crashSection, int64_t errorCode);
  void TrackStartProduct(int64_t errorCode);

  // --- set-up (see InitAnalytics) ---
  // Unless already initialised: creates the client, logs "sensors init
  // tid=[...], result=[...].", turns its debug output off, registers "tid"
  // and the operating-system super properties and wakes the worker.
  // Returns whether the queue is initialised.
  bool SetUp(const std::string& stagingFile, const std::vector<std::string>& urls, const std::string& distinctId,
             const std::string& tid);
  bool Initialised() const { return initialised_; }
  // Merged into every event tracked afterwards (no-op before set-up).
  void RegisterSuperProperties(const qel::AnalyticsProperties& properties);

  // At close: sets the stop flag, wakes the worker and waits for it (see
  // above). Events still queued afterwards are not sent. Idempotent.
  void Stop();
  // At exit: Stop(), then the client writes its unsent records to the
  // staging file. Idempotent.
  void Shutdown();

  // Events waiting for the worker (tests and diagnostics).
  size_t WaitingEvents() const;

  // For the crash tests: runs fn while holding the queue lock. Defined only
  // in qel_telemetry_test_hooks, which no product target links.
  void RunWithQueueLockHeld(void (*fn)());

 private:
  struct Pending {
    std::string name;
    qel::AnalyticsProperties properties;
  };

  void Queue(std::string name, qel::AnalyticsProperties properties);
  void WorkerLoop();
  std::shared_ptr<qel::AnalyticsClient> Client() const;

  mutable qel::Mutex queueMu_;
  std::deque<Pending> queue_ GUARDED_BY(queueMu_);
  bool workerStarted_ GUARDED_BY(queueMu_) = false;
  bool droppedLogged_ GUARDED_BY(queueMu_) = false;
  std::thread worker_;             // started under queueMu_; joined by Stop()

  mutable qel::Mutex clientMu_;
  std::shared_ptr<qel::AnalyticsClient> client_ GUARDED_BY(clientMu_);

  qel::Mutex setupMu_;  // one set-up at a time; never held across a wait
  qel::Event wake_{qel::Event::Reset::kAuto};
  qel::Event workerDone_{qel::Event::Reset::kManual};
  std::atomic<bool> initialised_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> joined_{false};
  std::atomic<bool> shutDown_{false};
};

// What the manager knows of this run, for the super properties.
struct AnalyticsRunValues {
  std::string brand;           // product brand: the client sign's brand, "pbrand"
  std::string programVersion;  // "downloader_ver": QEL's version in four parts
  std::string productId;       // "pid", sent as an integer
  std::string productVersion;  // "pver": version of the runtime description
  std::string channel;         // "psource"
  std::string langCode;        // "plang": language code of the chosen language
};

// Sets the analytics up (configuration thread; again on the UI thread after
// a language change): distinct id := GetClientSign(run.brand); URLs := the
// deployment's analytics URLs ending with the project; staging file :=
// temporary folder + "qel_sensors"; then SetUp, and when initialised
// "downloader_ver", "pid", "pver", "psource", "pbrand" and "plang".
// Returns whether initialised. QEL calls it with "UA_Qel_Web", "UA-Qel-Web".
bool InitAnalytics(const std::string& project, const std::string& tid, const AnalyticsRunValues& run,
                   AnalyticsEvents& events = AnalyticsEvents::Get());

// The tracking id from the product web service: GET (HTTP/1.0, verified
// https) of "https://" + deployment.productWebHost + "/api/v1/prodweb/trk?pid="
// + productId + "&os=Windows". Empty when there is no usable answer.
// Blocks for the request (timings.curlTotalMs at most).
std::string GetTrackId(const std::string& productId);

// --- pure parts, for tests ---
// The id of an answer that contains "code":0 and "data":" anywhere: the
// text after the first "data":" up to the next quote; otherwise empty.
std::string ParseTrackIdAnswer(const std::string& answer);
// Each configured URL with its "project=" value replaced by project (added
// when the URL has none).
std::vector<std::string> AnalyticsServerUrls(const std::vector<std::string>& configured, const std::string& project);
// Language part of a POSIX locale name ("zh_CN.UTF-8" gives "zh"); "en"
// for "C", "POSIX" or an empty name.
std::string LanguageOfLocale(const std::string& localeName);
// "major.minor" of a dotted version text.
std::string MajorMinorVersion(const std::string& version);
// "ostype", "os_version", "osbit", "oslang", "oszone" of this machine.
qel::AnalyticsProperties OsSuperProperties();
