// Probes of the machine QEL runs on: bitness, operating-system version,
// browser version, the .NET Framework check (sysenv/NetFramework.h), and the
// compatibility-layer record of the installers QEL starts. Free functions
// without state of their own; none fails loudly: each falls back to a
// neutral answer.
#pragma once

#include <string>

#include "platform/Registry.h"
#include "sysenv/NetFramework.h"  // the .NET Framework check belongs to the probes

// True on a 64-bit kernel (x86_64, aarch64), whatever this build's own word
// size: QEL plays the 32-bit program on a 64-bit Windows there.
bool IsWow64();
// The kernel's version "major.minor.patch" (each "%d"), empty when unknown.
std::string GetOsVersionText();
// The embedded browser engine's version as the window reported it at start
// (SetIeVersionText), or "-" when none was reported. Any thread.
std::string GetIeVersionText();
// The window's report of the browser engine's version ("2.50.6"); at most
// 49 characters are kept. Any thread.
void SetIeVersionText(const std::string& version);

// Records the compatibility layer `layer` (at most 49 characters are kept)
// as the value named `programPath` of the key
// HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\AppCompatFlags\Layers
// in the 64-bit and then the 32-bit view. The value has no other effect
// here. Errors are ignored.
void SetCompatLayer(const std::string& programPath, const std::string& layer);

// Brings a running QEL forward: the live window of class "QEL" with that
// title is asked to restore itself when minimised, else to show itself, and
// to bring its last active pop-up to the front (platform/WindowHandles.h).
// Nothing happens when there is none.
void ActivateRunningWindow(const std::string& title);

namespace qel {

// The view a machine-wide key is opened in "under WOW64": the 32-bit view
// when IsWow64(), else the default one.
RegView Wow64View();

// Pure parts of the probes, for tests.
bool IsMachine64Bit(const std::string& unameMachine);
std::string KernelVersionText(const std::string& unameRelease);

}  // namespace qel
