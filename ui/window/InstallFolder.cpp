/*
 * Splits the typed text at each slash, resolves the parts on a stack and joins them again; the
 * caller's string is written only on acceptance.
 */
#include "ui/window/InstallFolder.h"

#include <vector>

#include "sysenv/FileUtil.h"

FolderCheck NormaliseInstallFolder(const std::string& text, std::string* normalised) {
  if (text.empty()) return FolderCheck::kEmpty;
  if (text.front() != '/' || text.size() > kMaxPathBytes) return FolderCheck::kInvalid;
  for (unsigned char ch : text) {
    if (ch < 0x20 || ch == 0x7F) return FolderCheck::kInvalid;
  }
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the root is dropped: "/../opt/a" gives "/opt/a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    if (part.size() > kMaxNameBytes) return FolderCheck::kInvalid;
    parts.push_back(part);
  }
  if (parts.empty()) return FolderCheck::kInvalid;  // the root itself is no install folder
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  // Tested after resolving, so "/opt/../srv/x" needs /srv to exist, not /opt.
  if (!FolderExists("/" + parts.front())) return FolderCheck::kInvalid;
  *normalised = out;
  return FolderCheck::kAccepted;
}
