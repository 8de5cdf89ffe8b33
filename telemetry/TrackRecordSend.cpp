// TrackRecord::SendTrackRecord: the snapshot, the post and the local copy
// around the document of TrackDocument.h.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "net/CHttpRequest.h"
#include "platform/base/BoundedLock.h"
#include "platform/base/UserFolder.h"
#include "platform/base/Utf8.h"
#include "sysenv/FileUtil.h"
#include "sysenv/PlatformProbes.h"
#include "sysenv/TextUtil.h"
#include "telemetry/TrackDocument.h"
#include "telemetry/TrackRecord.h"

namespace {

constexpr size_t kMaxTempFolderChars = 259;

uint32_t Low32(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v)); }

// A stored number read back: decimal text, 0 when absent, as the 32-bit
// value it was written from.
int StoredInt(const std::map<std::string, std::string>& values, const char* key) {
  auto it = values.find(key);
  if (it == values.end()) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ParseDecimal(it->second))));
}

// The copy of a posted document: created only when no file of that name
// exists; every failure is ignored.
void WriteLocalCopy(const std::string& productId, const std::string& body) {
  const std::string folder = GetTempFolder();
  if (folder.empty() || qel::Utf8Length(folder) > kMaxTempFolderChars) return;
  if (productId.find('/') != std::string::npos) return;  // the name must stay inside the folder
  // The user's temporary folder: the file is made relative to the folder
  // held open (platform/base/UserFolder.h), never through a link.
  const qel::UserFolder temp = qel::UserFolder::Open(folder, false);
  const int fd = temp.OpenFile("QEL_" + productId + "_T" + GetTimestampText() + ".json", O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) return;
  for (size_t done = 0; done < body.size();) {
    const ssize_t n = write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace

void TrackRecord::SendTrackRecord() {
  if (!Consent() || GetValue("client_sign").empty()) return;

  // Every snapshot below takes exactly one of the record's locks.
  TrackDocumentInput common;
  common.programVersion = GetModuleVersionText();
  common.nameDigits = DigitsOf(GetProgramFileName());
  common.cdnList = JoinKeys(CdnAddresses());
  common.urlList = JoinKeys(DownloadUrls());
  common.osVersion = GetOsVersionText();
  common.os64 = IsWow64();
  common.ieVersion = GetIeVersionText();
  common.timeZoneBiasMinutes = LocalTimeZoneBiasMinutes();
  common.startTime = Low32(startTime_);
  common.endTime = Low32(std::time(nullptr));

  const bool perProduct = PerProductMode();
  const std::map<int, BoundProductEntry> bound = BoundProducts();
  std::vector<int> ids;  // per-product mode: the bound products; otherwise one pass
  if (perProduct) {
    for (const auto& [id, entry] : bound) ids.push_back(id);
  } else {
    ids.push_back(0);
  }

  for (int id : ids) {
    TrackDocumentInput in = common;
    if (perProduct) {
      const BoundProductEntry& entry = bound.at(id);
      SetValue("product_id", id);
      SetValue("startupproduct", id);
      SetValue("serverxmlmd5", entry.acceptedDigests);
      in.productId = std::to_string(id);
      in.nameDigits = in.productId;
      in.downResult = entry.downResult;
      in.downStatus = entry.downResult == 0 ? 3 : 2;
      in.installResult = entry.installResult;
      in.installStatus = entry.installResult == 0 ? 3 : 2;
      in.values = Values();
    } else {
      in.values = Values();
      auto it = in.values.find("product_id");
      in.productId = it == in.values.end() ? std::string() : it->second;
      in.downStatus = StoredInt(in.values, "downstatus");
      in.downResult = StoredInt(in.values, "downcode");
      in.installStatus = StoredInt(in.values, "installstatus");
      in.installResult = StoredInt(in.values, "installcode");
      in.bound = bound;
    }
    in.crash = GetCrashInfo();
    in.systemLcid = SystemLcid();
    in.screenSize = ScreenSize();
    in.trackId = TrackId();
    in.notes = Notes();
    in.installerEvents = InstallerEvents();
    in.closeTime = Low32(std::time(nullptr));
    const std::string body = BuildTrackDocument(in);

    qel::BoundedLock lock(recordMu_);
    if (!lock) return;  // only a dying thread gives up
    auto sign = values_.find("client_sign");
    const std::string url =
        baseUrl_ + "rest/v2/downloader/track?client_sign=" + (sign == values_.end() ? std::string() : sign->second);
    CHttpRequest().Request(url, "application/json", body);  // the result is not examined
    WriteLocalCopy(in.productId, body);
  }
}
