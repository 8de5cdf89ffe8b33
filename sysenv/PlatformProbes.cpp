/*
 * Turns the texts of uname into a bitness and a version, and holds the reported browser version
 * for the whole process. The parsing sits in functions that take plain text, and the bitness also
 * picks the registry view in Wow64View. The browser version can be set and read on different
 * threads, so both sides take the same mutex and the getter returns a copy.
 */
#include "sysenv/PlatformProbes.h"

#include <sys/utsname.h>

#include <cstdio>
#include <mutex>

#include "platform/WindowHandles.h"
#include "platform/base/Utf8.h"
#include "platform/base/Mutex.h"

namespace qel {

bool IsMachine64Bit(const std::string& unameMachine) {
  return unameMachine == "x86_64" || unameMachine == "aarch64";
}

std::string KernelVersionText(const std::string& unameRelease) {
  int major = 0, minor = 0, patch = 0;
  // Nine digits at most keep each number within an int. "6.8.0-45-generic" gives "6.8.0",
  // "6.8-rc1" fills two fields and gives "6.8.0", and "6" gives an empty text.
  int fields = std::sscanf(unameRelease.c_str(), "%9d.%9d.%9d", &major, &minor, &patch);
  if (fields < 2) return "";
  char text[48];
  std::snprintf(text, sizeof text, "%d.%d.%d", major, minor, fields == 3 ? patch : 0);
  return text;
}

RegView Wow64View() { return IsWow64() ? RegView::View32 : RegView::Default; }

}  // namespace qel

bool IsWow64() {
  // Evaluated on the first call only, even when threads arrive together; a failed uname is kept as
  // false.
  static const bool is64 = [] {
    struct utsname u {};
    return uname(&u) == 0 && qel::IsMachine64Bit(u.machine);
  }();
  return is64;
}

std::string GetOsVersionText() {
  struct utsname u {};
  if (uname(&u) != 0) return "";
  return qel::KernelVersionText(u.release);
}

namespace {
qel::Mutex g_ieVersionMu;
std::string g_ieVersion GUARDED_BY(g_ieVersionMu);
}  // namespace

std::string GetIeVersionText() {
  qel::MutexLock lock(g_ieVersionMu);
  return g_ieVersion.empty() ? "-" : g_ieVersion;
}

void SetIeVersionText(const std::string& version) {
  qel::MutexLock lock(g_ieVersionMu);
  g_ieVersion = qel::Utf8Prefix(version, 49);
}

void SetCompatLayer(const std::string& programPath, const std::string& layer) {
  // A 100-byte buffer: at most 49 characters and the terminator.
  const std::string text = qel::Utf8Prefix(layer, 49);
  for (qel::RegView view : {qel::RegView::View64, qel::RegView::View32}) {
    qel::RegKey key = qel::RegKey::Create(qel::RegHive::LocalMachine,
                                          "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers\\", view);
    if (key) key.SetString(programPath, text);
  }
}

void ActivateRunningWindow(const std::string& title) {
  const qel::WindowHandle window = qel::FindWindow("QEL", title);
  if (window != 0) qel::ActivateWindow(window);
}
