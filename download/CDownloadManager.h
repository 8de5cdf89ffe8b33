// The segmented download of one file (one task): its lifecycle and the
// attempt loop. It learns the file's size and range support, accepts an
// already complete target, resumes a partial file, runs one connection per
// segment (timings.downloadConnections) on the ranges and takeovers its
// SegmentTable plans (download/SegmentTable.h), saves the segment table
// about once a second and at the end of a failed attempt, turns the partial
// file into the target and checks its MD5 digest (docs/download.md). Up to
// timings.downloadAttempts attempts; results and progress go to an
// ns_ZOR::IObserver as notification records (download/IObserver.h).
//
// Driving it (the task manager does exactly this):
//   CDownloadManager d;                 // DefaultThreadCount(), notifications on
//   d.SetObserver(observer);            // before Start
//   d.SetMd5Check(true);
//   d.SetDigestList("A1B2...,C3D4...");  // upper case, "," separated
//   d.SetExpectedVersion("");           // or "1.2.3"
//   d.Start(url, folder, "", taskId, redownload);  // false: already reported
//   ...  notifications arrive on the download's own threads, ending with
//        kNotifyFinished (a = result code) unless notifications were
//        disabled before Stop;
//   d.EnableNotifications(false); d.Stop();   // pause: silent
//   d.EnableNotifications(true);              // restart:
//   if (d.EnsureEndEvent() == 1) d.Start(url, folder, "", taskId, false);
//   d.Stop();                                 // delete: reports 13 when running
//
// Threads. Start, Stop, EnsureEndEvent and the setters are called by one
// controlling thread at a time (the task manager's operator thread), never
// from inside IObserver::Notify. The queries (DownloadedBytes, TotalBytes,
// StartTick, RemoteSize, PartialFilePath, TargetPath, IsRunning,
// NotificationsEnabled) may be called from any thread at any time. Stop is
// cooperative: it wakes every wait of the download (its pauses, the
// sockets of its connections, the probes, FileMd5) and joins the threads;
// nothing is ever killed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/CDownloadHttp.h"
#include "download/IObserver.h"
#include "download/PartialFile.h"
#include "download/PrefixMd5.h"
#include "download/SegmentTable.h"
#include "platform/base/Event.h"
#include "platform/base/Mutex.h"
#include "platform/base/UniqueFd.h"

class CDownloadManager : public IDownloadOwner {
 public:
  // The connections setting (timings.downloadConnections); its default
  // when the setting is outside 1 to 63.
  static int DefaultThreadCount();

  CDownloadManager();
  // Stop().
  ~CDownloadManager() override;
  CDownloadManager(const CDownloadManager&) = delete;
  CDownloadManager& operator=(const CDownloadManager&) = delete;

  // Validates, prepares the information connection and starts the main
  // thread. fileName may be empty (the name then comes from the URL). On a
  // failure (no end event, empty folder, task id <= 0, empty or unusable
  // url, no thread) the download ends at once: kNotifyFinished with result
  // 5 is sent on the calling thread (when notifications are on) and false
  // returned. False without a notification while the download is already
  // running.
  bool Start(const std::string& url, const std::string& saveFolder, const std::string& fileName, int taskId,
             bool redownload);
  // Cancels and waits for the main thread and every connection; the running
  // attempt saves its segment table and ends with result 13 (reported unless
  // notifications are disabled). Closes the end event.
  void Stop();
  // 0: the end event exists (never started, or still running); 1: it was
  // closed (the download ended or was stopped) and is ready again, so Start
  // may be called; -1: it could not be made.
  int EnsureEndEvent();

  void EnableNotifications(bool on) { notify_.store(on, std::memory_order_release); }
  bool NotificationsEnabled() const;
  // Segments and connections of the next attempts (1 to 63); 64 or more is
  // refused.
  bool SetThreadCount(int n);
  int ThreadCount() const { return threadCount_.load(std::memory_order_acquire); }
  void SetObserver(ns_ZOR::IObserver* observer) { observer_.store(observer, std::memory_order_release); }
  // Check the finished file against the digest list and use the digest to
  // accept an already present file.
  void SetMd5Check(bool on) { md5Check_ = on; }
  void SetDigestList(const std::string& digests) { digests_ = digests; }
  void SetExpectedVersion(const std::string& version) { expectedVersion_ = version; }

