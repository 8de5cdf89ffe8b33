// nfwchk: the .NET check program. It answers whether a .NET runtime starts
// on this machine:
//   - `dotnet --list-runtimes` ends with exit code 0 and lists at least one
//     Microsoft.NETCore.App or Microsoft.NETFramework runtime; else
//   - `mono --version` ends with exit code 0.
// Both are found on PATH; each gets at most Timings::checkRuntimeMs (and
// together well under the bound QEL waits for this program) and is killed
// when it runs longer. One line is printed per runtime found, one error line
// per failed probe. Exit code 0 when a runtime starts, 1 when none does. No
// window is ever opened and standard input is never read.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "platform/Settings.h"

namespace {

constexpr size_t kMaxOutput = 1 << 20;

void Well(const std::string& what) { std::printf(".Net Framework 2.0 %s is well.\n", what.c_str()); }
void Error(const std::string& message) { std::printf("Check .Net Framework 2.0 Error: %s\n", message.c_str()); }

// Standard input is /dev/null for the probes; a closed output or error
// descriptor becomes /dev/null too, so descriptors 0-2 are never reused.
void SetUpStandardDescriptors() {
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  dup2(null, STDIN_FILENO);
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) < 0) dup2(null, fd);
  }
  if (null > STDERR_FILENO) close(null);
}

struct Probe {
  bool ended = false;   // started and ended within the bound
  int exitCode = -1;
  std::string output;   // its standard output, at most kMaxOutput bytes
  std::string error;    // why it did not start or end
};

// Runs `name args` found on PATH with its standard output captured in a
// memory file, and waits at most boundMs for it.
Probe RunProbe(const std::string& name, const std::vector<std::string>& args, int boundMs) {
  Probe probe;
  const std::string program = qel::FindOnPath(name);
  if (program.empty()) {
    probe.error = name + " is not found on PATH.";
    return probe;
  }
  int capture = memfd_create("nfwchk-output", MFD_CLOEXEC);
  if (capture < 0) {
    probe.error = std::string("no capture file: ") + std::strerror(errno) + ".";
    return probe;
  }
  // The child takes descriptor 1 as it is at the start: point it at the
  // capture file for that moment only (this program has one thread).
  std::fflush(stdout);
  qel::Process child;
  int rc = -1;
  int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved >= 0) {
    if (dup2(capture, STDOUT_FILENO) >= 0) {
      rc = qel::StartProgram(program, args, {}, &child);
      dup2(saved, STDOUT_FILENO);
    }
    close(saved);
  }
  if (rc != 0) {
    probe.error = name + " does not start, err=" + std::to_string(rc) + ".";
    close(capture);
    return probe;
  }
  std::optional<int> code = child.WaitFor(std::chrono::milliseconds(boundMs));
  if (!code) {
    child.Kill(255);
    probe.error = name + " did not end within " + std::to_string(boundMs) + " ms.";
    close(capture);
    return probe;
  }
  probe.ended = true;
  probe.exitCode = *code;
  char buf[8192];
  for (off_t at = 0; probe.output.size() < kMaxOutput;) {
    ssize_t n = pread(capture, buf, std::min(sizeof buf, kMaxOutput - probe.output.size()), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    probe.output.append(buf, static_cast<size_t>(n));
    at += n;
  }
  close(capture);
  return probe;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Lines of `dotnet --list-runtimes` read "Microsoft.NETCore.App 8.0.1 [/usr/lib/dotnet/shared/...]".
bool CheckDotnet(int boundMs) {
  Probe probe = RunProbe("dotnet", {"--list-runtimes"}, boundMs);
  if (!probe.ended) {
    Error(probe.error);
    return false;
  }
  if (probe.exitCode != 0) {
    Error("dotnet --list-runtimes ended with exit code " + std::to_string(probe.exitCode) + ".");
    return false;
  }
  int runtimes = 0;
  std::istringstream lines(probe.output);
  for (std::string line; std::getline(lines, line);) {
    if (!StartsWith(line, "Microsoft.NETCore.App ") && !StartsWith(line, "Microsoft.NETFramework")) continue;
    std::istringstream words(line);
    std::string runtime, version;
    words >> runtime >> version;
    Well(version.empty() ? runtime : runtime + " " + version);
    ++runtimes;
  }
  if (runtimes == 0) Error("dotnet lists no Microsoft.NETCore.App or Microsoft.NETFramework runtime.");
  return runtimes > 0;
}

// `mono --version` begins "Mono JIT compiler version 6.8.0.105 (...)".
bool CheckMono(int boundMs) {
  Probe probe = RunProbe("mono", {"--version"}, boundMs);
  if (!probe.ended) {
    Error(probe.error);
    return false;
  }
  if (probe.exitCode != 0) {
    Error("mono --version ended with exit code " + std::to_string(probe.exitCode) + ".");
    return false;
  }
  std::istringstream words(probe.output.substr(0, probe.output.find('\n')));
  std::string word, version;
  while (words >> word) {
    if (word == "version") {
      words >> version;
      break;
    }
  }
  Well(version.empty() ? "mono" : "mono " + version);
  return true;
}

}  // namespace

int main() {
  SetUpStandardDescriptors();
  const qel::Timings& timings = qel::Settings::Get().timings;
  // Two probes at most: together they stay within four fifths of QEL's bound.
  const int bound = std::max(1, std::min(timings.checkRuntimeMs, timings.checkProgramMs * 2 / 5));
  const bool ok = CheckDotnet(bound) || CheckMono(bound);
  std::fflush(stdout);
  return ok ? 0 : 1;
}
