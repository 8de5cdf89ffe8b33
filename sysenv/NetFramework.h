// The .NET Framework check: a registry test of the registered framework
// versions and, for a 2.0 requirement, the check program that QEL carries as
// resources "EXE" 105 (the program) and "XML" 109 (its configuration) and
// runs from its work folder. Free functions without state of their own; none
// reports an error: each falls back to false.
//
// Registry keys are read in the default (32-bit) view of HKEY_LOCAL_MACHINE.
#pragma once

#include <string>

// True when "Software\Microsoft\NET Framework Setup\NDP" registers a
// framework that satisfies `required` ("major.minor[.more]"; only the majors
// 2, 3 and 4 are understood, any other requirement is false without a look
// at the registry). A subkey counts when its "Install" is a DWORD (either
// byte order) equal to 1; its "Version" gives the installed minor. A 4.x
// framework (NDP\v4\Full) satisfies only a 4.x requirement with a minor not
// above its own; a 2.x or 3.x one satisfies lower majors and its own major
// up to its minor.
bool IsNetFrameworkInstalled(const std::string& required);

// True when a .NET 2.0 policy key exists and ".NETFramework\InstallRoot" is
// a non-empty text.
bool IsNet20Present();

// Starts the program at `path` (the whole path is the program, never split
// at blanks; a bare file name is a file in the working folder, not a PATH
// lookup) without arguments and waits for it at most
// Timings::checkProgramMs. A program still running then is killed and counts
// as failed. True only for exit code 0.
bool RunCheckProgram(const std::string& path);

// RunCheckProgram for older Windows versions: false for an empty path or
// without IsNet20Present(); sets ".NETFramework\NoGuiFromShim" to 1 for the
// run when it was 0 or absent, and deletes it again afterwards, whatever the
// program's result.
bool RunCheckProgramQuiet(const std::string& path);

// The verdict the planning uses: true for an empty requirement (nothing is
// looked at or run); else IsNetFrameworkInstalled(required), except that for
// the requirement "2.0" the check program decides: it is written with its
// configuration to `workFolder` as "NFWCHK.exe" and "NFWCHK.exe.config", run,
// and both files are removed again. When the program's resources are missing
// the registry result stands. Blocks for up to Timings::checkProgramMs.
bool CheckNetFramework(const std::string& required, const std::string& workFolder);
