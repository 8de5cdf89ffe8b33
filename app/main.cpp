#include <cstdio>
#include <string>
#include <vector>

#include "app/StartUp.h"
#include "tools/qelreg/QelRegMain.h"
#if __has_include("ui/toolkit/WindowImplBase.h")
#include "ui/window/RunMainWindow.h"
#define QEL_MAIN_WINDOW 1
#endif

// Two commands answer without starting the installer:
//   qel --reg ARGS    the registry command (qelreg's syntax), for installers
//   qel --version     the version record, four numbers
int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--reg") return QelRegMain(argc - 1, argv + 1);
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("qel %s\n", GetProgramVersion(true).c_str());
    return 0;
  }
  std::vector<std::string> tokens(argv + 1, argv + argc);
  StartUpHooks hooks;
#ifdef QEL_MAIN_WINDOW
  hooks.initUi = InitMainWindowUi;
  hooks.showError = ShowStartUpMessage;
  hooks.runWindow = [](CLangManager& lang) { return RunMainWindow(lang); };
#endif
  return RunStartUp(tokens, hooks);
}
