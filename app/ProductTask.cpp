#include "app/ProductTask.h"

const char* TaskKindName(int type) {
  switch (type) {
    case kTaskDotNet: return "donet";
    case kTaskDependent: return "depend";
    default: return "product";
  }
}

ProductTask& ProductTask::operator=(const ProductTask& o) {
  if (this == &o) return *this;
  id = o.id;
  url = o.url;
  saveFolder = o.saveFolder;
  acceptedDigests = o.acceptedDigests;
  historyDigest = o.historyDigest;
  packageVersion = o.packageVersion;
  expectedVersion = o.expectedVersion;
  fileName = o.fileName;
  totalSize = o.totalSize.load();
  downloaded = o.downloaded.load();
  speed = o.speed.load();
  downloadStart = o.downloadStart;
  downloadEnd = o.downloadEnd;
  downloadState = o.downloadState.load();
  downloadError = o.downloadError;
  downloadAttempts = o.downloadAttempts;
  installAttempts = o.installAttempts;
  displayName = o.displayName;
  exeName = o.exeName;
  startArguments = o.startArguments;
  installArguments = o.installArguments;
  compatibilitySetting = o.compatibilitySetting;
  installerPath = o.installerPath;
  startupFolder = o.startupFolder;
  installCommandLine = o.installCommandLine;
  startupExePath = o.startupExePath;
  installStart = o.installStart;
  installEnd = o.installEnd;
  installState = o.installState.load();
  installerExitCode = o.installerExitCode;
  isStartupProduct = o.isStartupProduct;
  type = o.type;
  mustSucceed = o.mustSucceed;
  refused = o.refused;
  return *this;
}
