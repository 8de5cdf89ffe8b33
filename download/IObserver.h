// What a download reports: numbered notification records delivered through
// IObserver, and the download result codes. The task manager implements
// IObserver and turns each record into one IDownloaderManagerCallBack call.
//
// Ownership: every record is created by its sender and handed over with
// Notify; the receiver owns it (texts are owned copies, values are 64-bit,
// so nothing in a record points back into the sender).
//
// Threads: Notify is called synchronously on the thread that produced the
// record: the download's main thread (the attempt and end records, the
// site-information records 0, 1, 8, 14 and 16, the takeover's 4) or a
// connection's worker thread (3, 4, 5, 6, 8), concurrently across
// connections and downloads; never while the download holds a lock of its
// own. The one exception to "the download's own threads": a Start that
// fails reports its result 5 on the thread that called Start. An
// implementation must be thread-safe and must not call
// CDownloadManager::Stop or destroy the download from inside Notify.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ns_ZOR {

// Notification types. "gated": sent only while the download's
// notifications are enabled (CDownloadManager::EnableNotifications); the
// others whenever an observer is set.
enum NotifyType : int {
  kNotifyFileName = 0,        // gated; text = the name the file is saved under (in its save folder)
  kNotifyFileSize = 1,        // gated; a = remote size
  kNotifyFinished = 2,        // gated; a = result code (0 = success)
  kNotifyProgress = 3,        // gated; progress = the record below
  kNotifySegmentLength = 4,   // index = connection; a = its new segment length
  kNotifyConnectionBytes = 5, // gated; index = connection; a = its downloaded count
  kNotifyBuffered = 6,        // gated; index = connection; a = bytes received, not yet written
  kNotifyStarted = 7,         // gated; the download's main thread started
  kNotifyServerAddress = 8,   // index = connection (-1: information); text = dotted IPv4 address
  kNotifyAttempt = 9,         // a = attempt number (0 ...)
  kNotifyAttemptEnd = 10,     // gated; b = attempt number, c = result code
  kNotifyFileMd5 = 11,        // text = digest of the finished file (32 upper-case hex digits or "")
  kNotifyMd5Matched = 12,     // the digest matched the list
  kNotifyFileError = 13,      // b = FileErrorKind, c = errno
  kNotifySiteInfoFailed = 14, // a = 1 host not resolved or vetted, 2 site information failed every try
  kNotifyClearDnsCache = 15,  // never sent
  kNotifyDnsInfo = 16,        // text = domain + ":" + comma-separated dotted addresses
};

// b of kNotifyFileError.
enum FileErrorKind : int {
  kFileErrorCreate = 1,    // the partial file could not be created
  kFileErrorRename = 2,    // the partial file could not be renamed to the target
  kFileErrorDiskFull = 3,  // not enough space for the partial file
  kFileErrorTruncate = 4,  // the segment table could not be cut off
};

// Download result codes: a of kNotifyFinished, c of kNotifyAttemptEnd.
enum DownloadResult : int {
  kResultOk = 0,            // the file is complete (and its digest matched when one was required)
  kResultPresent = 1,       // internal: a complete file was already there (reported as 0)
  kResultMissingBytes = 3,  // every connection ended, bytes are missing
  kResultSiteInfo = 5,      // size and ranges not learned, or the download could not start
  kResultAssign = 6,        // segments not assigned or a connection did not start
  kResultFile = 9,          // partial file not created, truncated or renamed
  kResultDiskFull = 10,     // not enough disk space for the partial file (not retried)
  kResultDigest = 11,       // the finished file's digest matched no entry of the list
  kResultOversize = 12,     // the server has more data than the remote size
  kResultCancelled = 13,    // stopped (not retried)
  kResultIncomplete = 14,   // a connection did not complete its segment
  kResultWait = 15,         // waiting for the connections failed
};

// Progress of one download (kNotifyProgress).
struct ProgressRecord {
  int taskId = -1;
  int reserved = 0;
  int64_t remoteSize = -1;  // bytes of the file
  int64_t downloaded = 0;   // bytes of the file already present in the partial file
  int64_t speed = 0;        // bytes per second since the current attempt started
};

struct NotifyRecord {
  int index = -1;  // connection index, -1 for the download as a whole (or its information connection)
  int taskId = -1;
  int type = 0;    // NotifyType
  int64_t a = 0;
  int64_t b = 0;
  int64_t c = 0;
  std::string text;         // types 0, 8, 11 and 16
  ProgressRecord progress;  // type 3
};

class IObserver {
 public:
  virtual ~IObserver() = default;
  // param is always 0.
  virtual void Notify(std::unique_ptr<NotifyRecord> record, int param) = 0;
};

}  // namespace ns_ZOR
