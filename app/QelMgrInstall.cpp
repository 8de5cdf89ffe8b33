// QelMgr: installer command lines, installer runs and the product start.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "app/QelMgr.h"
#include "app/log/CSimpleLog.h"
#include "download/MD5.h"
#include "platform/base/Paths.h"
#include "platform/base/UserFolder.h"
#include "platform/base/Utf8.h"
#include "platform/Process.h"
#include "platform/Settings.h"
#include "sysenv/ClientIdentity.h"
#include "sysenv/FileUtil.h"
#include "sysenv/PlatformProbes.h"
#include "sysenv/TextUtil.h"
#include "telemetry/AnalyticsEvents.h"
#include "telemetry/TrackRecord.h"

namespace {

constexpr const char* kKpxStartArgument = "-startmodel:floatmode";

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// A value between double quotes on an installer command line. A double
// quote inside it, and the backslashes before such a quote or before the
// closing quote, are escaped by the Windows rules, so that the installer
// always receives the value as one argument; other values are unchanged.
std::string Quoted(const std::string& value) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : value) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out += c;
    backslashes = 0;
  }
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::string Format(const char* format, int value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

}  // namespace

void QelMgr::BuildInstallPara(const std::string& langCode) {
  const std::string& installFolder = runConfig.InstallPath;  // ends with "/"
  const std::string& brand = productConfig.ProductBrand;
  const std::string productFolder = installFolder + brand + "/" + productConfig.ProductName + "/";
  std::string startupDependentFolder;
  for (const ProductTask& t : tasks) {
    if (t.type == kTaskDependent && t.isStartupProduct) {
      startupDependentFolder = installFolder + brand + "/" + t.displayName + "/";
    }
  }
  // The installers run as root and write their logs by path: in a temporary
  // folder that another user controls, a link planted under the log's name
  // would send that write anywhere, so the logs then go to a private folder
  // of root's own.
  std::string temp = GetTempFolder();
  if (!IsOwnFolder(temp)) {
    const std::string own = qel::OwnPrivateFolder();
    QLOG_WARN("installer log folder=[%s] is controlled by another user, using [%s].", temp.c_str(), own.c_str());
    if (!own.empty()) temp = own;
  }
  const std::string window = std::to_string(mainWindowHandle);
  TrackRecord& record = TrackRecord::Get();

  for (ProductTask& t : tasks) {
    const std::string logPath = temp + "QEL-" + t.displayName + ".log";
    switch (t.type) {
      case kTaskMain: {
        QLOG_INFO("BuildInstallPara, product startup=[%d].", t.isStartupProduct ? 1 : 0);
        t.startupFolder = t.isStartupProduct ? productFolder : startupDependentFolder;
        record.SetInstallerLogPath(logPath);
        t.startupExePath = t.startupFolder + t.exeName;
        std::string line = "/VERYSILENT /NOPAGE /LANG=" + langCode;
        line += " /LOG=" + Quoted(logPath);
        line += " /installpath: " + Quoted(t.startupFolder);
        line += " /DIR=" + Quoted(t.startupFolder);
        line += " /QELWIN=" + window;
        if (!t.installArguments.empty()) {
          QLOG_INFO("BuildInstallPara product arg.");
          record.SetValue("token", t.installArguments);
          line += " /TOKEN_PRODUCTINSTALL_ARG=" + t.installArguments;
        }
        if (t.id == kKpxTaskId) line += " /NOTRUN";
        t.installCommandLine = line;
        break;
      }
      case kTaskDependent: {
        QLOG_INFO("BuildInstallPara dependent startup=[%d].", t.isStartupProduct ? 1 : 0);
        std::string line = "/VERYSILENT /NOPAGE /LANG=" + langCode;
        line += " /LOG=" + Quoted(logPath);
        line += " /QELWIN=" + window;
        if (t.isStartupProduct) {
          t.startupFolder = startupDependentFolder;
          t.startupExePath = t.startupFolder + t.exeName;
          line += " /installpath: " + Quoted(t.startupFolder);
          line += " /DIR=" + Quoted(t.startupFolder);
        }
        if (!t.installArguments.empty()) {
          QLOG_INFO("BuildInstallPara dependent arg.");
          record.SetValue("token", t.installArguments);
          line += " /TOKEN_PRODUCTINSTALL_ARG=" + t.installArguments;
        }
        if (forkMode && t.id == kKpxTaskId) {
          line += " /NOTRUN";
          line += " /HOSTINFOPATH=" + Quoted(WriteHostInfoFile());
        }
        t.installCommandLine = line;
        break;
      }
      case kTaskDotNet:
        QLOG_INFO("BuildInstallPara, common.");
        t.installCommandLine = "/VERYSILENT /NOPAGE";
        t.startupFolder.clear();
        break;
      default:
        break;
    }
  }
}

