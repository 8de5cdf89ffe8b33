/*
 * Downloads one segment of a file on a worker thread and writes it at its own offset, so several
 * connections can fill one file. SetUrl fixes the target and proxy; StartDownload resets the
 * counters and launches Run, which retries DownloadStep; an answer's body goes through
 * ReceiveAndSave into WriteData. Meanwhile another thread may shorten the segment with
 * ShrinkSegment: writeMu_ and the marks reserved_ and requested_ keep bytes being written or on
 * their way from being given away. The worker must be joined before Reset or another
 * StartDownload.
 */
#include "download/CDownloadBase.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>

#include "app/log/CSimpleLog.h"
#include "download/HostAddressPool.h"
#include "platform/Settings.h"
#include "platform/base/ThreadSignalStack.h"

namespace {

// The write-back buffer is written once less than this is free in it.
constexpr size_t kFlushSlack = 64u << 10;
// ... or once the socket had no more for now and at least this much waits.
constexpr size_t kMinFlush = 16u << 10;

// From the steady clock, so a change of the system time cannot upset pauses, idle times or the
// speed window.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

CDownloadBase::CDownloadBase() = default;

// The worker uses the members and the file, so it has to be joined before either goes.
CDownloadBase::~CDownloadBase() {
  Stop();
  CloseFile();
}

// Nothing is changed until the text has been parsed, so a refused URL leaves the previous target
// in place.
bool CDownloadBase::SetUrl(const std::string& url) {
  const std::string text = Trim(url);
  if (text.empty()) {
    QLOG_ERROR("download url is Empty.");
    return false;
  }
  qel::http::UrlParts parts;
  if (!SplitUrl(text, &parts)) {
    QLOG_ERROR("download url parse failed! url=[%s]", text.c_str());
    return false;
  }
  SetTarget(text, parts);
  return true;
}

void CDownloadBase::SetTarget(const std::string& url, const qel::http::UrlParts& parts) {
  url_ = url;
  host_ = parts.host;
  path_ = parts.path;
  port_ = parts.port;
  tls_ = parts.scheme == "https";
  // Comes last because the choice of proxy depends on the scheme, host and port set above.
  proxy_ = qel::ProxyEnvironment::Current().For(tls_ ? "https" : "http", host_, port_);
}

// Connects through the proxy if there is one, otherwise to an address from the shared pool,
// otherwise by host name. The pick is remembered so that ReleaseAndClose can give it back.
bool CDownloadBase::ConnectToServer() {
  if (StopRequested() || host_.empty()) return false;
  // A failure kept from an earlier attempt would otherwise be reported by TakeConnectFailure for
  // this one.
  proxyFailure_.reset();
  if (proxy_) return ConnectThroughProxy();
  const uint32_t address = HostAddressPool::Instance().PickAddress(host_, avoid_);
  pickedHost_ = host_;
  pickedAddress_ = address;
  // A connection by bare address carries no host name, so TLS is handed it separately; for http it
  // stays empty.
  const std::string tlsHost = tls_ ? host_ : std::string();
  // Address 0 means that the pool had nothing to offer.
  if (address != 0) return socket_.Connect(address, port_, tlsHost);
  return socket_.ConnectHost(host_, port_, tls_);
}

bool CDownloadBase::ConnectThroughProxy() {
  // The peer is the proxy now, not an address from the pool, so there must be nothing for
  // ReleaseAndClose to give back.
  pickedHost_.clear();
  pickedAddress_ = 0;
  qel::ProxyConnectFailure failure;
  if (qel::ConnectThroughProxy(socket_, *proxy_, host_, port_, tls_, &failure)) return true;  // failures logged there
  proxyFailure_ = failure;
  return false;
}

void CDownloadBase::ReleaseAndClose() {
  // The address goes back only from a connection that still stands and really leads to it, so this
  // test has to come before Close. A caller that wants the address withheld closes the socket
  // first, as the speed check does.
  if (socket_.IsConnected() && pickedAddress_ != 0 && socket_.PeerAddress() == pickedAddress_) {
    HostAddressPool::Instance().ReleaseAddress(pickedHost_, pickedAddress_);
  }
  // Cleared so that a second call cannot give the same address back twice.
  pickedAddress_ = 0;
  reusable_ = false;
  pipelined_ = false;
  preconnected_ = false;
  socket_.Close();
}

// Start is a position in the file; length and downloaded count from there. With start 1000, length
// 500 and downloaded 200 the next byte is written at 1200 and 300 are still to come. A negative
// length means that the size is unknown, and 0 that there is nothing to do. Returns false only
// when the thread cannot be created.
bool CDownloadBase::StartDownload(int64_t start, int64_t length, int64_t downloaded, bool delayed) {
  QLOG_INFO("download: start_pos=[%lld], will_download=[%lld], downloaed=[%lld]", static_cast<long long>(start),
            static_cast<long long>(length), static_cast<long long>(downloaded));
  start_ = start;
  delayed_ = delayed;
  downloaded_.store(downloaded, std::memory_order_release);
  buffered_.store(0, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(writeMu_);
    // Nothing is being written or asked for yet, so both marks begin at what the file already
    // holds.
    reserved_ = downloaded;
    requested_ = downloaded;
  }
  // Zero stands for no request and no data so far; ShrinkSegment then does not count the
  // connection as flowing.
  lastDataMs_.store(0, std::memory_order_release);
  oversize_.store(false, std::memory_order_release);
  writeError_.store(0, std::memory_order_release);
  stale_.store(false, std::memory_order_release);
  // Bytes written by an earlier attempt or run: check that the server's
  // file continues them.
  overlap_ = std::min<int64_t>(downloaded, kResumeOverlap);
  // An empty segment is complete at once and needs no thread.
  if (length == 0) {
    length_.store(0, std::memory_order_release);
    finished_.store(true, std::memory_order_release);
    return true;
  }
  finished_.store(false, std::memory_order_release);
  SetSegmentLength(length);
  // Both are set before the thread exists: a quick worker could otherwise signal its end first and
  // have that signal wiped out here.
  workerDone_.ResetEvent();
  workerRunning_.store(true, std::memory_order_release);
  try {
    worker_ = std::thread(&CDownloadBase::Run, this);
  } catch (const std::system_error&) {
    // No worker came into being, so the flag is taken back; worker_ stays unjoinable and Join
    // returns at once.
    workerRunning_.store(false, std::memory_order_release);
    QLOG_ERROR("create download thread failed!");
    return false;
  }
  QLOG_INFO("create download thread success.");
  return true;
}

// The worker's body: the pause before the start, the attempts, then the hand-over of the result.
// The order of the steps at the end matters to the threads that watch the flags.
void CDownloadBase::Run() {
  qel::SetUpThreadSignalStack();
  const qel::Timings& t = qel::Settings::Get().timings;
  QLOG_INFO("run download thread.");
  bool result = false;
  // The pause before the first request; the connection is made meanwhile,
  // so that the request goes out when the pause ends.
  const int64_t began = NowMs();
  if (delayed_ && t.connectionStartDelayMs > 0) PrepareConnection();
  // Only the rest of the pause is waited for: of a delay of 500 ms, a connection made in 180
  // leaves 320, and one that took 700 gives -200, which becomes 0.
  const int64_t left = delayed_ ? t.connectionStartDelayMs - (NowMs() - began) : 0;
  if (PauseUnlessStopped(static_cast<int>(std::max<int64_t>(0, left)))) {
    for (int attempt = 0; attempt < t.connectionAttempts && !StopRequested(); ++attempt) {
      QLOG_INFO("download, retry=[%d]", attempt);
      if (DownloadStep()) {
        result = true;
        break;
      }
      QLOG_ERROR("download, retry=[%d] failed!", attempt);
      if (owner_) owner_->OnConnectionProgress(index_, 0, 0);
      // A file of the wrong size, a changed file or a full disk would fail the same way again, so
      // these end the attempts at once; other failures wait for the retry pause, which a stop cuts
      // short.
      if (Oversize() || Stale() || IsDiskFull(WriteError()) || !PauseUnlessStopped(t.connectionRetryPauseMs)) break;
    }
  }
  QLOG_INFO("download result=[%d]", result ? 1 : 0);
  {
    // Nothing is on its way to an ended worker: a takeover may have it all.
    std::lock_guard<std::mutex> lock(writeMu_);
    requested_ = downloaded_.load(std::memory_order_relaxed);
  }
  // Stored before workerRunning_ is cleared, so a thread that sees the worker ended also sees its
  // result.
  finished_.store(result, std::memory_order_release);
  // A complete segment may leave its kept-alive connection open: the next
  // StartDownload (a takeover of part of another segment) asks on it.
  if (!result || !reusable_ || !socket_.IsConnected()) ReleaseAndClose();
  // The file is closed before the end is announced, so nobody who waits for the worker finds it
  // still open.
  CloseFile();
  workerRunning_.store(false, std::memory_order_release);
  workerDone_.Set();
  // Runs on the worker's own thread, so the owner must not join this connection from inside the
  // call.
  if (owner_) owner_->OnWorkerEnded(index_);
}

// Opens the destination anew for each attempt, without truncating it, since it may hold bytes of
// this and other segments.
bool CDownloadBase::DownloadStep() {
  if (savePath_.empty()) {
    QLOG_ERROR("download, prepare file failed!");
    return false;
  }
  CloseFile();
  // O_NOFOLLOW refuses a symbolic link as the last part of the path. The file is created only when
  // it does not exist, and O_EXCL makes that fail if something has appeared under the name in the
  // meantime.
  fd_ = open(savePath_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0 && errno == ENOENT) {
    fd_ = open(savePath_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  }
  if (fd_ < 0) {
    QLOG_ERROR("download, prepare file failed!");
    return false;
  }
  return true;
}

// Takes the body of one answer, of which firstBytes already lie at the start of buffer_. True
// means that the segment is complete. An answer that ends before the segment does gives false but
// leaves reusable_ set when the connection can carry the next range, so false alone is not a
// failure.
bool CDownloadBase::ReceiveAndSave(size_t firstBytes) {
  const qel::Timings& t = qel::Settings::Get().timings;
  if (!EnsureBuffer(kBufferSize)) {
    QLOG_WARN("new temp save buf failed!");
    return false;
  }
  size_t buffered = std::min(firstBytes, bufferSize_);
  // A chunked body: what arrived with the header is decoded too.
  bool bodyDone = false;
  bool malformed = false;
  if (chunkedBody_) {
    // Decodes in place: buffered shrinks from bytes received to bytes of body, and everything
    // after this counts body only.
    const auto r = chunked_.Decode(buffer_.get(), buffered, &buffered);
    bodyDone = r == qel::http::ChunkedDecoder::Result::kDone;
    malformed = r == qel::http::ChunkedDecoder::Result::kError;
  }
  buffered_.store(static_cast<int64_t>(buffered), std::memory_order_relaxed);
  // One line and one notification per connection and change of address,
  // not one per range.
  const std::string peer = socket_.PeerAddressText();
  // notifiedPeer_ outlives the call, which is what keeps the further ranges from the same address
  // silent.
  if (peer != notifiedPeer_) {
    notifiedPeer_ = peer;
    QLOG_INFO("receive data from ip=[%s]", peer.c_str());
    Notify(ns_ZOR::kNotifyServerAddress, 0, peer);
  }

  int64_t windowStart = NowMs();
  int64_t windowBytes = 0;
  int64_t lastBufferedNote = 0;
  int64_t lastWrite = windowStart;
  bool reachedEnd = false;
  bool answerDone = false;  // this answer is complete, the segment goes on
  bool writeFailed = false;
  // The header read may have filled the buffer with body bytes already.
  if (bufferSize_ - buffered < kFlushSlack) {
    // Without this write Receive would get little or no room, and a capacity of 0 would look like
    // the end of the data.
    writeFailed = WriteData(buffered) < 0;
    buffered = 0;
  }
  while (!writeFailed) {
    // Read again on every pass, because ShrinkSegment may have cut the segment since the last one.
    const int64_t length = SegmentLength();
    const int64_t received = Downloaded() + static_cast<int64_t>(buffered);
    bool finished = false;
    bool drained = false;
    // The nearer of the answer's end and the segment's end. With length 1000 and an answer up to
    // 400 it is 400; once the segment is cut to 300 it is 300. Without a known answer end it is
    // the length.
    const int64_t end = answerEnd_ > 0 && (length <= 0 || answerEnd_ < length) ? answerEnd_ : length;
    // The order of these cases matters: broken or oversized data is caught before anything can
    // count as complete, and a body that is complete counts as such even if a stop was requested
    // meanwhile.
    if (malformed) {
      QLOG_ERROR("http download, chunked body malformed, received=[%lld].", static_cast<long long>(received));
      finished = true;
    } else if (chunkedBody_ && length > 0 && received > length) {
      QLOG_ERROR("http download, more data than the file size=[%lld].", static_cast<long long>(length));
      oversize_.store(true, std::memory_order_release);
      finished = true;
    } else if (chunkedBody_ && bodyDone) {
      // A chunked body ends with its last chunk, wherever the segment ends.
      QLOG_INFO("received=[%lld], willdownload=[%lld], download finished.", static_cast<long long>(received),
                static_cast<long long>(length));
      finished = true;
      reachedEnd = true;
    } else if (!chunkedBody_ && end != length && received >= end) {
      // The answer is at its end but the segment is not, so this is no end of the download:
      // reachedEnd stays false.
      finished = true;
      answerDone = true;
    } else if (!chunkedBody_ && length > 0 && received >= length) {
      QLOG_INFO("received=[%lld], willdownload=[%lld], download finished.", static_cast<long long>(received),
                static_cast<long long>(length));
      finished = true;
      reachedEnd = true;
    } else if (StopRequested()) {
      QLOG_WARN("event, download finished.");
      finished = true;
    } else {
      if (answerEnd_ > 0 && !chunkedBody_) BeforeReceive(answerEnd_ - received);
      int64_t want = static_cast<int64_t>(bufferSize_ - buffered);
      // Never reads past the end, as the bytes behind it may already belong to the next answer on
      // this connection. A chunked body cannot be limited like this, since its framing adds bytes
      // that the length does not count.
      if (end > 0 && !chunkedBody_) want = std::min(want, end - received);
      // Many packets per call: the socket waits a moment for a block.
      const int capacity = static_cast<int>(std::min<int64_t>(want, 0x40000000));
      int n = socket_.Receive(buffer_.get() + buffered, capacity, capacity);
      // Fewer bytes than asked for show that the socket has run empty. Below kMinFlush the data
      // goes on waiting, so a slow link does not cause a write for every few packets.
      drained = n > 0 && n < capacity && buffered + static_cast<size_t>(n) >= kMinFlush;
      if (n <= 0) {
        QLOG_WARN("receive size=[%d], download finished.", n);
        finished = true;
      } else {
        lastDataMs_.store(NowMs(), std::memory_order_release);
        // Counts what came over the wire, before decoding, because the speed check judges the
        // link.
        windowBytes += n;
        size_t got = static_cast<size_t>(n);
        if (chunkedBody_) {
          const auto r = chunked_.Decode(buffer_.get() + buffered, got, &got);
          bodyDone = r == qel::http::ChunkedDecoder::Result::kDone;
          malformed = r == qel::http::ChunkedDecoder::Result::kError;
        }
        buffered += got;
      }
    }
    // Written when the buffer is nearly full, when the socket had no more
    // for now (a link slower than this machine: what came reaches the file,
    // and the saved table, at once; a kill then loses little), and at least
    // every progress interval.
    const int64_t now = NowMs();
    if (buffered > 0 && (finished || bufferSize_ - buffered < kFlushSlack || drained ||
                         now - lastWrite >= t.progressIntervalMs)) {
      if (WriteData(buffered) < 0) {
        QLOG_INFO("save data to file failed!");
        writeFailed = true;
      }
      // The whole buffer is given up even if WriteData stored less: what it cut off lies past the
      // segment's end.
      buffered = 0;
      lastWrite = now;
    }
    buffered_.store(static_cast<int64_t>(buffered), std::memory_order_relaxed);
    if (now - lastBufferedNote >= t.progressIntervalMs) {
      lastBufferedNote = now;
      Notify(ns_ZOR::kNotifyBuffered, static_cast<int64_t>(buffered));
    }
    if (finished || writeFailed) break;
    // Speed check: a connection slower than speedMinBytesPerSec over a whole
    // window is dropped (its address is not given back, so later picks
    // prefer others).
    const int64_t elapsed = now - windowStart;
    if (elapsed >= t.speedWindowMs && elapsed > 0) {
      // Bytes per second from milliseconds: 300000 bytes in 2000 ms make 150000.
      const int64_t band = windowBytes * 1000 / elapsed;
      windowStart = now;
      windowBytes = 0;
      if (band < t.speedMinBytesPerSec) {
        QLOG_WARN("download band=[%lld]", static_cast<long long>(band));
        // What has arrived is saved before the connection goes, so the next attempt can continue
        // behind it.
        if (buffered > 0 && WriteData(buffered) < 0) writeFailed = true;
        buffered = 0;
        buffered_.store(0, std::memory_order_relaxed);
        // Closed directly and not by ReleaseAndClose, which later finds no connection and so keeps
        // the address out of the pool.
        socket_.Close();
        reusable_ = false;
        pipelined_ = false;
        break;
      }
    }
  }

  // A whole-file answer without a length: anything past the segment means
  // the file is larger than the size it was split for.
  if (reachedEnd && probeTail_ && socket_.IsConnected()) {
    char extra = 0;
    // One byte is enough to prove that the file goes on; the end of the connection or an error
    // gives 0 or less and leaves the result alone.
    if (socket_.Receive(&extra, 1) > 0) {
      QLOG_ERROR("http download, more data than the file size=[%lld].", static_cast<long long>(SegmentLength()));
      oversize_.store(true, std::memory_order_release);
    }
  }
  // An answer read to its last byte leaves a kept-alive connection ready
  // for the next range (or, at the segment's end, for a takeover when no
  // further range was asked for); anything else may have left bytes unread,
  // and the connection goes.
  const bool consumed = answerKeepsOpen_ && !writeFailed && !Oversize() && answerEnd_ > 0 &&
                        Downloaded() == answerEnd_ && (answerDone || !pipelined_);
  if (consumed && socket_.IsConnected()) {
    reusable_ = true;
  } else {
    ReleaseAndClose();
  }
  // Read after the last write, since the segment may have been cut during it and is then complete
  // at the shorter length.
  const int64_t length = SegmentLength();
  const int64_t downloaded = Downloaded();
  // A chunked body needs its last chunk, and the full length where one is known. Without a length
  // and without chunks only the close of the connection marks the end, so any data at all counts
  // as success. Otherwise the segment must be full.
  bool result = !writeFailed && !Oversize() && !malformed &&
                (chunkedBody_ ? bodyDone && (length < 0 || downloaded >= length)
                              : (length < 0 ? downloaded > 0 : downloaded >= length));
  // A range that came in whole while the segment goes on is not an end.
  if (!answerDone || writeFailed) QLOG_INFO("receive data and save to file result=[%d]", result ? 1 : 0);
  return result;
}

// To be called before a range is asked for; the request must end at the returned position.
// Positions are inclusive and count from the file's start, requested_ from the segment's. With
// start_ 1000 and length 500 a wish up to 1999 becomes 1499, and requested_ 500. Sharing writeMu_
// with ShrinkSegment means that a cut either comes first and limits the range here, or comes later
// and finds it marked.
int64_t CDownloadBase::ReserveRequest(int64_t from, int64_t wantTo) {
  std::lock_guard<std::mutex> lock(writeMu_);
  const int64_t length = length_.load(std::memory_order_relaxed);
  int64_t to = wantTo;
  if (length > 0 && (to < 0 || to > start_ + length - 1)) to = start_ + length - 1;
  if (to < 0) {
    requested_ = std::max(requested_, length);  // open-ended: the whole segment
  } else if (to >= from) {
    requested_ = std::max(requested_, to - start_ + 1);
  }
  // The answer is awaited from now on: the asked bytes count as on their way.
  lastDataMs_.store(NowMs(), std::memory_order_release);
  return to;
}

// Writes the first n bytes of buffer_ behind what is already saved and returns the new total of
// the segment, or -1. The range is reserved under the lock, written without it and then published,
// so a slow disk does not hold up ShrinkSegment.
int64_t CDownloadBase::WriteData(size_t n) {
  int64_t from = 0;
  int64_t count = 0;
  {
    std::lock_guard<std::mutex> lock(writeMu_);
    from = downloaded_.load(std::memory_order_relaxed);
    const int64_t length = length_.load(std::memory_order_relaxed);
    count = static_cast<int64_t>(n);
    // Cut to the segment: with length 1000 and 900 saved, 300 bytes become 100. If nothing fits,
    // nothing is written, and that is no error.
    if (length > 0) count = std::max<int64_t>(0, std::min(count, length - from));
    // Applies only while the size is unknown, when no check of the disk space could be made
    // against it beforehand; a negative limit turns it off.
    if (length < 0 && writeLimit_ >= 0 && from + count > writeLimit_) {
      QLOG_ERROR("save data to file, the body passed the free disk space, limit=[%lld].",
                 static_cast<long long>(writeLimit_));
      writeError_.store(ENOSPC, std::memory_order_release);
      return -1;
    }
    // From here until the bytes are published, ShrinkSegment cannot place the segment's end in the
    // middle of this write.
    reserved_ = from + count;
  }
  const char* p = buffer_.get();
  int64_t offset = start_ + from;
  int64_t left = count;
  std::unique_lock<std::mutex> fileLock;
  // Optional lock shared with other users of the file. On an error writeMu_ is taken while this
  // one is held, so the two must never be taken in the opposite order.
  if (fileLock_) fileLock = std::unique_lock<std::mutex>(*fileLock_);
  // pwrite may store only part, so the loop goes on with the rest; it also leaves the file
  // position alone. An interrupted call is repeated, and one that stores nothing is treated as a
  // full disk.
  while (left > 0) {
    ssize_t w = pwrite(fd_, p, static_cast<size_t>(left), offset);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const int error = w < 0 ? errno : ENOSPC;
      QLOG_ERROR("save data to file failed! err=[%d]", error);
      writeError_.store(error, std::memory_order_release);
      std::lock_guard<std::mutex> lock(writeMu_);
      // The reservation is withdrawn whole. Parts already written are not counted and will be
      // fetched again.
      reserved_ = from;
      return -1;
    }
    p += w;
    offset += w;
    left -= w;
  }
  if (fileLock) fileLock.unlock();
  const int64_t downloaded = from + count;
  // Moved on only after the whole block is in the file, so the count never claims bytes that were
  // not written.
  downloaded_.store(downloaded, std::memory_order_release);
  // Called with both locks released, so the owner may call back into this connection.
  if (owner_ && count > 0) owner_->OnConnectionProgress(index_, downloaded, count);
  return downloaded;
}

// Only asks the worker to stop and does not wait for it; Join does that.
void CDownloadBase::Abort() {
  stop_.store(true, std::memory_order_release);
  {
    // The empty locked section is needed: without it the flag could be set and the signal sent
    // just after a pausing worker has checked the flag and just before it sleeps, and the pause
    // would run its full time.
    std::lock_guard<std::mutex> lock(stopMu_);
  }
  stopCv_.notify_all();
  // Breaks off a connect or receive in progress, which does not look at the flag by itself.
  socket_.Abort();
}

// True when the pause ran its full time, false as soon as a stop is requested. With 0 or less it
// only tests the flag.
bool CDownloadBase::PauseUnlessStopped(int ms) {
  std::unique_lock<std::mutex> lock(stopMu_);
  return !stopCv_.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms), [this] { return StopRequested(); });
}

