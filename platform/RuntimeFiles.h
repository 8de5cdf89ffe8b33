// What qel carries inside itself but must hand to another program as a
// file (WebKit's web processes load the page bridge extension from a
// folder): written at start into a fresh folder that root alone controls
// (mode 0700, made with mkdtemp inside OwnPrivateFolder(), whose folders up
// to "/" are root's), and removed with the object. Files are created new
// (O_EXCL, O_NOFOLLOW) relative to the folder's descriptor.
//
// One thread: the one that made the object.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/base/UserFolder.h"

namespace qel {

class RuntimeFiles {
 public:
  RuntimeFiles() = default;
  ~RuntimeFiles();
  RuntimeFiles(const RuntimeFiles&) = delete;
  RuntimeFiles& operator=(const RuntimeFiles&) = delete;

  // Makes the folder; false (with one log line) when none can be made.
  bool Create();
  // Writes `bytes` as the new file `name` (one component) with `mode`;
  // its path, or "" (with one log line) when it could not be written.
  std::string Write(const std::string& name, const std::string& bytes, mode_t mode);
  // The folder without a trailing "/", "" before Create succeeded.
  const std::string& Folder() const { return folder_.Path(); }

 private:
  UserFolder folder_;
  std::vector<std::string> names_;
};

}  // namespace qel
