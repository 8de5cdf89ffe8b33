// One download connection: fetches one byte range of one remote file and
// writes it at its offset of the partial file, on a worker thread of its
// own. CDownloadBase holds the transfer state and the generic steps (worker
// loop, file preparation, receive-and-write); CDownloadHttp adds the HTTP
// requests. A connection knows its range, its socket and its file handle;
// the segmented download that owns it (IDownloadOwner) keeps the segment
// table and the partial file.
//
// Threads. The worker is the only thread that sends, receives and writes.
// The owner's controlling thread starts, restarts (Reset + StartDownload,
// only after Join) and stops the connection and may change the segment
// length while the worker runs (ShrinkSegment). Any thread may read the
// counters (atomics) and call Abort(). Without a worker (the information
// connection) the owner's thread does the requests itself.
//
// Counters: downloaded is published after the bytes are written to the file
// (pwrite returned), so a snapshot never claims unwritten bytes; buffered
// counts bytes received but not yet written.
#pragma once

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/IObserver.h"
#include "net/CCustomizeSocket.h"
#include "net/ChunkedDecoder.h"
#include "net/HttpParse.h"
#include "net/ProxyConnect.h"
#include "platform/base/Event.h"

// What a connection reports to the download that owns it.
class IDownloadOwner {
 public:
  virtual ~IDownloadOwner() = default;
  // A notification of the connection (index and task id filled in); the
  // owner applies its notification switch and forwards it.
  virtual void OnConnectionNotify(std::unique_ptr<ns_ZOR::NotifyRecord> record) = 0;
  // After every write to the partial file, on the worker: the connection's
  // downloaded count and the bytes just written; (0, 0) after a failed
  // attempt.
  virtual void OnConnectionProgress(int index, int64_t downloaded, int64_t written) = 0;
  // The worker is about to end (its result is in Finished()); the owner
  // joins it (Join) before restarting or freeing the connection.
  virtual void OnWorkerEnded(int index) = 0;
};

class CDownloadBase {
 public:
  // Write-back buffer of a segment connection: received data is written in
  // blocks of up to this size.
  static constexpr size_t kBufferSize = 512u << 10;
  // Longest response header accepted.
  static constexpr size_t kMaxHeader = 64u << 10;
  // A segment is requested in ranges, each of what the connection received
  // in about timings.rangeTargetMs (within kMinRange to kMaxRange; this
  // much while its rate is not known yet), one after the other on a
  // connection kept alive, the next asked for as soon as the answer before
  // it begins: the server streams on without a round trip between ranges,
  // and when a takeover shortens a segment it has not sent far past the
  // new end. The receive buffer is left to the kernel's autotuning.
  static constexpr int64_t kRequestChunk = 1 << 20;
  static constexpr int64_t kMinRange = 512 << 10;
  static constexpr int64_t kMaxRange = 64 << 20;
  // Bytes before a resume point compared with the server's file.
  static constexpr int64_t kResumeOverlap = 4096;
  // SO_RCVBUF of the information connection, which reads headers only.
  static constexpr int kInfoReceiveBuffer = 16 << 10;
  static constexpr const char* kUserAgent = "Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1; Trident/4.0)";

  CDownloadBase();
  // Stops the worker (Abort + Join).
  virtual ~CDownloadBase();
  CDownloadBase(const CDownloadBase&) = delete;
  CDownloadBase& operator=(const CDownloadBase&) = delete;

