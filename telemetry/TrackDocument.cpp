/*
 * Turns the collected values of one run into a flat JSON object, returned as unformatted text.
 * BuildTrackDocument() adds the fields in a fixed order through AddOnce(), so the first value of a
 * key wins and the order of the calls decides between sources. The other functions turn states,
 * time-zone biases, remarks and bound products into the texts it stores; they keep no state
 * between calls.
 */
#include "telemetry/TrackDocument.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "platform/base/Utf8.h"

namespace {

constexpr size_t kMaxRemarkChars = 2000;

// Adds key: value unless the key is already there (the first value stays).
void AddOnce(cJSON* doc, const std::string& key, const std::string& value) {
  if (cJSON_GetObjectItemCaseSensitive(doc, key.c_str())) return;
  cJSON_AddItemToObject(doc, key.c_str(), cJSON_CreateString(value.c_str()));
}

std::string U32(uint32_t v) { return std::to_string(v); }

// Entries of all bound products in ascending id, each formatted into at
// most 63 characters, separated by ";".
template <typename Format>
std::string BoundList(const std::map<int, BoundProductEntry>& bound, Format format) {
  std::string list;
  for (const auto& [id, entry] : bound) {
    char buf[64];
    format(buf, sizeof buf, id, entry);
    if (!list.empty()) list.push_back(';');
    list.append(buf);
  }
  return list;
}

}  // namespace

// The result matters only for status 2, where it is padded to two digits: 5 gives "1005" and 12
// gives "1012". The crash flag matters only for status 1.
std::string DownStateText(int status, int result, bool crashed) {
  switch (status) {
    case 0: return "1017";
    case 1: return crashed ? "1016" : "1015";
    case 2: {
      char buf[24];
      std::snprintf(buf, sizeof buf, "10%02d", result);
      return buf;
    }
    case 3: return "1000";
    default: return "1099";
  }
}

std::string InstallStateText(int status, int result) {
  switch (status) {
    case 3: return "2000";
    case 2: return result == 5 ? "2002" : result == 1 ? "2001" : "2003";
    case 1: return "2004";
    default: return "2005";
  }
}

int TimeZoneHoursRounded(int biasMinutes) {
  const int east = -biasMinutes;
  // Half an hour is added away from zero before the division: bias -330 gives (330 + 30) / 60 = 6,
  // and bias 210 gives (-210 - 30) / 60 = -4.
  const int half = east >= 0 ? 30 : -30;
  return (east + half) / 60;  // division truncates toward zero: halves go away from it
}

// The fraction is cut off: bias -330 gives 5, where TimeZoneHoursRounded() gives 6.
int TimeZoneHoursTruncated(int biasMinutes) { return -biasMinutes / 60; }

int LocalTimeZoneBiasMinutes() {
  // The standard-time offset: of now, or of the middle of winter or summer,
  // whichever is not daylight-saving time.
  const time_t now = std::time(nullptr);
  std::tm t{};
  if (!localtime_r(&now, &t)) return 0;
  long offset = t.tm_gmtoff;
  if (t.tm_isdst > 0) {
    // January and July cover both hemispheres. For a summer-time offset of 7200 seconds whose
    // January value is 3600, 3600 is taken and the result is -60. If neither month has standard
    // time, the current offset stays.
    for (int month : {0, 6}) {
      std::tm probe{};
      probe.tm_year = t.tm_year;
      probe.tm_mon = month;
      probe.tm_mday = 15;
      probe.tm_hour = 12;
      probe.tm_isdst = -1;
      time_t at = mktime(&probe);
      std::tm local{};
      if (at != static_cast<time_t>(-1) && localtime_r(&at, &local) && local.tm_isdst == 0) {
        offset = local.tm_gmtoff;
        break;
      }
    }
  }
  return static_cast<int>(-offset / 60);
}

std::string JoinRemarks(const std::vector<std::string>& texts) {
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined.push_back(',');
    joined.append(texts[i]);
    // Checked after the append, so texts stay whole and the joined one may pass the limit: lengths
    // 1500, 600 and 10 give 1500 + 1 + 600 = 2101, and the third is left out.
    if (qel::Utf8Length(joined) > kMaxRemarkChars) break;
  }
  return joined;
}

