#include <cstdio>
#include <string>
#include <vector>

#include "app/ProgramEntry.h"
#include "app/StartUp.h"
#include "tools/qelreg/QelRegMain.h"
#include "ui/tray/CTrayHelper.h"
#if __has_include("ui/toolkit/WindowImplBase.h")
#include "ui/window/RunMainWindow.h"
#include "ui/window/SilentRun.h"
#define QEL_MAIN_WINDOW 1
#endif

// qel --reg ARGS runs the registry command (qelreg's syntax) for installers;
// qel --tray-helper SOCKET PID is the tray helper that the window starts as
// the desktop user; every other start goes through the flags (qel --help)
// to the start-up sequence.
int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == qel::ui::kTrayHelperFlag) return qel::ui::CTrayHelper::Main(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "--reg") return QelRegMain(argc - 1, argv + 1);
  ProgramEntryHooks entry;
#ifdef QEL_MAIN_WINDOW
  entry.checkFlags = CheckSilentFlags;
  entry.startUp = [](const QelFlags& flags) {
    StartUpHooks hooks;
    if (flags.silent) {
      hooks.runWindow = [flags](CLangManager& lang) { return RunSilent(flags, lang); };
      return hooks;
    }
    hooks.initUi = InitMainWindowUi;
    hooks.showError = ShowStartUpMessage;
    hooks.runWindow = [](CLangManager& lang) { return RunMainWindow(lang); };
    return hooks;
  };
#endif
  return RunProgramEntry(argc > 0 ? argv[0] : "qel", std::vector<std::string>(argv + 1, argv + argc), entry);
}
