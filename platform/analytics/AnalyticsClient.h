// The analytics client: keeps event records in a bounded in-memory queue,
// carries unsent records from one run to the next in a staging file, and
// posts them in batches to the analytics service. Formats: AnalyticsFormat.h.
//
//   auto client = AnalyticsClient::Init(stagingFile, {url1, url2}, distinctId);
//   client->RegisterSuperProperties(props);   // merged into every later record
//   client->Track("downloader_startup", {});  // one record queued
//   client->Flush();                          // up to 30 records posted
//   client->Shutdown();                       // queue written to the staging file
//
// Queue: at most 100 records; tracking one more drops the oldest. The first
// Flush (or Shutdown) first loads the staging file's records in front of the
// queue (at most the free room, the newest; at most kMaxStagingReadBytes
// are read from its end) and leaves only the others in the file. A Flush takes up to 30
// records from the front and posts them to each URL in turn until one
// answers 200 (no redirects followed; each attempt bounded by
// timings.analyticsAttemptMs; https verified against deployment.caBundle or
// the system store; names resolved by qel::ResolveIPv4); on failure the
// records go back in front. Shutdown writes the queue after the records the
// file holds by then, so processes sharing the file (a fork child and its
// parent) never replace each other's records; it replaces the staging file
// atomically (temporary file, then rename), so an interrupted write leaves
// the old content whole. Processes take turns at the file through an flock
// on "<staging file>-lock" (a bounded wait, timings.stagingLockMs).
//
// Thread-safety: every operation may be called from any thread. The queue
// lock is never held across file or network I/O, so Track and
// RegisterSuperProperties never wait for either; one Flush runs at a time
// (a second concurrent Flush returns false at once). Abort() may be called
// from any thread at any time: the post under way ends at once and every
// later Flush fails.
//
// Messages (validation failures, send failures, debug output) go to the
// standard error stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/analytics/AnalyticsFormat.h"
#include "platform/base/Mutex.h"

namespace qel {

class AnalyticsClient {
 public:
  static constexpr size_t kQueueCapacity = 100;
  static constexpr size_t kBatchSize = 30;
  static constexpr size_t kMaxStagingReadBytes = 8u << 20;
  static constexpr const char* kUserAgent = "SensorsAnalytics CPP SDK 0.8";

  // Null when the distinct id is empty or longer than 255 characters.
  static std::unique_ptr<AnalyticsClient> Init(const std::string& stagingFile, const std::vector<std::string>& urls,
                                               const std::string& distinctId);
  // Writes the queue to the staging file unless Shutdown already did.
  ~AnalyticsClient();
  AnalyticsClient(const AnalyticsClient&) = delete;
  AnalyticsClient& operator=(const AnalyticsClient&) = delete;

  // Debug output: every record tracked and every post. On after Init.
  void SetDebug(bool on);
  // Properties with a valid name join the super properties (a name
  // registered again takes the new value).
  void RegisterSuperProperties(const AnalyticsProperties& properties);
  // Queues one record of the super properties merged with `properties`
  // (the event's win). False, with nothing queued, for an invalid event or
  // property name.
  bool Track(const std::string& event, const AnalyticsProperties& properties);
  // Posts up to 30 records; true when one URL answered 200.
  bool Flush();
  // Loads the staged records if not done yet and writes the whole queue to
  // the staging file. Later calls do nothing. True when the file was written.
  bool Shutdown();
  // Ends the post under way; every later Flush fails at once, keeping its
  // records queued.
  void Abort();

  size_t QueueSize() const;
  // The queued records, oldest first (for tests and diagnostics).
  std::vector<std::string> QueuedRecords() const;

 private:
  AnalyticsClient(std::string stagingFile, std::vector<std::string> urls, std::string distinctId);
  // One POST of body to url: true for status 200. *response: the answer's
  // text (bounded), or the transfer error.
  bool PostOnce(const std::string& url, const std::string& body, std::string* response);
  // Loads the staged records in front of the queue and empties the staging
  // file, once. Caller holds stagingMu_ (not mu_).
  void LoadStaged() REQUIRES(stagingMu_);
  // Puts `records` in front of the queue, dropping the oldest beyond the
  // capacity. Caller holds mu_.
  void PrependLocked(std::vector<std::string> records) REQUIRES(mu_);

  const std::string stagingFile_;
  const std::vector<std::string> urls_;
  const std::string distinctId_;
  void* multi_ = nullptr;  // CURLM*: lives as long as the client; woken by Abort()

  // Lock order: stagingMu_ before mu_. mu_ is never held across file or
  // network I/O; stagingMu_ is held across the staging file's I/O only.
  qel::Mutex stagingMu_;
  bool stagedLoaded_ GUARDED_BY(stagingMu_) = false;
  bool shutDown_ GUARDED_BY(stagingMu_) = false;
  mutable qel::Mutex mu_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  AnalyticsProperties super_ GUARDED_BY(mu_);
  std::atomic<bool> debug_{true};
  std::atomic<bool> flushing_{false};
  std::atomic<bool> aborted_{false};
};

// Writes data to path atomically: a temporary file in the same folder,
// flushed to disk, then renamed over path. False (path unchanged) on error.
bool ReplaceFileAtomically(const std::string& path, const std::string& data);

}  // namespace qel
