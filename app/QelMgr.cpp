/*
 * Turns the embedded product XML into the manager's configuration, then derives from it the
 * install folder, the config folder, the run configuration path and the first tracking values. The
 * order matters: the brand and product ID go into the paths, so nothing can be placed before the
 * parse has succeeded. Until the path is set, reading and writing the run configuration return
 * without doing anything. The Status that StartDownTask sets to "1" reaches the file through
 * WriteRunConfig, and a later run reads it back as resumedRun.
 */
#include "app/QelMgr.h"

#include <cerrno>

#include "app/ProductXml.h"
#include "app/RunConfigFile.h"
#include "app/log/CSimpleLog.h"
#include "download/taskmgr/DownloaderManager.h"
#include "platform/Resources.h"
#include "platform/Settings.h"
#include "platform/base/Paths.h"
#include "platform/base/Utf8.h"
#include "sysenv/ClientIdentity.h"
#include "sysenv/FileUtil.h"
#include "sysenv/PlatformProbes.h"
#include "sysenv/TextUtil.h"
#include "telemetry/TrackRecord.h"

namespace {
constexpr size_t kMaxRunConfigBytes = 1 << 20;  // the file holds five short texts
}

// Gives installFolder a default that stays in force until a custom path is resolved; the second
// folder the call returns is dropped.
QelMgr::QelMgr() {
  system64 = IsWow64();
  std::string native;
  GetProgramFilesFolders(&installFolder, &native);
}

QelMgr& QelMgr::Get() {
  static QelMgr* mgr = new QelMgr();  // lives until the process ends
  return *mgr;
}

bool QelMgr::LoadLocalXml() {
  QLOG_INFO("LoadLocalXml");
  std::string bytes;
  if (!qel::FindResource("XML", qel::kResProductXml, &bytes)) {
    QLOG_ERROR("LoadLocalXml, find failed!");
    return false;
  }
  if (bytes.empty()) {
    QLOG_ERROR("LoadLocalXml, size error!");
    return false;
  }
  return LoadProductXml(bytes);
}

// The parser fills local records, and productConfig is replaced only on kOk, so a failed parse
// leaves the earlier configuration, folders and tracking values as they were. The parser gets a
// fresh IsWow64(), so setting system64 does not change its choice.
bool QelMgr::LoadProductXml(std::string_view bytes) {
  const qel::Deployment& deployment = qel::Settings::Get().deployment;
  ProductXmlDefaults defaults{deployment.platformHost, deployment.licenseUrl};
  ProductConfig config;
  std::vector<DependentItem> items;
  switch (ParseProductXml(bytes, IsWow64(), defaults, &config, &items)) {
    case ProductXmlResult::kParseError:
      QLOG_ERROR("LoadLocalXml err 3");
      return false;
    case ProductXmlResult::kNoProduct:
      QLOG_ERROR("LoadLocalXml, not find product.");
      return false;
    case ProductXmlResult::kOk:
      break;
  }
  productConfig = std::move(config);

  const std::string custom = ResolveCustomInstallPath();
  // An empty result means no usable custom path, and the folder chosen earlier stays.
  if (!custom.empty()) installFolder = custom;
  TrackRecord::Get().SetBaseUrl(productConfig.ServerHost);

  ChooseConfigFolder();
  // Must follow ChooseConfigFolder, whose result ends with "/": product ID 12 gives the file name
  // QEL_DOWNTASK_12.xml in that folder.
  runConfigPath = configFolder + "QEL_DOWNTASK_" + productConfig.ProductID + ".xml";

  for (const DependentItem& item : items) {
    if (item.IsRetained()) {
      TrackRecord::Get().RegisterBoundProduct(static_cast<int>(ParseDecimal(item.ProductID)), item.IsForced());
    }
    QLOG_INFO("LoadLocalXml, dependent.item pid=[%s].", item.ProductID.c_str());
  }

  WriteChannelRecord(productConfig.ProductID, productConfig.AppID, productConfig.Channel);
  TrackRecord& record = TrackRecord::Get();
  record.SetValue("product_id", productConfig.ProductID);
  record.SetValue("client_sign", GetClientSign(productConfig.ProductBrand));
  record.SetValue("channel", productConfig.Channel);
  record.SetValue("defchannel", ReadDefaultChannel());
  return true;
}