std::string QelMgr::WriteHostInfoFile() {
  const std::string temp = GetTempFolder();
  const std::string name = "qel_fork_kpx_" + GetTimestampText() + ".txt";
  const std::string path = temp + name;
  // The values are escaped as JSON strings; ordinary values come out as
  // they are.
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_CreateObject(), cJSON_Delete);
  cJSON_AddStringToObject(doc.get(), "product_id", productConfig.ProductID.c_str());
  cJSON_AddStringToObject(doc.get(), "prodcutver", hostVersion.c_str());
  cJSON_AddStringToObject(doc.get(), "qelversion", GetModuleVersionText().c_str());
  cJSON_AddStringToObject(doc.get(), "selectlang", runConfig.SelectLang.c_str());
  std::unique_ptr<char, decltype(&cJSON_free)> printed(cJSON_PrintUnformatted(doc.get()), cJSON_free);
  const std::string text = printed ? printed.get() : "";
  QLOG_INFO("host info path=[%s]", path.c_str());
  QLOG_INFO("host info=[%s]", text.c_str());
  // The user's temporary folder: the file is made relative to the folder
  // held open, never through a link, and belongs to the user.
  const qel::UserFolder folder = qel::UserFolder::Open(temp, false);
  const int fd = folder.OpenFile(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    QLOG_WARN("host info file not created, err=[%d].", errno);
    return path;
  }
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    QLOG_WARN("host info file not written, err=[%d].", errno);
  }
  close(fd);
  return path;
}

bool QelMgr::LaunchProduct() {
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const ProductTask& t) { return t.id == startupProductId; });
  if (it == tasks.end()) return false;
  const ProductTask& t = *it;
  qel::ShellExecuteInfo info;
  info.directory = t.startupFolder;
  info.asActingUser = true;
  if (!t.startArguments.empty()) {
    info.file = t.startupExePath;
    info.parameters = t.startArguments;
  } else {
    info.file = "explorer.exe";
    info.arguments = {t.startupExePath};
  }
  const int result = qel::ShellExecute(info);
  QLOG_INFO("startup ret=[%d]:\n product=[%s] \n arg=[%s] \n dir=[%s]", result, t.startupExePath.c_str(),
            t.startArguments.c_str(), t.startupFolder.c_str());
  TrackRecord& record = TrackRecord::Get();
  record.SetValue("prodstarttime", Now());
  record.SetValue("prodstartcode", result);
  AnalyticsEvents::Get().TrackStartProduct(result);
  return result > 32;
}

void QelMgr::LaunchKpx() {
  const std::string path = GetKpxInstallName();
  qel::ShellExecuteInfo info;
  info.file = path;
  info.arguments = {kKpxStartArgument};
  info.asActingUser = true;
  const int result = qel::ShellExecute(info);
  QLOG_INFO("startup kpx ret=[%d]:\n product=[%s] \n arg=[%s]", result, path.c_str(), kKpxStartArgument);
  TrackRecord& record = TrackRecord::Get();
  record.SetValue("prodstarttime", Now());
  record.SetValue("prodstartcode", result);
}

