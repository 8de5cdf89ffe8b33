// Start-up of the executable: turns one process start into a normal run or
// a fork child's run, or ends it with exit code 255 (-1) after one log line.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

// Command-line map: each token is split at its first "="; a token without
// "=" is a key with an empty value; a repeated key keeps its last value.
std::map<std::string, std::string> ParseCommandLineMap(const std::vector<std::string>& tokens);

// Fork mode exactly when "OnlyForkInstallDependent" is "1".
bool IsForkMode(const std::map<std::string, std::string>& args);

// Installs the crash handler (right after the log opens), with the hook
// through which it has the manager collect the task values.
void InstallCrashReporting();

class CLangManager;

// What the program's entry adds on top of the start-up sequence: the user
// interface lives above this layer. Empty hooks are skipped.
struct StartUpHooks {
  // Before the first message box can be needed: sets up the user interface
  // and returns whether a display is usable.
  std::function<bool()> initUi;
  // A start-up error box (text, caption) of a normal run when a display is
  // usable; without one (or without the hook) the text goes to standard
  // error with a log line.
  std::function<void(const std::string&, const std::string&)> showError;
  // The window and its message loop, once this process is the instance;
  // returns the exit code.
  std::function<int(CLangManager&)> runWindow;
};

// The start-up sequence; returns the process exit code (0, or 255 for -1).
int RunStartUp(const std::vector<std::string>& tokens, const StartUpHooks& hooks = {});

// Error texts of a normal run: until the window exists they go to standard
// error with their caption.
void ShowErrorMessage(const std::string& text, const std::string& caption);

// QEL's own version from its version record: "%d.%d.%d" or, with
// fourParts, "%d.%d.%d.%d"; "3.0.5" without a readable record.
std::string GetProgramVersion(bool fourParts = false);