// The keys come in the map's sorted order, and the counts are not written.
std::string JoinKeys(const std::map<std::string, uint32_t>& counts) {
  std::string joined;
  for (const auto& [key, count] : counts) {
    if (!joined.empty()) joined.push_back(',');
    joined.append(key);
  }
  return joined.empty() ? "-" : joined;
}

std::string DigitsOf(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

std::string BuildTrackDocument(const TrackDocumentInput& in) {
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> holder(cJSON_CreateObject(), cJSON_Delete);
  cJSON* doc = holder.get();
  AddOnce(doc, "product_id", in.productId);
  AddOnce(doc, "qelver", "204");
  AddOnce(doc, "qelversion", in.programVersion);
  AddOnce(doc, "qelnamepid", in.nameDigits);
  // Their place matters: they cannot replace the four fields above, but they take precedence over
  // every field added below.
  for (const auto& [key, value] : in.values) AddOnce(doc, key, value);
  AddOnce(doc, "winver", in.osVersion);
  AddOnce(doc, "winbits", in.os64 ? "64" : "32");
  AddOnce(doc, "iever", in.ieVersion);
  AddOnce(doc, "qelstart", U32(in.startTime));
  AddOnce(doc, "qelend", U32(in.endTime));
  AddOnce(doc, "downstate", DownStateText(in.downStatus, in.downResult, in.crash.crashed));
  AddOnce(doc, "installstate", InstallStateText(in.installStatus, in.installResult));
  AddOnce(doc, "cdniplist", in.cdnList);
  AddOnce(doc, "cdnurllist", in.urlList);

  // Product 7 with force 1 and product 12 with force 0 give "7,1;12,0".
  const std::string tasks = BoundList(in.bound, [](char* b, size_t n, int id, const BoundProductEntry& e) {
    std::snprintf(b, n, "%d,%d", id, static_cast<int>(e.force));
  });
  const std::string downFail = BoundList(in.bound, [](char* b, size_t n, int id, const BoundProductEntry& e) {
    std::snprintf(b, n, "%d,%d", id, static_cast<int>(e.downResult));
  });
  const std::string installFail = BoundList(in.bound, [](char* b, size_t n, int id, const BoundProductEntry& e) {
    std::snprintf(b, n, "%d,%d", id, static_cast<int>(e.installResult));
  });
  const std::string downTime = BoundList(in.bound, [](char* b, size_t n, int id, const BoundProductEntry& e) {
    std::snprintf(b, n, "%d:%u,%u", id, e.downStart, e.downEnd);
  });
  const std::string installTime = BoundList(in.bound, [](char* b, size_t n, int id, const BoundProductEntry& e) {
    std::snprintf(b, n, "%d:%u,%u", id, e.installStart, e.installEnd);
  });
  AddOnce(doc, "bindtasks", tasks);
  // Only the two failure lists use "-" when there are no bound products; the other three stay
  // empty texts.
  AddOnce(doc, "binddownfail", downFail.empty() ? "-" : downFail);
  AddOnce(doc, "bindinstallfail", installFail.empty() ? "-" : installFail);
  AddOnce(doc, "binddowntime", downTime);
  AddOnce(doc, "bindinstalltime", installTime);

  char address[16];
  std::snprintf(address, sizeof address, "0x%08X", in.crash.address);
  AddOnce(doc, "crash", in.crash.crashed ? "1" : "0");
  AddOnce(doc, "crashcode", U32(in.crash.code));
  AddOnce(doc, "crashattr", address);
  AddOnce(doc, "crashoffset", U32(in.crash.offset));
  AddOnce(doc, "crashfilename", in.crash.modulePath);
  AddOnce(doc, "crashsection", in.crash.sectionName);

  AddOnce(doc, "timezone", std::to_string(TimeZoneHoursRounded(in.timeZoneBiasMinutes)));
  AddOnce(doc, "syslcid", std::to_string(in.systemLcid));
  AddOnce(doc, "srceensize", in.screenSize);
  AddOnce(doc, "qelclose", U32(in.closeTime));
  AddOnce(doc, "remark1", JoinRemarks(in.notes));
  AddOnce(doc, "remark2", JoinRemarks(in.installerEvents));
  AddOnce(doc, "remark3", "");
  AddOnce(doc, "qeltrackid", in.trackId);

  // The printed text is a separate allocation that cJSON_free() has to release, while holder frees
  // the object. A failed print gives an empty text.
  char* text = cJSON_PrintUnformatted(doc);
  std::string out = text ? text : "";
  cJSON_free(text);
  return out;
}