void CDownloadBase::Join() {
  if (!worker_.joinable()) return;
  const int bound = qel::Settings::Get().timings.connectionStopMs;
  // The bound decides only when the warning is logged; the join below waits for as long as the
  // worker takes.
  if (!workerDone_.WaitFor(std::chrono::milliseconds(bound))) {
    QLOG_WARN("download connection index=[%d] still running after %d ms, waiting.", index_, bound);
  }
  worker_.join();
}

void CDownloadBase::Stop() {
  Abort();
  Join();
}

// For use without a running worker: the file and start_ are changed outside the lock. The target
// and the connection stay as they are.
void CDownloadBase::Reset() {
  CloseFile();
  start_ = 0;
  length_.store(0, std::memory_order_release);
  downloaded_.store(0, std::memory_order_release);
  buffered_.store(0, std::memory_order_relaxed);
  finished_.store(false, std::memory_order_release);
  oversize_.store(false, std::memory_order_release);
  writeError_.store(0, std::memory_order_release);
  stale_.store(false, std::memory_order_release);
  probeTail_ = false;
  overlap_ = 0;
  std::lock_guard<std::mutex> lock(writeMu_);
  reserved_ = 0;
  requested_ = 0;
}

// Moves the segment's end forward so that another connection can take the rest. The returned
// length can be larger than the one asked for, and the caller must give away only what lies behind
// it.
int64_t CDownloadBase::ShrinkSegment(int64_t length) {
  {
    std::lock_guard<std::mutex> lock(writeMu_);
    const int64_t last = lastDataMs_.load(std::memory_order_acquire);
    // Counts as idle after takeoverIdleMs or four round trips, whichever is longer, so a distant
    // server is not taken for a stalled one: 250000 microseconds make 1000 ms.
    const int64_t idle = std::max<int64_t>(qel::Settings::Get().timings.takeoverIdleMs,
                                           4 * roundTripUs_.load(std::memory_order_relaxed) / 1000);
    const bool flowing = last > 0 && NowMs() - last <= idle;
    // With 300 saved, 400 being written and 800 asked for, a wish of 500 gives 800 while data
    // flows, and 500 once the connection is idle.
    const int64_t floor =
        std::max({downloaded_.load(std::memory_order_relaxed), reserved_, flowing ? requested_ : int64_t{0}});
    if (length < floor) length = floor;
    length_.store(length, std::memory_order_release);
  }
  // Sent after the lock is released, so the owner's handler can call methods that take it.
  Notify(ns_ZOR::kNotifySegmentLength, length);
  return length;
}

