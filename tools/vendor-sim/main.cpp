// vendor-sim: the vendor's network on loopback, for the tests and the demo.
//
//   vendor-sim [options] SCENARIO.json
//     --hosts FILE        write the hosts file ("ADDRESS NAME" lines) for QEL_HOSTS
//     --ready-file FILE   write the ready document (JSON) there once serving
//     --ready-fd N        write the ready document as one line to descriptor N, then close it
//     --tls-dir DIR       server.pem, server.key and ca.pem (default: the build's testca/)
//     --cache DIR         folder for generated file contents
//                         (default: $TMPDIR/vendor-sim-cache-<uid>)
//     --control-port N    control channel port on 127.0.0.1 (default 0: any free port)
//     --parent PID        end when that process (the starter) ends
//     --print-md5         print "MD5 SIZE PATH" for every file of the scenario and exit
//     --verbose           one line on stderr per request
//
// Once every socket listens it prints "vendor-sim ready <ready document>" on
// stdout. The ready document:
//   {"control_port": N, "hosts_file": "...", "ca": ".../ca.pem", "pid": N,
//    "services": {"cdn": {"names": [...], "addresses": [...], "listening": [...],
//                         "port": N, "tls_port": N}},
//    "files": {"/pkg/setup.bin": {"size": N, "file": "<local copy>"}}}
// SIGTERM or SIGINT ends it cleanly (exit status 0).
//
// Scenario: a JSON object with a "files" section (FileStore.h) and one
// section per service ("cdn": CdnService.cpp; behaviours: Behaviour.h).
// Keys that begin with "_" are comments. Example:
//   {"files": {"/pkg/setup.bin": {"size": 1048576, "seed": 7}},
//    "cdn": {"names": ["cdn.qel.test"],
//            "addresses": ["127.0.0.2", {"address": "127.0.0.3", "size": 1000},
//                          {"address": "127.0.0.4", "ranges": false},
//                          {"address": "127.0.0.5", "refuse": true}],
//            "rules": [{"path": "/old/setup.bin", "redirect": "/pkg/setup.bin"},
//                      {"path": "/pkg/setup.bin", "cut_after": 65536, "times": 1}]}}
//
// Control channel (HTTP on 127.0.0.1:control_port; not recorded):
//   GET  /_sim/requests[?wait=N&timeout_ms=T&service=S]
//        the recorded requests as a JSON array, after waiting up to T ms
//        (default 10000) until at least N are there. Each record: seq, time,
//        service, address, port, tls, peer, method, target, path, version,
//        headers ([[name, value], ...]), head (raw), body (or body_base64),
//        body_size, status, bytes_sent (body bytes), cut, complete.
//        A request is recorded when its answer has ended.
//   POST /_sim/reset     forgets the recorded requests
//   POST /_sim/scenario  body: a scenario document; "files" are added or
//                        replaced, service sections replace their behaviours
//   GET  /_sim/files     the files with their sizes, local copies and MD5s
//   GET  /_sim/info      the ready document
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/vendor-sim/Simulator.h"

namespace {

void Usage(std::FILE* out = stderr) {
  std::fprintf(out,
               "usage: vendor-sim [--hosts FILE] [--ready-file FILE] [--ready-fd N] [--tls-dir DIR]\n"
               "                  [--cache DIR] [--control-port N] [--parent PID] [--print-md5]\n"
               "                  [--verbose] SCENARIO.json\n"
               "  --hosts FILE        write the hosts file (\"ADDRESS NAME\" lines) for QEL_HOSTS\n"
               "  --ready-file FILE   write the ready document (JSON) there once serving\n"
               "  --ready-fd N        write the ready document as one line to descriptor N\n"
               "  --tls-dir DIR       server.pem, server.key and ca.pem (default: the build's testca/)\n"
               "  --cache DIR         folder for generated file contents\n"
               "  --control-port N    control channel port on 127.0.0.1 (default: any free port)\n"
               "  --parent PID        end when that process ends\n"
               "  --print-md5         print \"MD5 SIZE PATH\" for every file of the scenario and exit\n"
               "  --verbose           one line on stderr per request\n"
               "  -h, --help          this text\n"
               "The scenario format is described at the top of tools/vendor-sim/main.cpp.\n");
}

std::string DefaultTlsDir() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "testca";
  std::string path(exe, static_cast<size_t>(n));
  // <build>/tools/vendor-sim/vendor-sim -> <build>/testca
  for (int i = 0; i < 3; ++i) {
    size_t slash = path.rfind('/');
    path = slash == std::string::npos ? "." : path.substr(0, slash);
  }
  return path + "/testca";
}

