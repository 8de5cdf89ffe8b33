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
#include <vector>

#include "app/ProductConfig.h"
#include "app/ProductTask.h"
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

  // --- runtime description and planning (configuration thread) ---
  // The request URL of the runtime description.
  std::string ServerXmlUrl() const;
  // Fetches and reads the runtime description. Reports failure when the
  // transfer failed or the answer was no runtime description, so that
  // PrepareDown asks once more.
  bool LoadServerXml();
  // Builds the task list and the page values; returns the install time.
  int PrepareDown();
  void BuildProductAndDepentTask();

  // --- records ---
  ProductConfig productConfig;
  RuntimeConfig runtimeConfig;
  RunConfig runConfig;
  bool resumedRun = false;        // Status read from the file equals 1

  std::string configFolder;       // ends with "/"
  std::string runConfigPath;      // configFolder + "QEL_DOWNTASK_" + ProductID + ".xml"
  std::string installFolder;      // the 32-bit program folder until configuration or planning choose

  // --- planning results, read by the window after the configuration thread ---
  std::vector<ProductTask> tasks; // fixed length once planned
  std::string bannerUrl;
  std::string installPageUrl;
  std::string licenseUrl;
  std::string languageList;
  int installTime = 240;          // seconds
  std::string dotnetMinVersion;
  std::string dotnetUrl;
  int packageBits = 32;
  int startupProductId = 0;
  bool forkInstallNeeded = false;

  // --- mode and host values ---
  bool forkMode = false;
  std::string hostLang;
  std::string hostVersion;
  int hostHwnd = 0;
  int mainWindowHandle = 0;

 private:
  QelMgr();
  void ChooseConfigFolder();
};