  // --- set up by the owner before StartDownload ---
  void SetIndex(int index) { index_ = index; }
  void SetOwner(IDownloadOwner* owner) { owner_ = owner; }
  void SetTaskId(int taskId) { taskId_ = taskId; }
  // Stores url (trimmed) and splits it; false for an empty or unusable url.
  bool SetUrl(const std::string& url);
  void SetSavePath(const std::string& path) { savePath_ = path; }
  // The size of the file the segment table was made for (-1: unknown): a
  // ranged answer announcing a larger file ends the connection as
  // Oversize().
  void SetExpectedSize(int64_t size) { expectedSize_ = size; }
  // A 200 answer with the whole file is acceptable: this is the only
  // connection and its segment starts at byte 0.
  void SetWholeFileAllowed(bool allowed) { wholeFileAllowed_ = allowed; }
  // The validator sent with If-Range when the connection resumes a segment
  // written before (a strong ETag, else a Last-Modified date; empty: none),
  // so that a server whose file changed answers with the whole file instead
  // of a range of another file.
  void SetIfRange(const std::string& validator) { ifRange_ = validator; }
  // A lock the connections of one file share around their writes: the
  // kernel serialises writes to one file anyway, and waiting here costs no
  // CPU where the kernel's lock would spin. May be null.
  void SetFileLock(std::mutex* lock) { fileLock_ = lock; }
  // The most bytes a segment of unknown length may write (-1: no bound); a
  // body that passes it fails as a full disk (WriteError() ENOSPC).
  void SetWriteLimit(int64_t bytes) { writeLimit_ = bytes; }
  // Addresses of the pool this connection passes over while the host has
  // others (those that gave a wrong file).
  void SetAvoidAddresses(std::vector<uint32_t> addresses) { avoid_ = std::move(addresses); }

  // --- operations (slots of the connection) ---
  virtual bool ConnectToServer();
  // Sets the segment and starts the worker; a length of 0 only marks the
  // connection finished. The worker first pauses for
  // timings.connectionStartDelayMs unless delayed is false (a connection
  // that takes over part of another's segment starts at once). False when
  // the worker cannot be started.
  virtual bool StartDownload(int64_t start, int64_t length, int64_t downloaded, bool delayed = true);
  // The information request; the base does nothing.
  virtual bool QuerySiteInfo() { return true; }
  // Worker, during the pause before the first request: may connect to the
  // server already. The base does nothing.
  virtual void PrepareConnection() {}
  // Worker, before each receive of a ranged answer: this many bytes of it
  // are still to come. The base does nothing.
  virtual void BeforeReceive(int64_t answerLeft) { (void)answerLeft; }
  // One attempt at the segment: the base prepares the file.
  virtual bool DownloadStep();
  // Receives the body and writes it to the file; the first `firstBytes`
  // body bytes are already at the start of the write-back buffer.
  virtual bool ReceiveAndSave(size_t firstBytes);

  // From any thread: asks the worker (or a request on the owner's thread)
  // to stop at once; the socket is shut down so a waiting call fails.
  // Permanent for this object.
  void Abort();
  bool StopRequested() const { return stop_.load(std::memory_order_acquire); }
  // Owner: waits for the worker to end (logging when that takes longer than
  // timings.connectionStopMs) and joins it. Nothing without a worker.
  void Join();
  // Abort, then Join.
  void Stop();
  // Owner, after Join: clears the segment state for a new StartDownload.
  void Reset();

  // Owner: the new segment length, at least what the worker has written or
  // is writing, and while data flows (something came within
  // timings.takeoverIdleMs and four round trips) what it has asked the
  // server for: bytes on their way are not taken over, they would come
  // twice. Returns the length set. Sends the segment-length notification.
  int64_t ShrinkSegment(int64_t length);
  void SetSegmentLength(int64_t length);
  int64_t SegmentLength() const { return length_.load(std::memory_order_acquire); }
  int64_t Downloaded() const { return downloaded_.load(std::memory_order_acquire); }
  void SetDownloaded(int64_t n);
  int64_t Buffered() const { return buffered_.load(std::memory_order_relaxed); }
  // length - downloaded - buffered, not below 0.
  int64_t RemainingBytes() const;
  int64_t StartOffset() const { return start_; }