  // --- queries, any thread ---
  // The partial file of the current target ("" until the first attempt
  // composed it).
  std::string PartialFilePath() const;
  std::string TargetPath() const;
  // Bytes of the file present: -1 when the size is unknown; the size when
  // the download is complete; else size - what the connections still miss.
  int64_t DownloadedBytes() const;
  // Bytes written by all connections of all attempts of this object.
  uint64_t TotalBytes() const { return totalBytes_.load(std::memory_order_relaxed); }
  // Steady-clock milliseconds (NowTick) at which the current attempt's
  // transfer started.
  int64_t StartTick() const { return startTick_.load(std::memory_order_relaxed); }
  // The remote size the information connection learned, -1 when unknown.
  int64_t RemoteSize() const;
  bool IsRunning() const { return running_.load(std::memory_order_acquire); }
  // Why the last attempt failed, in words ("404 Not Found from every
  // address", "connection refused", ...); "" when it did not fail or the
  // cause is not known beyond the result code.
  std::string FailureText() const;
  int TaskId() const { return taskId_.load(std::memory_order_relaxed); }
  static int64_t NowTick();

  // --- connections' reports (IDownloadOwner) ---
  void OnConnectionNotify(std::unique_ptr<ns_ZOR::NotifyRecord> record) override;
  void OnConnectionProgress(int index, int64_t downloaded, int64_t written) override;
  void OnWorkerEnded(int index) override;

  // --- pure helpers ---
  // digest matches the first entry (firstOnly) or any entry of the list;
  // a list beginning with "," never matches in firstOnly mode.
  static bool MatchDigest(const std::string& digest, const std::string& list, bool firstOnly);
  // The target path for a folder, a requested name (may be empty) and the
  // name the URL gives; "" when the cleaned name is empty, "." or ".." or
  // holds a NUL.
  static std::string ComposeTargetPath(const std::string& folder, const std::string& name, const std::string& urlPath,
                                       const std::string& urlFileName);
  // The file's version resource has each of its first three numbers at
  // least those of expected (at least three numbers each).
  static bool IsVersionSufficient(const std::string& path, const std::string& expected);

 private:
  using ConnectionList = std::vector<std::unique_ptr<CDownloadHttp>>;

  void Run();
  int RunAttempt();
  int CheckPresentFile(bool* complete);
  bool ResumeState();
  bool AssignSegments();
  bool CreateConnections();
  int WaitForConnections();
  bool ReassignSegment(int index);
  // The connections' segments as the takeover rule sees them.
  std::vector<SegmentTable::Slot> Slots() const;
  int HandleAttemptEnd(int result);
  bool SaveState();
  int FinalizePartialFile();
  std::vector<SegmentRecord> CurrentTable() const;
  // Main thread: tells the overlapped digest how far the file is written
  // from byte 0 (and what was written again).
  void AdvanceDigest();
  // Main thread, after FinalizePartialFile: the digest of the target.
  std::string TargetDigest();
  void StopConnections();
  void FreeConnections();
  // Free bytes for the partial file's folder; -1 when unknown.
  int64_t FreeSpace(const std::string& partial) const;
  // The attempt ends as a full disk: log, notification, partial file gone.
  int DiskFull(int error);
  bool Cancelled() const;
  // Waits up to ms for a cancel; true when cancelled.
  bool WaitCancel(int ms);
  void CloseEndEvent();
  // The download's own notifications (download/IObserver.h), one function
  // per type.
  void NotifyStarted();
  void NotifyAttempt(int attempt);
  void NotifyAttemptEnd(int attempt, int result);
  void NotifyFinished(int result);
  void NotifyFileError(ns_ZOR::FileErrorKind kind, int error);
  void NotifyFileMd5(const std::string& digest);
  void NotifyMd5Matched();
  void NotifyConnectionBytes(int index, int64_t downloaded);
  void NotifyProgress(int64_t now, uint64_t total);
  // A record of `type` for this task (index -1: the download as a whole).
  std::unique_ptr<ns_ZOR::NotifyRecord> Record(ns_ZOR::NotifyType type, int index = -1) const;
  void Deliver(std::unique_ptr<ns_ZOR::NotifyRecord> record);
  void FailStart(int taskId);
  void SetPaths(const std::string& target);
  void SetFailureText(const std::string& text);

