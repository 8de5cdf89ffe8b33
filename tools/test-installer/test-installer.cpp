// test-installer: a product installer for tests and the demo. It takes the
// silent installer command line QEL builds:
//   /VERYSILENT /NOPAGE /LANG=<code> /LOG="<file>" /installpath: "<folder>"
//   /DIR="<folder>" /QELWIN=<handle> /TOKEN_PRODUCTINSTALL_ARG=<args...>
//   /NOTRUN /HOSTINFOPATH="<file>"
// appends what it received to its log, installs a product folder under
// /DIR, records the product in the registry store, may send a copy-data
// text to /QELWIN, and ends as its scenario says.
//
// The scenario: the JSON file named by QEL_TEST_INSTALLER_SCENARIO (none:
// install and exit 0). Its member named after this program's file name (as
// the download saved it), else its member "*", applies:
//   {"setup_main.bin": {
//      "exit": 5,            exit code of a failing run (default 0)
//      "fail_runs": 2,       only the first 2 runs fail, later runs exit 0
//                            (default: every run exits with "exit"); runs
//                            are counted in "<scenario>.<file name>.runs"
//      "hang": true,         never end (until killed)
//      "delay_ms": 300,      wait that long before ending (a slow installer)
//      "delete_self": true,  delete the program file at once
//      "copydata": "text",   send this copy-data text to /QELWIN
//      "dword": 0,           its number
//      "exe": "gadget",      the product executable made in /DIR
//      "registry": {"brand": "Acme", "name": "Gadget", "pid": 42, "version": "1.2.3.4"},
//                            HKLM Software\<brand>\<name>: PID (REG_DWORD),
//                            InstallInfo (the folder), Version
//      "kpx": true           the companion product's InstallName := /DIR + exe
//   },
//   "journal": "/path"}      every run appends "start <file name>" and
//                            "end <file name> <exit code>" lines there
// The log begins with "test-installer run of <file name>" and "pid=<pid>",
// then one "arg=<argument>" line per argument and the values it took.
// The product executable is a shell script that writes "cwd=<folder>",
// "uid=<user id>" and one "arg=<argument>" line per argument to
// "<itself>.started" (complete once it exists).
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Registry.h"
#include "platform/WindowHandles.h"
#include "platform/base/Paths.h"

namespace {

struct Args {
  bool verySilent = false, noPage = false, notRun = false;
  std::string lang, log, installPath, dir, qelWin, token, hostInfoPath;
  std::vector<std::string> unknown;
};

struct Scenario {
  int exitCode = 0;
  int failRuns = -1;
  bool hang = false;
  int delayMs = 0;
  bool deleteSelf = false;
  bool sendCopyData = false;
  std::string copyData;
  uint32_t dword = 0;
  std::string exe;
  bool registry = false;
  std::string brand, name, version;
  uint32_t pid = 0;
  bool kpx = false;
  std::string journal;
  std::string runsFile;
};

std::string ReadSmall(const std::string& path, size_t limit = 1 << 20) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while (text.size() < limit && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

void Append(const std::string& path, const std::string& text) {
  if (path.empty()) return;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, text.data(), text.size()) < 0) { /* nothing to report to */ }
  close(fd);
}

bool WriteWhole(const std::string& path, const std::string& text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok && chmod(path.c_str(), mode) == 0;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Args ParseArgs(int argc, char** argv) {
  Args a;
  auto value = [](const std::string& token, const char* key, std::string* out) {
    const size_t n = std::strlen(key);
    if (token.compare(0, n, key) != 0) return false;
    *out = token.substr(n);
    return true;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string t = argv[i];
    if (t == "/VERYSILENT") a.verySilent = true;
    else if (t == "/NOPAGE") a.noPage = true;
    else if (t == "/NOTRUN") a.notRun = true;
    else if (t == "/installpath:") a.installPath = i + 1 < argc ? argv[++i] : "";
    else if (value(t, "/LANG=", &a.lang) || value(t, "/LOG=", &a.log) || value(t, "/DIR=", &a.dir) ||
             value(t, "/QELWIN=", &a.qelWin) || value(t, "/HOSTINFOPATH=", &a.hostInfoPath)) {
    } else if (value(t, "/TOKEN_PRODUCTINSTALL_ARG=", &a.token)) {
      // Install arguments are appended unquoted: the following tokens that
      // are not switches belong to them.
      while (i + 1 < argc && argv[i + 1][0] != '/') a.token += std::string(" ") + argv[++i];
    } else {
      a.unknown.push_back(t);
    }
  }
  return a;
}

int IntMember(const cJSON* obj, const char* key, int fallback) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, key);
  return cJSON_IsNumber(v) ? v->valueint : fallback;
}
std::string TextMember(const cJSON* obj, const char* key) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, key);
  return cJSON_IsString(v) ? v->valuestring : "";
}
bool BoolMember(const cJSON* obj, const char* key) {
  return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(obj, key));
}