  // A worker was started and has not ended yet.
  bool IsWorkerRunning() const { return workerRunning_.load(std::memory_order_acquire); }
  // A worker thread exists that has not been joined.
  bool HasWorker() const { return worker_.joinable(); }
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  void SetFinished(bool on) { finished_.store(on, std::memory_order_release); }
  // The server showed a file larger than the expected size.
  bool Oversize() const { return oversize_.load(std::memory_order_acquire); }
  // The system error of the last failed write to the file (0: none); a
  // full disk (ENOSPC, EDQUOT) ends the worker without further attempts.
  int WriteError() const { return writeError_.load(std::memory_order_acquire); }
  static bool IsDiskFull(int error) { return error == ENOSPC || error == EDQUOT; }
  // The server's file is not the one the partial file holds: the bytes
  // before the resume point differ. The partial data cannot be used.
  bool Stale() const { return stale_.load(std::memory_order_acquire); }

  // How often the connection went back to write its segment from its start
  // again (a whole-file answer): bytes it had written are written anew.
  int Restarts() const { return restarts_.load(std::memory_order_acquire); }

  int Index() const { return index_; }
  int TaskId() const { return taskId_; }
  int64_t RemoteSize() const { return remoteSize_.load(std::memory_order_acquire); }
  bool ResumeSupported() const { return resumeSupported_; }
  // The validators of the last 2xx answer ("" when it had none).
  const std::string& ETag() const { return etag_; }
  const std::string& LastModifiedText() const { return lastModifiedText_; }
  // What If-Range can carry from them: a strong ETag, else the date.
  std::string IfRangeValidator() const;
  const std::string& Url() const { return url_; }
  const std::string& RedirectUrl() const { return redirectUrl_; }
  const std::string& Host() const { return host_; }
  const std::string& Path() const { return path_; }
  uint16_t Port() const { return port_; }
  bool IsTls() const { return tls_; }
  // The HTTP proxy the current target is reached through (http_proxy,
  // https_proxy, no_proxy); nullopt: direct, by the address pool.
  const std::optional<qel::ProxyServer>& Proxy() const { return proxy_; }
  std::string PeerAddressText() const { return socket_.PeerAddressText(); }

  // Why the last request of this connection failed, in words the user can
  // act on: the HTTP status and reason ("404 Not Found"), the resolver's
  // error, "connection refused", the TLS error, too many redirects. Read by
  // the thread that runs the requests (the owner's for the information
  // connection), or after Join.
  struct RequestFailure {
    enum Kind { kNone, kUnknownHost, kResolve, kRefused, kTimeout, kTlsVerify, kTls, kStatus, kRedirects, kOther };
    Kind kind = kNone;
    int status = 0;  // kStatus: the HTTP status
    std::string text;
  };
  const RequestFailure& LastFailure() const { return failure_; }

  // Owner's thread, without a worker: gives the connected address back to
  // the pool and closes the socket (and forgets what it was kept for).
  void ReleaseAndClose();
  // Sends a notification of this connection to the owner.
  void Notify(int type, int64_t a, const std::string& text = std::string());

 protected:
  // The current target: the URL and its host, path, port and scheme.
  void SetTarget(const std::string& url, const qel::http::UrlParts& parts);
  // Waits up to ms unless stopped; false when stopped.
  bool PauseUnlessStopped(int ms);
  // Worker, before asking for bytes from..wantTo (file offsets; wantTo < 0:
  // to the end): the last byte to ask for, within the segment as it is now
  // (below from: nothing is left to ask); recorded, so that a takeover
  // leaves the asked bytes to this connection.
  int64_t ReserveRequest(int64_t from, int64_t wantTo);
  // Writes the first n buffered bytes at start + downloaded, within the
  // segment; -1 on a write failure, else the new downloaded count.
  int64_t WriteData(size_t n);
  bool EnsureBuffer(size_t size);
  void CloseFile();
  void SetFailure(RequestFailure::Kind kind, const std::string& text, int status = 0);
  // The failure of the last connect (the socket's, or the proxy's).
  void TakeConnectFailure();
  // The connect step through proxy_: no name lookup and no address of the
  // pool; the socket's peer is the proxy.
  bool ConnectThroughProxy();