bool WriteAllFd(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t r = write(fd, text.data() + done, text.size() - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

bool WriteReadyFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = WriteAllFd(fd, text + "\n");
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool ParseNumber(const char* text, long min, long max, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno || !end || *end || end == text || v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  vsim::SimOptions options;
  std::string ready_file;
  long ready_fd = -1, parent = 0, control_port = 0;
  bool print_md5 = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vendor-sim: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg == "--hosts") {
      options.hosts_file = value("--hosts");
    } else if (arg == "--ready-file") {
      ready_file = value("--ready-file");
    } else if (arg == "--ready-fd") {
      if (!ParseNumber(value("--ready-fd"), 0, 1 << 20, &ready_fd)) return Usage(), 2;
    } else if (arg == "--tls-dir") {
      options.tls_dir = value("--tls-dir");
    } else if (arg == "--cache") {
      options.cache_dir = value("--cache");
    } else if (arg == "--control-port") {
      if (!ParseNumber(value("--control-port"), 0, 65535, &control_port)) return Usage(), 2;
    } else if (arg == "--parent") {
      if (!ParseNumber(value("--parent"), 1, 1 << 30, &parent)) return Usage(), 2;
    } else if (arg == "--print-md5") {
      print_md5 = true;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (!arg.empty() && arg[0] != '-' && options.scenario_file.empty()) {
      options.scenario_file = arg;
    } else {
      Usage();
      return 2;
    }
  }
  if (options.scenario_file.empty()) {
    Usage();
    return 2;
  }
  options.control_port = static_cast<int>(control_port);
  if (options.tls_dir.empty()) options.tls_dir = DefaultTlsDir();
  if (options.cache_dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    options.cache_dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vendor-sim-cache-" + std::to_string(getuid());
  }
  if (ready_fd >= 0) fcntl(static_cast<int>(ready_fd), F_SETFD, FD_CLOEXEC);

  // Signals: SIGTERM and SIGINT are taken by sigwait() below; every thread
  // inherits the blocked mask. Writes to a closed peer fail with EPIPE.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (parent > 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) return 0;
  }

  vsim::Simulator sim(options);
  std::string error;
  if (!sim.Load(&error)) {
    std::fprintf(stderr, "vendor-sim: %s\n", error.c_str());
    return 1;
  }
  if (print_md5) {
    cJSON* files = sim.files().Describe(true);
    for (const cJSON* f = files->child; f; f = f->next) {
      std::printf("%s %.0f %s\n", cJSON_GetObjectItem(f, "md5")->valuestring,
                  cJSON_GetObjectItem(f, "size")->valuedouble, f->string);
    }
    cJSON_Delete(files);
    return 0;
  }
  if (!sim.Start(&error)) {
    std::fprintf(stderr, "vendor-sim: %s\n", error.c_str());
    sim.Stop();
    return 1;
  }
  std::string info = sim.InfoJson();
  if (!ready_file.empty() && !WriteReadyFile(ready_file, info)) {
    std::fprintf(stderr, "vendor-sim: cannot write the ready file %s\n", ready_file.c_str());
    sim.Stop();
    return 1;
  }
  if (ready_fd >= 0) {
    WriteAllFd(static_cast<int>(ready_fd), info + "\n");
    close(static_cast<int>(ready_fd));
  }
  std::printf("vendor-sim ready %s\n", info.c_str());
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  sim.Stop();
  return 0;
}