Scenario LoadScenario(const std::string& fileName) {
  Scenario s;
  const char* path = std::getenv("QEL_TEST_INSTALLER_SCENARIO");
  if (!path || !*path) return s;
  const std::string text = ReadSmall(path);
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
  if (!doc) return s;
  s.journal = TextMember(doc.get(), "journal");
  const cJSON* e = cJSON_GetObjectItemCaseSensitive(doc.get(), fileName.c_str());
  if (!cJSON_IsObject(e)) e = cJSON_GetObjectItemCaseSensitive(doc.get(), "*");
  if (!cJSON_IsObject(e)) return s;
  s.exitCode = IntMember(e, "exit", 0);
  s.failRuns = IntMember(e, "fail_runs", -1);
  s.hang = BoolMember(e, "hang");
  s.delayMs = IntMember(e, "delay_ms", 0);
  s.deleteSelf = BoolMember(e, "delete_self");
  const cJSON* copy = cJSON_GetObjectItemCaseSensitive(e, "copydata");
  s.sendCopyData = cJSON_IsString(copy);
  if (s.sendCopyData) s.copyData = copy->valuestring;
  s.dword = static_cast<uint32_t>(IntMember(e, "dword", 0));
  s.exe = TextMember(e, "exe");
  if (const cJSON* r = cJSON_GetObjectItemCaseSensitive(e, "registry"); cJSON_IsObject(r)) {
    s.registry = true;
    s.brand = TextMember(r, "brand");
    s.name = TextMember(r, "name");
    s.version = TextMember(r, "version");
    s.pid = static_cast<uint32_t>(IntMember(r, "pid", 0));
  }
  s.kpx = BoolMember(e, "kpx");
  s.runsFile = std::string(path) + "." + fileName + ".runs";
  return s;
}

// This run's number, counting from 1, kept in the runs file.
int CountRun(const std::string& runsFile) {
  const int previous = std::atoi(ReadSmall(runsFile, 32).c_str());
  WriteWhole(runsFile, std::to_string(previous + 1), 0644);
  return previous + 1;
}

const char* kProductScript =
    "#!/bin/sh\n"
    "{ echo \"cwd=$(pwd)\"; echo \"uid=$(id -u)\"; for a in \"$@\"; do echo \"arg=$a\"; done; } > \"$0.part\"\n"
    "mv \"$0.part\" \"$0.started\"\n";

std::string Install(const Args& args, const Scenario& s) {
  std::string report;
  if (args.dir.empty()) return "no /DIR\n";
  if (!qel::MakeFolders(args.dir, 0755)) return "cannot make " + args.dir + "\n";
  std::string folder = args.dir;
  if (folder.back() != '/') folder += '/';
  if (!s.exe.empty()) {
    const std::string exe = folder + s.exe;
    report += WriteWhole(exe, kProductScript, 0755) ? "installed " + exe + "\n" : "cannot write " + exe + "\n";
  }
  if (s.registry) {
    qel::RegKey key = qel::RegKey::Create(qel::RegHive::LocalMachine, "Software\\" + s.brand + "\\" + s.name);
    const bool ok = key && key.SetDword("PID", s.pid) && key.SetString("InstallInfo", args.dir) &&
                    key.SetString("Version", s.version);
    report += ok ? "registered " + s.brand + "\\" + s.name + "\n" : "registry write failed\n";
  }
  if (s.kpx) {
    qel::RegKey key = qel::RegKey::Create(qel::RegHive::LocalMachine,
                                          "Software\\Tessaravine\\Tessaravine Muse Deck", qel::RegView::View64);
    const bool ok = key && key.SetString("InstallName", folder + s.exe);
    report += ok ? "registered companion\n" : "companion registry write failed\n";
  }
  return report;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = qel::ModulePath();
  const std::string fileName = BaseName(self);
  const Args args = ParseArgs(argc, argv);
  const Scenario s = LoadScenario(fileName);
  Append(s.journal, "start " + fileName + "\n");

  std::string log = "test-installer run of " + fileName + "\npid=" + std::to_string(getpid()) + "\n";
  for (int i = 1; i < argc; ++i) log += "arg=" + std::string(argv[i]) + "\n";
  log += "lang=" + args.lang + "\ndir=" + args.dir + "\ninstallpath=" + args.installPath + "\nqelwin=" + args.qelWin +
         "\ntoken=" + args.token + "\nnotrun=" + (args.notRun ? "1" : "0") + "\n";
  if (!args.hostInfoPath.empty()) log += "hostinfo=" + ReadSmall(args.hostInfoPath, 4096) + "\n";
  for (const std::string& u : args.unknown) log += "unknown=" + u + "\n";

  if (s.deleteSelf && unlink(self.c_str()) == 0) log += "deleted itself\n";
  log += Install(args, s);

  if (s.sendCopyData) {
    const long long handle = std::atoll(args.qelWin.c_str());
    std::optional<int64_t> answer = handle > 0 && handle <= 0x7FFFFFFF
                                        ? qel::SendCopyData(static_cast<qel::WindowHandle>(handle), s.dword, s.copyData)
                                        : std::nullopt;
    log += answer ? "copydata answered " + std::to_string(*answer) + "\n" : "copydata not delivered\n";
  }

  int code = s.exitCode;
  if (s.failRuns >= 0 && CountRun(s.runsFile) > s.failRuns) code = 0;
  if (s.hang) {
    Append(args.log, log + "hanging\n");
    for (;;) pause();
  }
  if (s.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
  log += "exit=" + std::to_string(code) + "\n";
  Append(args.log, log);
  Append(s.journal, "end " + fileName + " " + std::to_string(code) + "\n");
  return code;
}
