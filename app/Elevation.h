// Administrator rights the way the desktop gets them: a normal (not fork)
// start by a user other than root runs itself again through the elevation
// program (pkexec; the setting "elevation_program" names a stand-in for
// tests) and returns that run's exit status.
//
// The elevation program clears the environment, so what the root run needs
// of the user's session crosses in a file instead: the display (DISPLAY,
// XAUTHORITY, WAYLAND_DISPLAY), XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS,
// the proxy variables, the seams QEL_SYSROOT, QEL_HOSTS and QEL_SETTINGS,
// HOME, TMPDIR, every XDG_* value, the locale (LANG, LANGUAGE, LC_*) and
// TERM. A file, not the command line, because a command line is readable by
// every local user and proxy URLs may carry credentials. It is made 0600 in
// the user's runtime folder, named on the root run's command line by
// "--elevated-env", read once by the root run (opened by the rules of
// UserFolder, as the acting user's file), and removed.
//
// The user-side process opens no log while the root run works: the log
// belongs to that run. Only when the elevation is refused does it run the
// start-up sequence's administrator check itself (log line and message).
#pragma once

#include <string>
#include <utility>
#include <vector>

class Elevation {
 public:
  using Variables = std::vector<std::pair<std::string, std::string>>;

  // The elevation program's exit statuses for a dismissed prompt and for a
  // refusal or a missing authentication agent.
  static constexpr int kDismissed = 126;
  static constexpr int kNotAuthorised = 127;

  // True for the names that cross to the root run.
  static bool Crosses(const std::string& name);
  // The crossing variables of an environment (NAME=VALUE texts), as a file's
  // contents: each entry NAME=VALUE followed by a NUL.
  static std::string Block(const char* const* environment);
  // Reads a block back; false for a malformed one (an entry without "=" or
  // its NUL, a name that does not cross).
  static bool ParseBlock(const std::string& block, Variables* variables);

  // The user side: writes the environment file, runs the elevation program
  // with this executable and `args` (the original arguments), waits and
  // removes the file. True when the root run ran, with its exit status in
  // *status; false when the elevation was refused (dismissed, not allowed,
  // no agent, no elevation program), with the reason in *reason.
  static bool RunElevated(const std::vector<std::string>& args, int* status, std::string* reason);

  // The root side, before anything reads the environment: takes the
  // variables of the file at `path` into this process's environment and
  // removes the file. False (with a one-line message) when this process is
  // not root acting for a user, or the file is not that user's, too large,
  // or malformed.
  static bool AdoptEnvironment(const std::string& path, std::string* error);
};
