/*
 * Takes a process from its command-line tokens to an exit code. RunStartUp parses the tokens,
 * opens the log, checks for root, loads the product and language data, takes the instance lock and
 * then hands over to the window hook. The steps share the QelMgr singleton, which fork arguments
 * adjust before the language data loads. A failing step logs its reason and returns 255; only a
 * normal run also shows an error box, while a fork child stays silent.
 */
#include "app/StartUp.h"

#include <cstdio>
#include <memory>
#include <unistd.h>

#include "app/QelMgr.h"
#include "app/log/CSimpleLog.h"
#include "platform/InstanceLock.h"
#include "platform/ProxyEnvironment.h"
#include "platform/Registry.h"
#include "platform/Resources.h"
#include "report/CrashHandler.h"
#include "sysenv/FileUtil.h"
#include "sysenv/PlatformProbes.h"
#include "sysenv/TextUtil.h"
#include "telemetry/TrackRecord.h"
#include "ui/CLangManager.h"
#include "ui/LocaleIds.h"

namespace {

constexpr int kExitFailure = 255;  // -1 as an exit status

// Uses find because operator[] would insert and does not work on a const map. Callers cannot tell
// an absent key from one with an empty value.
std::string Lookup(const std::map<std::string, std::string>& args, const std::string& key) {
  auto it = args.find(key);
  return it == args.end() ? std::string() : it->second;
}

}  // namespace

std::map<std::string, std::string> ParseCommandLineMap(const std::vector<std::string>& tokens) {
  std::map<std::string, std::string> args;
  for (const std::string& token : tokens) {
    // Only the first "=" splits, so a value may hold more of them: "a=b=c" stores "b=c" under "a".
    size_t eq = token.find('=');
    if (eq == std::string::npos) {
      args[token] = "";
    } else {
      args[token.substr(0, eq)] = token.substr(eq + 1);
    }
  }
  return args;
}

bool IsForkMode(const std::map<std::string, std::string>& args) {
  return Lookup(args, "OnlyForkInstallDependent") == "1";
}

void ShowErrorMessage(const std::string& text, const std::string& caption) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

std::string GetProgramVersion(bool fourParts) {
  uint16_t v[4];
  if (!qel::ReadFileVersion(GetModulePath(), v)) return "3.0.5";
  // Large enough: four parts of at most 65535 take 23 characters with their dots, plus the
  // terminator.
  char buf[32];
  if (fourParts) {
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
  } else {
    std::snprintf(buf, sizeof buf, "%d.%d.%d", v[0], v[1], v[2]);
  }
  return buf;
}

void InstallCrashReporting() {
  // The manager is looked up when the hook runs, not when it is installed.
  CrashHandler::SetCollectHook([] { return QelMgr::Get().CollectTrackValues(); });
  CrashHandler::Install();
}

int RunStartUp(const std::vector<std::string>& tokens, const StartUpHooks& hooks) {
  const std::map<std::string, std::string> args = ParseCommandLineMap(tokens);
  const bool fork = IsForkMode(args);
  // Lines written before this are dropped, so the log opens as soon as the mode, which picks the
  // file name, is known.
  qel::CSimpleLog::Open(fork ? "zxForkQEL.log" : "zxQEL.log");
  QLOG_INFO("start, fork=[%d].", fork ? 1 : 0);
  InstallCrashReporting();
  qel::ProxyEnvironment::LogCurrent();

  // --- user-interface hook: the display, before any message box ---
  const bool display = hooks.initUi && hooks.initUi();
  auto ShowStartUpError = [&](const std::string& text, const std::string& caption) {
    if (display && hooks.showError) {
      hooks.showError(text, caption);
    } else {
      QLOG_INFO("no display: the message goes to standard error.");
      ::ShowErrorMessage(text, caption);
    }
  };

  // Comes after initUi so that a normal run can show this error in a box.
  if (geteuid() != 0) {
    QLOG_ERROR("You must be logged in as administrator when installing this program.");
    if (!fork) ShowStartUpError("You must be logged in as administrator when installing this program.", "Error");
    return kExitFailure;
  }

  QelMgr& mgr = QelMgr::Get();
  mgr.forkMode = fork;
  bool loaded = false;
  {
    // The records LoadLocalXml keeps in the registry: one transaction per
    // hive file, committed before any message box.
    const qel::RegBatch registryBatch;
    loaded = mgr.LoadLocalXml();
  }
  if (!loaded) {
    QLOG_ERROR("LoadLocalXml failed!");
    if (!fork) ShowStartUpError("Load product xml error.", "Error");
    return kExitFailure;
  }
  mgr.ReadRunConfig();

  // Runs after ReadRunConfig, so a non-empty HostLang has the last word on SelectLang.
  if (fork) {
    const std::string lang = Lookup(args, "HostLang");
    if (!lang.empty()) {
      QLOG_INFO("set select lang=[%s].", lang.c_str());
      mgr.runConfig.SelectLang = lang;
    }
    mgr.hostVersion = Lookup(args, "HostVersion");
    const std::string hwnd = Lookup(args, "HostHwnd");
    if (!hwnd.empty()) {
      long long value = 0;
      // Parsed as long long so that the range is tested before the narrowing cast: 2147483647
      // passes, 2147483648 is logged and leaves hostHwnd as it was.
      if (ParseDecimalStrict(hwnd, &value) && value >= INT32_MIN && value <= INT32_MAX) {
        mgr.hostHwnd = static_cast<int>(value);
        QLOG_INFO("set host hwnd=[%x].", static_cast<unsigned>(mgr.hostHwnd));
      } else {
        QLOG_WARN("ignored host hwnd=[%s], not a 32-bit decimal number.", hwnd.c_str());
      }
    }
  }

  CLangManager lang;
  TrackRecord::Get().SetSystemLcid(qel::GetSystemDefaultLCID());
  if (!lang.loadLangXML(mgr.productConfig.ProductBrand)) {
    QLOG_ERROR("loadLangXML failed!");
    if (!fork) ShowStartUpError("Load lang xml error.", "Error");
    return kExitFailure;
  }

  // The suffix lets a fork child run beside a normal run of the same product: "App" gives
  // "App_qel" and "App_qel_fork".
  const std::string lockName = mgr.productConfig.ProductName + "_qel" + (fork ? "_fork" : "");
  qel::InstanceLock lock;
  switch (lock.Acquire(lockName)) {
    case qel::InstanceLock::Result::kAlreadyExists:
      // Returning before Admit means that, if another process owns the log file, the lines held so
      // far never reach it.
      QLOG_WARN("Already exist PreInstance.");
      if (!fork) ActivateRunningWindow(mgr.productConfig.ProductName);
      return kExitFailure;
    case qel::InstanceLock::Result::kFailed:  // logged by the lock; run unguarded
    case qel::InstanceLock::Result::kAcquired:
      break;
  }
  // This is the instance now: its lines reach the log even when another
  // run (of another product) owns the file.
  qel::CSimpleLog::Admit();

  // --- user-interface hook: the window and its message loop ---
  if (hooks.runWindow) {
    // lang and lock are locals of this function, so both outlive the message loop. A non-zero code
    // is passed on without the "exit!" line.
    const int code = hooks.runWindow(lang);
    if (code != 0) return code;
  }

  QLOG_INFO("exit!");
  return 0;
}
