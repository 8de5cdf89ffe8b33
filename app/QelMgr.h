// The process-wide manager: it holds the configuration records, the
// config folder and the run configuration path, the mode of this run and
// the host values of a fork child. Start-up fills it; the window and the
// download flow read it.
//
// Fields are written during start-up and planning only (on one thread at a
// time, before the downloads begin) and read afterwards without locking.
#pragma once

#include <string>
#include <string_view>

#include "app/ProductConfig.h"
#include "app/RunConfig.h"
#include "app/RuntimeConfig.h"

class QelMgr {
 public:
  static QelMgr& Get();

  // Reads the embedded product description (resource XML 106).
  bool LoadLocalXml();
  // The same from document bytes: everything after finding the resource.
  bool LoadProductXml(std::string_view bytes);
  // Server custom_install_path, else CustomInstallPath; "%localappdata%"
  // (any case) is the user's local data folder; a path whose drive root
  // does not exist gives "".
  std::string ResolveCustomInstallPath() const;

  void ReadRunConfig();
  void WriteRunConfig();

  // --- records ---
  ProductConfig productConfig;
  RuntimeConfig runtimeConfig;
  RunConfig runConfig;
  bool resumedRun = false;        // Status read from the file equals 1

  std::string configFolder;       // ends with "/"
  std::string runConfigPath;      // configFolder + "QEL_DOWNTASK_" + ProductID + ".xml"
  std::string installFolder;      // chosen by configuration and planning

  // --- mode and host values ---
  bool forkMode = false;
  std::string hostLang;
  std::string hostVersion;
  int hostHwnd = 0;
  int mainWindowHandle = 0;

 private:
  QelMgr() = default;
  void ChooseConfigFolder();
};
