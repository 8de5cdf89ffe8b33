// The user's choices of an interrupted installation, kept in the config
// folder as "QEL_DOWNTASK_<ProductID>.xml".
#pragma once

#include <string>

struct RunConfig {
  std::string Status = "0";          // "1" once the downloads were started
  std::string JoinExp;
  std::string SelectLang;
  std::string InstallPath;           // ends with "/"
  std::string AgreeExtInstall = "1"; // empty: no fork child is started
};
