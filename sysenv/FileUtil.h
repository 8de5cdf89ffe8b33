// Folders, files, drives and the desktop launcher. Folder texts returned by
// the brand-folder functions and GetTempFolder end with "/"; GetParentFolder
// returns none. Nothing here logs: callers log what they decide.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The maker folder name used when a caller passes an empty brand.
inline constexpr const char* kDefaultBrand = "Tessaravine";

// The brand folders below are created only where this process's user and
// root control every folder on the way (see IsOwnFolder).
// SYSROOT/var/lib/{brand}/ (the all-users documents folder), created.
std::string GetSharedDocumentsBrandFolder(const std::string& brand);
// {folder of the running executable}/{brand}/, created; empty when the
// executable's folder is unknown.
std::string GetModuleBrandFolder(const std::string& brand);
// {private temporary folder}{brand}/, created.
std::string GetTempBrandFolder(const std::string& brand);

// Creates and deletes "qel.tmp" in the folder; false for an empty folder or
// when the file cannot be created. Leaves no file behind. A "qel.tmp" found
// there is removed first, never opened.
bool IsFolderWritable(const std::string& folder);

std::string GetTempFolder();          // private temporary folder, ends with "/"
std::string GetLocalAppDataFolder();  // no trailing "/"
std::string GetModulePath();
std::string GetProgramFileName();     // file name of the running executable
// Text before the last "/"; empty when there is none.
std::string GetParentFolder(const std::string& path);
bool FolderExists(const std::string& path);
bool FileExists(const std::string& path);
// True when the folder exists afterwards; creates missing parents.
bool CreateFolderTree(const std::string& path);

// As CreateFolderTree, but every folder on the way must be owned by this
// process's user or root and writable by nobody else (root's own, when QEL
// runs as root); false otherwise, and nothing is created under a folder
// that fails. errno tells why.
bool CreateOwnFolderTree(const std::string& path);
// True when the folder exists and passes that rule all the way up: root may
// keep, check and run files there.
bool IsOwnFolder(const std::string& path);

// Both the 32-bit and the native program folder are SYSROOT/opt/.
bool GetProgramFilesFolders(std::string* x86, std::string* native);

// Free bytes available to the caller on the file system of `folder`; 0 on
// failure.
uint64_t GetDiskFreeBytes(const std::string& folder);
// The "fixed drives": SYSROOT itself and the mount points inside SYSROOT of
// local file systems (tmpfs counts only inside a SYSROOT other than "/"),
// each with "/" appended, in mount order. Returns their count.
int GetFixedDrives(std::vector<std::string>* roots);
// Pure form over the text of /proc/self/mounts, for tests.
std::vector<std::string> FixedDrivesFromMounts(const std::string& mounts, const std::string& sysroot);
// "/" + the path's first component + "/"; empty for a relative path.
std::string DriveRootOf(const std::string& path);

// True when the absolute path's first component (after SYSROOT when the path
// lies inside it) is one of usr, etc, bin, sbin, lib, lib64, boot, proc,
// sys, dev, or when the path lies under SYSROOT/opt/. Whole components are
// compared, case-sensitively; "." and ".." are resolved in the text first.
bool IsSystemPath(const std::string& path);

// "%d.%d.%d.%d" of the file's version record; false without one.
bool GetFileVersionText(const std::string& path, std::string* text);
std::string GetModuleVersionText();

// Text after the last "/" (the whole path when there is none); without the
// extension the text from its last "." on is cut.
std::string GetFileNameOfPath(const std::string& path, bool keepExtension);

// The launcher "{program file name}.desktop" in the desktop folder that
// starts the running executable in its own folder.
bool CreateOwnDesktopShortcut();
void RemoveOwnDesktopShortcut();
std::string OwnDesktopShortcutPath();