  int index_ = -1;
  IDownloadOwner* owner_ = nullptr;
  int taskId_ = -1;
  int fd_ = -1;  // worker only
  CCustomizeSocket socket_;
  std::string url_;
  std::string redirectUrl_;
  std::string savePath_;
  std::string referer_;
  std::string host_;
  std::string path_ = "/";
  uint16_t port_ = 80;
  bool tls_ = false;
  std::optional<qel::ProxyServer> proxy_;  // of the current target
  std::optional<qel::ProxyConnectFailure> proxyFailure_;  // of the last connect through it
  bool resumeSupported_ = false;
  int64_t lastModified_ = -1;
  std::string etag_;
  std::string lastModifiedText_;
  std::string ifRange_;
  // Worker: the answer's body is chunked (decoded before it is written).
  bool chunkedBody_ = false;
  qel::http::ChunkedDecoder chunked_;
  // Worker: the first request of a resumed segment asks for this many bytes
  // before the resume point too, compared with the file before anything is
  // written (0: no check pending).
  int64_t overlap_ = 0;
  std::string notifiedPeer_;  // the address of the last server-address notification
  std::atomic<int64_t> remoteSize_{-1};
  int64_t expectedSize_ = -1;
  bool wholeFileAllowed_ = false;
  // Set on the worker after a 200 answer without a length: read one byte
  // past the segment to see whether the file is longer.
  bool probeTail_ = false;
  // Worker: the downloaded count at which the current answer ends (a
  // ranged answer shorter than the segment); -1: the segment's end.
  int64_t answerEnd_ = -1;
  bool delayed_ = true;  // written by the owner only while no worker runs
  std::mutex* fileLock_ = nullptr;

  int64_t start_ = 0;  // written by the owner only while no worker runs
  std::atomic<int64_t> length_{0};
  std::atomic<int64_t> downloaded_{0};
  std::atomic<int64_t> buffered_{0};
  std::atomic<bool> finished_{false};
  std::atomic<bool> oversize_{false};
  std::atomic<int> writeError_{0};
  int64_t writeLimit_ = -1;  // written by the owner only while no worker runs
  std::vector<uint32_t> avoid_;  // written by the owner only while no worker runs
  RequestFailure failure_;       // the requesting thread
  std::atomic<bool> stale_{false};
  std::atomic<int> restarts_{0};
  std::atomic<int64_t> lastDataMs_{0};  // worker: when bytes last came (0: none yet)
  std::atomic<int64_t> roundTripUs_{0}; // worker: the connection's last measured round trip

  // Worker: the current answer leaves the connection open (the server keeps
  // it alive and the connection may reuse it); after the answer came in
  // whole the socket then stays open for the next range (reusable_), which
  // may already be asked for (pipelined_).
  bool answerKeepsOpen_ = false;
  bool reusable_ = false;
  bool pipelined_ = false;
  bool preconnected_ = false;  // connected during the start pause, nothing asked yet

  std::unique_ptr<char[]> buffer_;  // worker (or owner's thread without one)
  size_t bufferSize_ = 0;
  std::string pickedHost_;     // the pool entry the connected address came from
  uint32_t pickedAddress_ = 0;

 private:
  void Run();

  std::mutex writeMu_;    // orders ShrinkSegment against the write decision
  int64_t reserved_ = 0;  // guarded by writeMu_: end of what is written or being written
  int64_t requested_ = 0;  // guarded by writeMu_: end of what the server was asked for (downloaded count)

  std::atomic<bool> stop_{false};
  std::mutex stopMu_;
  std::condition_variable stopCv_;

  std::thread worker_;
  std::atomic<bool> workerRunning_{false};
  qel::Event workerDone_;
};
