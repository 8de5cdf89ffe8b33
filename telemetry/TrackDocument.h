// The tracking document: one flat JSON object whose members are all texts,
// built from a snapshot of the tracking record and the machine's values.
// Pure functions, so every member can be tested; TrackRecord::SendTrackRecord
// gathers the input, posts the document and keeps the local copy.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "telemetry/TrackRecord.h"

// Everything one document is made of.
struct TrackDocumentInput {
  std::string productId;
  std::string programVersion;  // "qelversion": "%d.%d.%d.%d" of QEL's executable
  std::string nameDigits;      // "qelnamepid"
  std::map<std::string, std::string> values;
  std::string osVersion;       // "winver"
  bool os64 = false;           // "winbits" 64 / 32
  std::string ieVersion;       // "iever"
  uint32_t startTime = 0;      // "qelstart", seconds since 1970 (low 32 bits)
  uint32_t endTime = 0;        // "qelend"
  uint32_t closeTime = 0;      // "qelclose"
  int downStatus = 0;
  int downResult = 0;
  int installStatus = 0;
  int installResult = 0;
  CrashInfo crash;
  std::string cdnList;         // "cdniplist": joined with ",", or "-"
  std::string urlList;         // "cdnurllist"
  std::map<int, BoundProductEntry> bound;  // empty in per-product mode
  int timeZoneBiasMinutes = 0; // minutes west of UTC (UTC+8: -480)
  int systemLcid = 0;          // "syslcid"
  std::string screenSize;      // "srceensize": "W*H"
  std::vector<std::string> notes;
  std::vector<std::string> installerEvents;
  std::string trackId;
};

// The document printed compactly, members in their fixed order; a member
// whose key is already present (from the values) is not added again.
std::string BuildTrackDocument(const TrackDocumentInput& in);

// "10" + two characters chosen by the download status (0 not started,
// 1 started, 2 failed, 3 finished).
std::string DownStateText(int status, int result, bool crashed);
// "20" + two characters chosen by the install status.
std::string InstallStateText(int status, int result);
// Whole hours east of UTC from a bias in minutes west, rounded half away
// from zero (UTC+5:30 gives 6).
int TimeZoneHoursRounded(int biasMinutes);
// The same truncated toward zero (UTC+5:30 gives 5).
int TimeZoneHoursTruncated(int biasMinutes);
// The standard-time bias of the local time zone in minutes west of UTC
// (TZ and the system zone as the C library reads them; thread-safe).
int LocalTimeZoneBiasMinutes();
// Texts joined with ","; joining stops after the first text that makes the
// result longer than 2,000 characters.
std::string JoinRemarks(const std::vector<std::string>& texts);
// Map keys joined with ",", or "-" when there are none.
std::string JoinKeys(const std::map<std::string, uint32_t>& counts);
// All decimal digits of a file name, in order.
std::string DigitsOf(const std::string& text);
