// The unattended run (qel --silent): QelWnd with its configuration,
// download and install threads, exactly as in the window, hosted by a
// console shell (ui/window/ConsoleShell.h) on the toolkit's UI-thread queue
// and a GLib main loop, without GTK. What a user would do in the window the
// flags do, through the same controls and notifications: the language and
// the folder are set in their controls, the companion check box is set by
// --with-companion, the install button and, at the end, the run button
// (--start) or the close button are pressed.
//
// Exit status: 0 installed or already installed, 2 refused folder or a
// language the product does not offer, 3 start-up failure, 4 a download
// failed for good, 5 an installation failed for good, 6 ended by SIGINT or
// SIGTERM (the window's exit path: the partial file and the run
// configuration stay, so the next run resumes).
#pragma once
#include <string>

#include "app/QelFlags.h"

class CLangManager;

inline constexpr int kSilentInstalled = 0;
inline constexpr int kSilentRefused = 2;
inline constexpr int kSilentStartUpFailure = 3;
inline constexpr int kSilentDownloadFailed = 4;
inline constexpr int kSilentInstallFailed = 5;
inline constexpr int kSilentCancelled = 6;

// The flags' checks that need the window's rules: the install folder's form.
// Empty when they pass, else the message.
std::string CheckSilentFlags(const QelFlags& flags);

// Runs the flow on the calling thread (the UI thread) until the window's
// logic ends it; the exit status above.
int RunSilent(const QelFlags& flags, CLangManager& lang);