void CDownloadBase::SetSegmentLength(int64_t length) {
  length_.store(length, std::memory_order_release);
  Notify(ns_ZOR::kNotifySegmentLength, length);
}

void CDownloadBase::SetDownloaded(int64_t n) {
  std::lock_guard<std::mutex> lock(writeMu_);
  downloaded_.store(n, std::memory_order_release);
  // The two move together; an old reservation would otherwise still limit ShrinkSegment.
  reserved_ = n;
}

// Bytes waiting in the buffer count as done. The three values are read one after another and can
// shift in between, and the length may be negative, so a result below zero becomes 0.
int64_t CDownloadBase::RemainingBytes() const {
  const int64_t r = SegmentLength() - Downloaded() - Buffered();
  return r < 0 ? 0 : r;
}

// Runs on the calling thread and passes ownership of the record to the owner; without an owner
// nothing is sent.
void CDownloadBase::Notify(int type, int64_t a, const std::string& text) {
  if (!owner_) return;
  auto record = std::make_unique<ns_ZOR::NotifyRecord>();
  record->index = index_;
  record->taskId = taskId_;
  record->type = type;
  record->a = a;
  record->text = text;
  owner_->OnConnectionNotify(std::move(record));
}

// Only ever enlarges the buffer and keeps its content, since body bytes may already lie in it.
// When memory runs out the old buffer stays in use.
bool CDownloadBase::EnsureBuffer(size_t size) {
  if (buffer_ && bufferSize_ >= size) return true;
  std::unique_ptr<char[]> fresh(new (std::nothrow) char[size]);
  if (!fresh) return false;
  if (buffer_ && bufferSize_ > 0) std::copy(buffer_.get(), buffer_.get() + bufferSize_, fresh.get());
  buffer_ = std::move(fresh);
  bufferSize_ = size;
  return true;
}