std::string QelMgr::ResolveCustomInstallPath() const {
  // The source is chosen before the path is checked: a server value whose drive root is missing
  // gives "" and does not fall back to the XML's CustomInstallPath.
  const std::string& value =
      !runtimeConfig.custom_install_path.empty() ? runtimeConfig.custom_install_path : productConfig.CustomInstallPath;
  if (value.empty()) return "";
  if (qel::EqualsIgnoreAsciiCase(value, "%localappdata%")) return GetLocalAppDataFolder();
  const std::string root = DriveRootOf(value);
  if (root.empty() || !FolderExists(root)) return "";
  return value;
}

void QelMgr::ChooseConfigFolder() {
  const std::string& brand = productConfig.ProductBrand;
  // A folder counts only when root (this process's user) alone controls
  // it all the way up; it is tested for writing only then.
  auto usable = [](const std::string& f) {
    return IsOwnFolder(f) && IsFolderWritable(f);
  };
  // The candidates are tried in order: shared documents, the executable's folder, the temporary
  // folder. The last one stays chosen even when its test fails, so there is still a folder for the
  // check below to judge.
  std::string folder = GetSharedDocumentsBrandFolder(brand);
  if (!usable(folder)) {
    QLOG_WARN("get default folder=[%s] failed, err=[%d].", folder.c_str(), errno);
    folder = GetModuleBrandFolder(brand);
    if (!usable(folder)) {
      QLOG_WARN("get exe folder=[%s] failed, err=[%d].", folder.c_str(), errno);
      folder = GetTempBrandFolder(brand);
      if (!usable(folder)) {
        QLOG_ERROR("get temp folder=[%s] failed! err=[%d].", folder.c_str(), errno);
      }
    }
  }
  // The ownership test is repeated right here so that errno belongs to it and not to a log or
  // write test in between. Other error codes keep the folder, which is then created below if
  // needed.
  if (!IsOwnFolder(folder) && (errno == EPERM || errno == ELOOP)) {
    // Packages are kept, checked and run here: a folder that another user
    // controls (the user's Downloads or temporary folder, for a root run on
    // the user's behalf) is replaced by a private folder of root's own.
    const std::string own = qel::OwnPrivateFolder();
    // An empty own stays empty; adding the brand to it would give a relative path such as
    // "brand/".
    const std::string replacement = own.empty() ? own : own + (brand.empty() ? kDefaultBrand : brand) + "/";
    QLOG_WARN("config folder=[%s] is controlled by another user, using [%s].", folder.c_str(), replacement.c_str());
    if (!replacement.empty()) folder = replacement;
  }
  configFolder = folder;
  QLOG_INFO("config folder=[%s].", configFolder.c_str());
  if (!CreateFolderTree(configFolder)) {
    QLOG_ERROR("create folder=[%s] failed! err=[%d]", configFolder.c_str(), errno);
  }
}

void QelMgr::ReadRunConfig() {
  if (runConfigPath.empty()) return;
  QLOG_INFO("ReadRunConfig");
  std::string bytes;
  if (ReadSmallFile(runConfigPath, kMaxRunConfigBytes, &bytes)) {
    if (!ParseRunConfig(bytes, &runConfig)) {
      QLOG_WARN("ReadRunConfig, file=[%s] is not a run configuration.", runConfigPath.c_str());
    }
  }
  // Evaluated even when the file could not be read; Status is then whatever runConfig already
  // held.
  resumedRun = ParseDecimal(runConfig.Status) == 1;
}

void QelMgr::WriteRunConfig() {
  // A fork child leaves the file to the run that started it.
  if (forkMode || runConfigPath.empty()) return;
  QLOG_INFO("WriteRunConfig");
  if (!WriteFileAtomically(runConfigPath, SerializeRunConfig(runConfig))) {
    QLOG_WARN("WriteRunConfig, cannot write file=[%s], err=[%d].", runConfigPath.c_str(), errno);
  }
}
