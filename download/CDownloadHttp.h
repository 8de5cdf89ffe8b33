// The HTTP steps of a download connection: ranged GET requests written by
// hand on CCustomizeSocket (TLS for https), redirects followed up to
// timings.maxRedirects, the information request with its range probe, and
// the checks that keep a wrong answer out of the file.
//
// Keep-alive: the ranges of a segment follow one another on one connection
// while the server keeps it open; the next range is asked for as soon as
// the answer before it begins (pipelined), and only the last range of the
// segment (and every request of the information connection) says
// "Connection: Close". Each range is asked from where the written bytes
// end, so whatever the server does between two ranges no byte is lost or
// written twice:
//   - a kept-alive connection that gives no answer (the server closed it)
//     is replaced by a fresh one and the range asked again; after
//     kMaxLostAnswers such answers the connection closes after every range;
//   - a 200 (the whole file) answering a range on a kept-alive connection
//     is not read: the range is asked again on a fresh connection, and
//     this connection asks every further range on a fresh one;
//   - an answer whose header says the connection closes is read whole and
//     the next range goes on a fresh connection.
// Answer checks:
//   - a segment connection accepts only 206 with a Content-Range that
//     matches its request; a 200 (the whole file) only when it is the single
//     connection reading from byte 0 (SetWholeFileAllowed), and then from
//     byte 0 whatever it had downloaded before;
//   - an answer that announces a larger file than the segment table was made
//     for (Content-Range total, or a whole-file length or body beyond it)
//     ends the connection as Oversize().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "download/CDownloadBase.h"

class CDownloadHttp : public CDownloadBase {
 public:
  CDownloadHttp() = default;
  ~CDownloadHttp() override;

  bool QuerySiteInfo() override;
  bool DownloadStep() override;
  // Connects to the server unless a kept-alive connection to it is open.
  void PrepareConnection() override;
  // Asks for the next range once the current answer is near its end.
  void BeforeReceive(int64_t answerLeft) override;

  // The file name the url path names: the text after its last "/", cut to
  // base + "." + the letters and digits after its last "." (which drops a
  // query there), %XX decoded.
  std::string UrlFileName() const;

  // The request text for bytes from..to (to < 0: open-ended).
  std::string ComposeGet(int64_t from, int64_t to);

  // Seconds since 1970 of a Last-Modified value ("Mon, 01 Jan 2024
  // 00:00:00 GMT"); a year up to 1970 reads as 1971, a missing month or day
  // as 1; -1 when it cannot be read. Only logged.
  static int64_t ParseLastModified(std::string_view value);

 protected:
  // Sends the ranged request (following redirects), or reads the answer
  // of the one already asked for on the kept-alive connection. With
  // wantBody the body bytes received with the header stay at the start of
  // the write-back buffer and *bodyBytes tells how many.
  bool RangedRequest(bool wantBody, size_t* bodyBytes);
  // Sends the request (on the kept-alive connection to the same server,
  // else on a fresh one; not at all when it was pipelined) and reads the
  // response header. *reused: the connection had served an answer before.
  bool SendRequestReadHeader(const std::string& request, std::string* response, size_t* bodyBytes,
                             bool* reused = nullptr);
  // Judges one response. probe: the range probe of the information
  // connection (0-1).
  bool ParseDownloadResponse(const std::string& response, bool probe, bool* redirected);

 private:
  bool CheckSegmentAnswer(const std::string& response, int status);
  // The first overlap_ body bytes (receiving more when fewer came with the
  // header) against the file before the resume point; on a match they are
  // dropped from the *first body bytes at the buffer's start, on a
  // difference the connection is Stale().
  bool CheckOverlap(size_t* first);
  // The range asked by the next request.
  void RequestRange(int64_t* from, int64_t* to) const;
  // Bytes of the next range: what this connection received in about
  // timings.rangeTargetMs, within kMinRange..kMaxRange.
  int64_t RangeBytes() const;
  // Worker, once the current answer's header is read: asks for the range
  // that follows it on the same connection, when the server keeps it open.
  void PipelineNextRange();
  // The server and scheme the socket is connected to ("" when closed).
  std::string TargetKey() const;

  // Kept-alive connections that gave no answer before keep-alive is given
  // up for this connection.
  static constexpr int kMaxLostAnswers = 2;
  // What the server has been asked for beyond the written bytes is what a
  // kill may have it send twice (it pushes what it was asked for into its
  // socket buffers). So once the connection's bandwidth-delay product
  // (rate x round trip) is known, a range is at most kRangePerBdp of it
  // (kMinRange at least), and the next range is asked for when kLeadPerBdp
  // of it (kMinLead at least) of the current answer is still to come: in
  // time for the server to stream on, not earlier.
  static constexpr int64_t kRangePerBdp = 2;
  static constexpr int64_t kLeadPerBdp = 1;
  static constexpr int64_t kMinLead = 256 << 10;

  int64_t askedFrom_ = 0;
  int64_t askedTo_ = -1;
  int64_t servedLast_ = -1;  // last byte of the current 206 answer
  // Worker: the range pipelined on the socket (pipelined_).
  int64_t pendingFrom_ = 0;
  int64_t pendingTo_ = -1;
  std::string socketTarget_;  // TargetKey() when the socket was connected
  bool keepAlive_ = true;     // this connection still keeps connections alive
  int lostAnswers_ = 0;
  bool lastKeepsOpen_ = false;  // the last response header read leaves the connection open
  int64_t rangeRate_ = 0;       // bytes per second of the last range measured (0: none yet)
  int64_t bdp_ = 0;             // bytes in one round trip at that rate (0: not known)
  bool pipelineDue_ = false;    // the next range is to be asked for during the current answer
};