void CDownloadBase::SetFailure(RequestFailure::Kind kind, const std::string& text, int status) {
  failure_.kind = kind;
  failure_.status = status;
  failure_.text = text;
}

// Turns the last connection failure into the failure_ that is reported. A proxy failure goes
// before the socket's own.
void CDownloadBase::TakeConnectFailure() {
  using F = CCustomizeSocket::Failure;
  RequestFailure::Kind kind = RequestFailure::kOther;
  if (proxyFailure_ && proxyFailure_->transport == F::kNone && proxyFailure_->status != 0) {
    // The proxy answered CONNECT: its status stands for the server's.
    SetFailure(RequestFailure::kStatus, proxyFailure_->text, proxyFailure_->status);
    return;
  }
  switch (proxyFailure_ ? proxyFailure_->transport : socket_.LastFailure()) {
    case F::kUnknownHost: kind = RequestFailure::kUnknownHost; break;
    case F::kResolve: kind = RequestFailure::kResolve; break;
    case F::kRefused: kind = RequestFailure::kRefused; break;
    case F::kTimeout: kind = RequestFailure::kTimeout; break;
    case F::kTlsVerify: kind = RequestFailure::kTlsVerify; break;
    case F::kTls: kind = RequestFailure::kTls; break;
    default: break;
  }
  const std::string& text = proxyFailure_ ? proxyFailure_->text : socket_.LastFailureText();
  // With no text to pass on, an aborted connect is told apart from one that failed.
  SetFailure(kind, text.empty() ? std::string(StopRequested() ? "stopped" : "could not connect") : text);
}

void CDownloadBase::CloseFile() {
  if (fd_ >= 0) close(fd_);
  // Marks the file as closed, so a further call does not close a descriptor that may belong to
  // someone else by then.
  fd_ = -1;
}
