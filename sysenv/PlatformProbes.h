// Probes of the machine QEL runs on: bitness, operating-system version,
// browser version. Free functions without state of their own; none fails
// loudly: each falls back to a neutral answer.
#pragma once

#include <string>

#include "platform/Registry.h"

// True on a 64-bit kernel (x86_64, aarch64), whatever this build's own word
// size: QEL plays the 32-bit program on a 64-bit Windows there.
bool IsWow64();
// The kernel's version "major.minor.patch" (each "%d"), empty when unknown.
std::string GetOsVersionText();
// The "Version" value of HKEY_LOCAL_MACHINE\Software\Microsoft\Internet
// Explorer, or "-" when it is empty or cannot be read.
std::string GetIeVersionText();

// The .NET Framework check (IsNetFrameworkInstalled, IsNet20Present,
// CheckNetFramework, RunCheckProgram...) and SetCompatLayer belong here too.

namespace qel {

// The view a machine-wide key is opened in "under WOW64": the 32-bit view
// when IsWow64(), else the default one.
RegView Wow64View();

// Pure parts of the probes, for tests.
bool IsMachine64Bit(const std::string& unameMachine);
std::string KernelVersionText(const std::string& unameRelease);

}  // namespace qel
