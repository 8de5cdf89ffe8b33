#include "app/DownloadFolder.h"

#include <cerrno>
#include <vector>

#include "app/log/CSimpleLog.h"
#include "sysenv/FileUtil.h"

std::string qel::FolderWithRoomFor(int64_t size, const std::string& configFolder) {
  if (size <= 0 || static_cast<uint64_t>(size) <= GetDiskFreeBytes(configFolder)) return configFolder;
  std::vector<std::string> drives;
  GetFixedDrives(&drives);
  for (auto it = drives.rbegin(); it != drives.rend(); ++it) {
    if (GetDiskFreeBytes(*it) <= static_cast<uint64_t>(size)) continue;
    const std::string candidate = *it + "Tessaravine/Download/";
    // Only where root alone controls every folder on the way (not a user's
    // own mount or stick); otherwise the config folder stays.
    if (CreateOwnFolderTree(candidate)) {
      QLOG_INFO("change config folder=[%s].", candidate.c_str());
      return candidate;
    }
    QLOG_WARN("change config folder=[%s], err=[%d].", candidate.c_str(), errno);
  }
  return configFolder;
}
