// The program's entry above the start-up sequence: the flags (app/QelFlags.h)
// are taken out first; --help, --version and usage errors end the process
// before anything else happens (exit status 2 for a usage error, message on
// standard error); a normal start by a user other than root runs itself
// again as root (app/Elevation.h); the rest is the start-up sequence with
// the hooks the flags ask for. A --silent run never ends with 255: its
// start-up failures are status 3.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/QelFlags.h"
#include "app/StartUp.h"

struct ProgramEntryHooks {
  // The start-up hooks for these flags (the window, or the silent run).
  std::function<StartUpHooks(const QelFlags&)> startUp;
  // Checks of the flags that need the layers above this one (the install
  // folder's form); an empty text when they pass, else the usage message.
  std::function<std::string(const QelFlags&)> checkFlags;
};

inline constexpr int kExitUsage = 2;
inline constexpr int kExitStartUpFailure = 3;

// `program` is argv[0]; `args` the arguments after it.
int RunProgramEntry(const std::string& program, const std::vector<std::string>& args,
                    const ProgramEntryHooks& hooks);
