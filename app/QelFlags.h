// The flags of the executable, for administrators and scripts: every token
// that begins with "--", and "/quiet", is a flag and is taken out before the
// command-line map of the start-up sequence is built; every other token goes
// on to the map unchanged.
//
//   --silent (alias /quiet)  install without the window (licence accepted)
//   --install-dir DIR        the installation folder
//   --lang NAME              the interface language
//   --reinstall              install even when this or a newer version is there
//   --with-companion         accept the companion product's offer
//   --start                  start the product and open its pages at the end
//   --help, --version        print and end, without root
//
// A value flag takes the next token or "=VALUE"; a flag without a value
// takes no "=". Anything else beginning with "--" is a usage error.
#pragma once

#include <string>
#include <vector>

class QelFlags {
 public:
  bool silent = false;
  bool reinstall = false;
  bool withCompanion = false;
  bool start = false;
  bool help = false;
  bool version = false;
  bool installDirGiven = false;
  std::string installDir;
  bool langGiven = false;
  std::string lang;
  // The elevated run's environment file (set by QEL itself when it restarts
  // through the elevation program; not for people, so not in the help).
  std::string elevatedEnv;

  // Takes the flags out of `tokens` (the arguments without the program).
  // True on success, with the remaining tokens in `rest`; false with a
  // one-line message in `error` for a usage error.
  static bool Parse(const std::vector<std::string>& tokens, QelFlags* flags, std::vector<std::string>* rest,
                    std::string* error);

  // The text of --help for the program named `program`.
  static std::string HelpText(const std::string& program);
};