  // --- set by the controlling thread before Start ---
  std::atomic<ns_ZOR::IObserver*> observer_{nullptr};
  bool md5Check_ = false;
  std::string digests_;
  std::string expectedVersion_;
  std::atomic<int> requestedThreads_{DefaultThreadCount()};

  // --- the download ---
  std::atomic<bool> notify_{true};
  std::atomic<int> taskId_{-1};
  std::atomic<int> threadCount_{DefaultThreadCount()};
  std::atomic<bool> running_{false};
  std::atomic<bool> finished_{false};
  std::atomic<uint64_t> totalBytes_{0};
  std::atomic<int64_t> startTick_{0};
  std::atomic<int64_t> lastProgressTick_{0};
  std::string url_;           // main thread (set by Start before it runs)
  std::string saveFolder_;
  std::string fileName_;
  bool redownload_ = false;

  mutable qel::Mutex pathMu_;
  std::string target_ GUARDED_BY(pathMu_);
  std::string partial_ GUARDED_BY(pathMu_);

  // Connections: created, replaced and freed by the main thread (the info
  // connection also by Start/Stop while no main thread runs) under connsMu_;
  // the main thread reads them without it (so they carry no GUARDED_BY).
  // Workers exist only while the list stays unchanged.
  mutable qel::Mutex connsMu_;
  std::unique_ptr<CDownloadHttp> info_;
  ConnectionList conns_;
  // Main thread: the segments of the attempt and the open partial file the
  // table is saved into.
  SegmentTable segments_;
  qel::UniqueFd partialFd_;
  // Main thread: what a body of unknown length may write (-1: no bound),
  // and the system error of a full disk met while writing.
  int64_t writeLimit_ = -1;
  int diskError_ = 0;
  // Main thread: the digest of the last attempt when it matched no entry
  // ("" otherwise), and the addresses later attempts pass over: those that
  // served attempts that gave a wrong file.
  bool finalFailure_ = false;  // main thread: another attempt cannot succeed
  std::string failureText_ GUARDED_BY(pathMu_);
  std::string lastWrongDigest_;
  std::string lastDigest_;  // the digest HandleAttemptEnd computed in this attempt
  std::vector<uint32_t> avoid_;
  // Main thread: the digest computed while the attempt writes the file (none
  // without a digest check, or when it could not start: then FileMd5 at the
  // end), and the connections' restart counts it has seen.
  std::unique_ptr<qel::PrefixMd5> digest_;
  int digestRestarts_ = 0;
  // The addresses the segment connections of this attempt received from.
  qel::Mutex usedMu_;
  std::vector<uint32_t> used_ GUARDED_BY(usedMu_);
  std::mutex fileMu_;  // the connections' writes to the partial file

  // End event and the completion queue of the workers.
  mutable qel::Mutex signalMu_;
  std::condition_variable signalCv_;
  bool cancelled_ GUARDED_BY(signalMu_) = false;
  bool endValid_ GUARDED_BY(signalMu_) = true;
  std::deque<int> ended_ GUARDED_BY(signalMu_);
  bool saveWanted_ GUARDED_BY(signalMu_) = false;  // enough was written since the last save
  std::atomic<uint64_t> nextSaveBytes_{0};  // totalBytes_ at which a save is asked for
  std::atomic<bool> cancelFlag_{false};  // mirrors cancelled_ for cheap checks

  std::thread main_;
  qel::Event mainDone_;
};