bool QelMgr::InstallTask(int kind) {
  int count = 0;
  int settled = 0;
  for (ProductTask& t : tasks) {
    if (t.type != kind) continue;
    ++count;
    if (t.downloadState == kStateDone && t.installState == kStateNotStarted) {
      if (installStop_.IsSet() || installLeave_.IsSet()) return false;
      QLOG_INFO("QelMgr InstallTask pid: %d", t.id);
      AnalyticsEvents& events = AnalyticsEvents::Get();
      const char* kindName = TaskKindName(t.type);
      if (t.installAttempts == 0) {
        const int64_t duration = t.downloadEnd - t.downloadStart;
        const int64_t speed = duration > 0 ? t.totalSize / duration : 0;
        events.TrackDownload(kindName, "finish", UrlHostPart(t.url), resumedRun ? 1 : 0, t.downloadAttempts + 1, speed,
                             duration, 0);
        events.TrackInstall(kindName, "begin", 1, 0, 0, 0);
      }
      t.installStart = Now();
      t.installState = kStateRunning;
      if (!t.compatibilitySetting.empty()) SetCompatLayer(t.installerPath, t.compatibilitySetting);

      bool stopped = false;
      const int code = RunInstaller(t.installerPath, t.installCommandLine, t.acceptedDigests, &stopped);
      t.installerExitCode = code;
      QLOG_INFO("QelMgr InstallTask res: %d", code);
      t.installEnd = Now();
      if (stopped) {
        // The window is closing: the run ends here, the installer file stays.
        t.installState = kStateFailed;
        QLOG_WARN("QelMgr InstallTask pid: %d, stopped.", t.id);
        return false;
      }

      int reported = code;
      if (code == 0) {
        t.installState = kStateDone;
      } else {
        TrackRecord::Get().AddNote(Format("install_err_%d", t.id), std::to_string(code), false);
        if (t.id == kDotNetTaskId && t.installAttempts > 1) {
          // A .NET installer that still fails on its third attempt is accepted.
          t.installState = kStateDone;
          reported = 0;
        } else {
          t.installState = kStateFailed;
        }
        if (unlink(t.installerPath.c_str()) != 0 && errno != ENOENT) {
          QLOG_WARN("QelMgr InstallTask, delete [%s] failed, err=[%d].", t.installerPath.c_str(), errno);
        }
      }
      if (t.installState == kStateDone) {
        const int64_t duration = t.installEnd - t.installStart;
        const int64_t speed = duration > 0 ? t.totalSize / duration : 0;
        events.TrackInstall(kindName, "finish", t.installAttempts + 1, speed, duration, reported);
      }
      QLOG_INFO("QelMgr InstallTask: %d, %d, %d, %d, %d", reported, t.type, t.mustSucceed ? 1 : 0,
                t.downloadState.load(), t.installState.load());
      if (QelNotifyHandler* handler = NotifyHandler()) handler->OnInstall(t, reported);
    }
    const bool optionalFailed = t.type == kTaskDependent && !t.mustSucceed &&
                                (t.downloadState == kStateFailed || t.installState == kStateFailed);
    if (t.installState == kStateDone || optionalFailed) ++settled;
  }
  return settled == count;
}

int QelMgr::RunExe(const std::string& installerPath, const std::string& commandLine,
                   const std::string& acceptedDigests) {
  bool stopped = false;
  return RunInstaller(installerPath, commandLine, acceptedDigests, &stopped);
}

