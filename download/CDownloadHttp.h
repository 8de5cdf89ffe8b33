// The HTTP steps of a download connection: ranged GET requests written by
// hand on CCustomizeSocket (TLS for https), one fresh connection per request
// ("Connection: Close"), redirects followed up to timings.maxRedirects, the
// information request with its range probe, and the checks that keep a
// wrong answer out of the file:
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
  // Sends the ranged request (following redirects). With wantBody the body
  // bytes received with the header stay at the start of the write-back
  // buffer and *bodyBytes tells how many.
  bool RangedRequest(bool wantBody, size_t* bodyBytes);
  // Reconnects, sends the request and reads the response header.
  bool SendRequestReadHeader(const std::string& request, std::string* response, size_t* bodyBytes);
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
  int64_t askedFrom_ = 0;
  int64_t askedTo_ = -1;
  int64_t servedLast_ = -1;  // last byte of the current 206 answer
};
