/*
 * Runs a start in fixed stages: parse the flags, answer help and version, check the flags, settle
 * the rights, then call RunStartUp with the tokens that were not flags. A root run started by
 * Elevation first adopts the user's environment; an ordinary start by another user launches that
 * root run and returns its status. If the elevation is refused, control falls through to
 * RunStartUp in this process.
 */
#include "app/ProgramEntry.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/Elevation.h"
#include "app/log/CSimpleLog.h"
#include "ui/CLangManager.h"

extern char** environ;

namespace {

constexpr int kExitFailure = 255;

int Usage(const std::string& message) {
  std::fprintf(stderr, "qel: %s\n", message.c_str());
  return kExitUsage;
}

// The usage errors the flags alone show.
std::string CheckFlags(const QelFlags& flags) {
  // Only the first misplaced option is reported, in the order of this list. --silent itself,
  // --elevated-env, --help and --version are not tied to it.
  if (!flags.silent) {
    for (const auto& [given, name] : {std::pair{flags.installDirGiven, "--install-dir"}, std::pair{flags.langGiven, "--lang"},
                                       std::pair{flags.reinstall, "--reinstall"},
                                       std::pair{flags.withCompanion, "--with-companion"}, std::pair{flags.start, "--start"}}) {
      if (given) return std::string("option '") + name + "' works only with --silent (see --help)";
    }
  }
  if (flags.langGiven) {
    bool known = false;
    // The name must match an entry of the language list exactly, including case.
    for (const CLangManager::Language& l : CLangManager::Languages()) known = known || l.name == flags.lang;
    if (!known) return "unknown language '" + flags.lang + "' (the names of the window's language list)";
  }
  return {};
}

// The names that crossed from the user's process (values stay out of the
// log: proxy URLs may hold credentials).
std::string CrossedNames() {
  // Lists whatever in the current environment passes Crosses, not the file's own entries, so it
  // has to run after AdoptEnvironment.
  std::string names;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!Elevation::Crosses(name)) continue;
    names += (names.empty() ? "" : ",") + name;
  }
  return names;
}

}  // namespace

int RunProgramEntry(const std::string& program, const std::vector<std::string>& args,
                    const ProgramEntryHooks& hooks) {
  QelFlags flags;
  std::vector<std::string> rest;
  std::string error;
  if (!QelFlags::Parse(args, &flags, &rest, &error)) return Usage(error);
  if (flags.help) {
    std::fputs(QelFlags::HelpText(program).c_str(), stdout);
    return 0;
  }
  if (flags.version) {
    std::printf("qel %s\n", GetProgramVersion(true).c_str());
    return 0;
  }
  // Checked before the rights are settled, so a usage error shows without an authorisation prompt.
  // The caller's checks run only when the built-in ones pass.
  error = CheckFlags(flags);
  if (error.empty() && hooks.checkFlags) error = hooks.checkFlags(flags);
  if (!error.empty()) return Usage(error);

  const bool elevated = !flags.elevatedEnv.empty();
  // Comes before the hooks are made and the start-up runs, so that both see the user's values.
  if (elevated && !Elevation::AdoptEnvironment(flags.elevatedEnv, &error)) return Usage(error);

  StartUpHooks startUp = hooks.startUp ? hooks.startUp(flags) : StartUpHooks{};
  if (elevated) {
    // The first thing after the log opened: what crossed.
    auto initUi = startUp.initUi;
    // The names are collected now, while the log line waits until initUi is called. The earlier
    // hook is kept inside the new one and still decides the result; without one the result is
    // false.
    startUp.initUi = [initUi, names = CrossedNames()] {
      QLOG_INFO("elevated for uid=[%s], from the user's environment: %s.",
                std::getenv("PKEXEC_UID") ? std::getenv("PKEXEC_UID") : "", names.c_str());
      return initUi ? initUi() : false;
    };
  } else if (geteuid() != 0 && !IsForkMode(ParseCommandLineMap(rest))) {
    int status = 0;
    std::string reason;
    // Passes all the arguments, not just rest, because the root run parses the flags anew.
    if (Elevation::RunElevated(args, &status, &reason)) return status;
    std::fprintf(stderr, "qel: no administrator rights: %s.\n", reason.c_str());
    // Refused: the start-up sequence's administrator check, as this user,
    // gives its log line and message.
  }
  const int code = RunStartUp(rest, startUp);
  // Only a silent run has 255 turned into 3; a windowed run returns it unchanged.
  if (flags.silent && code == kExitFailure) {
    const std::string log = qel::CSimpleLog::Path();
    std::fprintf(stderr, "qel: the installation could not start%s%s%s\n", log.empty() ? "" : " (log: ", log.c_str(),
                 log.empty() ? "" : ")");
    return kExitStartUpFailure;
  }
  return code;
}