namespace {

// The upper-case MD5 of what the descriptor holds, read from its start;
// "" when it cannot be read whole or `stop` is set meanwhile.
std::string DescriptorMd5(int fd, const qel::Event& stop) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "";
  MD5 md5;
  if (!md5.IsValid()) return "";
  std::vector<char> buf(1 << 20);
  off_t offset = 0;
  while (offset < st.st_size) {
    if (stop.IsSet()) return "";
    const ssize_t n = pread(fd, buf.data(), buf.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    md5.Update(buf.data(), static_cast<size_t>(n));
    offset += n;
  }
  return DigestToHex(md5.Final());
}

// Whether `digest` is one of the comma-separated accepted digests (any
// case); a list without any digest accepts everything.
bool DigestAccepted(const std::string& digest, const std::string& accepted) {
  bool any = false;
  size_t start = 0;
  while (start <= accepted.size()) {
    size_t comma = accepted.find(',', start);
    if (comma == std::string::npos) comma = accepted.size();
    const std::string entry = accepted.substr(start, comma - start);
    if (!entry.empty()) {
      any = true;
      if (qel::EqualsIgnoreAsciiCase(entry, digest)) return true;
    }
    start = comma + 1;
  }
  return !any;
}

}  // namespace

int QelMgr::RunInstaller(const std::string& installerPath, const std::string& commandLine,
                         const std::string& acceptedDigests, bool* stopped) {
  *stopped = false;
  // A bare file name is the file in the working folder, never one on PATH.
  const std::string path =
      installerPath.find('/') == std::string::npos ? "./" + installerPath : installerPath;
  // The file is opened once, without following a link, and held open while
  // the installer runs; what runs is this descriptor, so the file that was
  // checked is the file that runs, whatever happens to its name meanwhile.
  const int file = qel::OpenProgramFile(path);
  if (file < 0) {
    const int err = errno;
    if (err == EPERM) {
      QLOG_ERROR("RunExe refused [%s]: not a regular file with one link that only root may change.",
                 path.c_str());
    }
    QLOG_ERROR("RunExe failed! err=[%d]", err);
    return -1;
  }
  // The engine's digest was taken when the download ended; it is taken again
  // over the descriptor that will run.
  if (!DigestAccepted("", acceptedDigests)) {
    const std::string md5 = DescriptorMd5(file, installStop_);
    if (md5.empty() || !DigestAccepted(md5, acceptedDigests)) {
      QLOG_ERROR("RunExe refused [%s]: digest [%s] is not one of the accepted digests.", path.c_str(), md5.c_str());
      close(file);
      return -1;
    }
  }
  // A downloaded package carries no execute bits; its owner may run it.
  struct stat st {};
  if (fstat(file, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) == 0) {
    fchmod(file, (st.st_mode & 07777) | S_IXUSR);
  }
  qel::ShellExecuteInfo info;
  info.verb = "runas";  // this platform counts as a Windows of major version 6 or later
  info.file = path;
  info.parameters = commandLine;
  info.programFd = file;
  qel::Process installer;
  const int started = qel::ShellExecuteEx(info, &installer);
  if (started != qel::kShellSuccess) {
    QLOG_ERROR("RunExe failed! err=[%d]", started);
    close(file);
    return -1;
  }
  // No time limit applies to an installer; only the window's exit ends the
  // wait early.
  const std::chrono::milliseconds poll(std::max(1, qel::Settings::Get().timings.installerPollMs));
  int code = -1;
  for (;;) {
    if (std::optional<int> exit = installer.WaitFor(poll)) {
      code = *exit;
      break;
    }
    if (installStop_.IsSet()) {
      const pid_t pid = installer.Pid();
      installer.Kill();
      installer.Wait();
      QLOG_WARN("RunExe stopped, installer pid=[%d] killed.", static_cast<int>(pid));
      close(file);
      *stopped = true;
      return -1;
    }
    if (installLeave_.IsSet()) {
      // The process is reaped in the background once it ends.
      QLOG_WARN("RunExe left, installer pid=[%d] still running.", static_cast<int>(installer.Pid()));
      close(file);
      *stopped = true;
      return -1;
    }
  }
  close(file);
  QLOG_INFO("RunExe ret=[%d].", code);
  return code;
}
