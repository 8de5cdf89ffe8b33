// qel-download: downloads one file with QEL's download engine, driving the
// task manager as the installer does (one task, a digest list, a save
// folder), with a progress display. The exit status is the download's
// result code (0 success, 11 digest mismatch, 13 interrupted, ...), 2 for
// a usage error.
//
//   qel-download URL [-d FOLDER] [-o NAME] [-m MD5[,MD5...]] [-t THREADS]
//                [-V MIN_VERSION] [-r] [-q] [--ca-bundle FILE] [--log]
//
// SIGINT or SIGTERM stops the download: its partial file keeps what was
// written, and the next run with the same arguments resumes it.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "app/log/CSimpleLog.h"
#include "download/taskmgr/DownloaderManager.h"
#include "platform/Settings.h"
#include "tools/qel-download/ProgressView.h"

namespace {

constexpr int kTaskId = 1;
constexpr int kUsageError = 2;

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: qel-download URL [options]\n"
               "  -d, --dir FOLDER        save folder (default: the current folder)\n"
               "  -o, --output NAME       file name (default: from the URL)\n"
               "  -m, --md5 LIST          accepted MD5 digests, separated by \",\"\n"
               "  -t, --threads N         connections, 1 to 63 (default 6)\n"
               "  -V, --min-version VER   a present file of at least this version is complete\n"
               "  -r, --redownload        discard what is there and download afresh\n"
               "  -q, --quiet             no progress display\n"
               "      --ca-bundle FILE    trust these CA certificates for https (default: the system's)\n"
               "      --log               write the engine's log (zxQEL.log in the temporary folder)\n"
               "exit status: the download's result code (0: success), 2: usage error\n");
}

const char* ResultText(int result) {
  switch (result) {
    case 0: return "success";
    case 3: return "bytes missing after every connection ended";
    case 5: return "file size and range support could not be learned";
    case 6: return "segments could not be assigned";
    case 9: return "the partial file could not be created, cut or renamed";
    case 10: return "not enough disk space";
    case 11: return "the file's MD5 matched no accepted digest";
    case 12: return "the server sent more data than the file's size";
    case 13: return "cancelled";
    case 14: return "a connection did not complete its segment";
    case 15: return "waiting for the connections failed";
    default: return "failed";
  }
}

// Receives the engine's callbacks on its threads; the main thread reads the
// state under mu and is woken through an eventfd when something changed.
class Receiver : public ns_ZOR::IDownloaderManagerCallBack {
 public:
  explicit Receiver(int wakeFd) : wakeFd_(wakeFd) {}

  struct State {
    int64_t downloaded = 0;
    int64_t total = -1;
    bool ended = false;
    int result = -1;
    std::string fileName;
    std::string md5;
    std::string messages;  // lines for the display, each ending in "\n"
  };
  State Take() {
    std::lock_guard<std::mutex> lock(mu_);
    State s = state_;
    state_.messages.clear();
    return s;
  }

  void OnFileName(int, const std::string& fileName) override {
    std::lock_guard<std::mutex> lock(mu_);
    state_.fileName = fileName;
  }
  void OnFileSize(int, int64_t size) override {
    std::lock_guard<std::mutex> lock(mu_);
    state_.total = size;
  }
  void OnTaskProgress(int, int64_t downloaded, int64_t total, int64_t) override {
    std::lock_guard<std::mutex> lock(mu_);
    state_.downloaded = downloaded;
    state_.total = total;
  }
  void OnTaskSucceeded(int) override { End(0); }
  void OnTaskFailed(int, int result) override { End(result); }
  void OnConnectionEvent(int, int, int, int64_t) override {}
  void OnTaskStarted(int) override {}
  void OnServerAddress(int, const std::string&) override {}
  void OnRetry(int, int) override {}
  void OnAttemptEnd(int, int attempt, int result) override {
    if (result == 0) return;
    char line[160];
    std::snprintf(line, sizeof line, "attempt %d ended with result %d (%s)\n", attempt + 1, result, ResultText(result));
    std::lock_guard<std::mutex> lock(mu_);
    state_.messages += line;
  }
  void OnFileMd5(int, const std::string& md5) override {
    std::lock_guard<std::mutex> lock(mu_);
    state_.md5 = md5;
  }
  void OnMd5Matched(int) override {}
  void OnPackageOptionFailed(int, int kind, int error) override {
    char line[160];
    std::snprintf(line, sizeof line, "file error %d: %s\n", kind, std::strerror(error));
    std::lock_guard<std::mutex> lock(mu_);
    state_.messages += line;
  }
  void OnGetPackageInfoFailed(int, int code) override {
    std::lock_guard<std::mutex> lock(mu_);
    state_.messages += code == 1 ? "the host could not be resolved or vetted\n" : "the server did not tell the file's size\n";
  }
  void OnClearDnsCache(int, int) override {}
  void OnQueryDns(int, const std::string&, const std::string&) override {}

 private:
  void End(int result) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      state_.ended = true;
      state_.result = result;
    }
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }

  const int wakeFd_;
  std::mutex mu_;
  State state_;  // guarded by mu_
};

struct Options {
  std::string url;
  std::string folder;
  std::string name;
  std::string md5;
  std::string minVersion;
  std::string caBundle;
  int threads = 6;
  bool redownload = false;
  bool quiet = false;
  bool log = false;
};

bool ParseOptions(int argc, char** argv, Options* o) {
  static const option longOptions[] = {
      {"dir", required_argument, nullptr, 'd'},     {"output", required_argument, nullptr, 'o'},
      {"md5", required_argument, nullptr, 'm'},     {"threads", required_argument, nullptr, 't'},
      {"min-version", required_argument, nullptr, 'V'}, {"redownload", no_argument, nullptr, 'r'},
      {"quiet", no_argument, nullptr, 'q'},         {"log", no_argument, nullptr, 'L'},
      {"ca-bundle", required_argument, nullptr, 'C'},
      {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "d:o:m:t:V:rqh", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'd': o->folder = optarg; break;
      case 'o': o->name = optarg; break;
      case 'm': o->md5 = optarg; break;
      case 't': {
        char* end = nullptr;
        const long n = std::strtol(optarg, &end, 10);
        if (!end || *end || n < 1 || n > 63) {
          std::fprintf(stderr, "qel-download: --threads takes 1 to 63\n");
          return false;
        }
        o->threads = static_cast<int>(n);
        break;
      }
      case 'V': o->minVersion = optarg; break;
      case 'r': o->redownload = true; break;
      case 'q': o->quiet = true; break;
      case 'L': o->log = true; break;
      case 'C': o->caBundle = optarg; break;
      case 'h': Usage(stdout); std::exit(0);
      default: return false;
    }
  }
  if (optind != argc - 1) return false;
  o->url = argv[optind];
  if (o->folder.empty()) {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return false;
    o->folder = cwd;
  }
  if (o->folder.back() != '/') o->folder += '/';
  return true;
}

int TerminalWidth(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!ParseOptions(argc, argv, &opt)) {
    Usage(stderr);
    return kUsageError;
  }
  if (opt.log) qel::CSimpleLog::Open("zxQEL.log");
  if (!opt.caBundle.empty()) qel::Settings::Mutable().deployment.caBundle = opt.caBundle;

  // SIGINT and SIGTERM are read from a descriptor; the mask is inherited by
  // every engine thread, so no thread is interrupted by them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
  const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signalFd < 0 || wakeFd < 0) {
    std::perror("qel-download");
    return 1;
  }

  Receiver receiver(wakeFd);
  const bool terminal = !opt.quiet && isatty(STDERR_FILENO);
  qeldl::ProgressView view(stderr, terminal, TerminalWidth(STDERR_FILENO));
  int result = -1;
  bool interrupted = false;
  const auto started = std::chrono::steady_clock::now();
  Receiver::State last;
  std::string target;  // the file the download produced
  {
    ns_ZOR::DownloaderManager engine;
    engine.SetConnectionCount(opt.threads);
    engine.SetCallback(&receiver);
    if (engine.AddTask(opt.url.c_str(), opt.folder.c_str(), opt.name.c_str(), kTaskId, opt.minVersion.c_str(),
                       opt.md5.c_str(), opt.redownload ? 1 : 0) < 0) {
      std::fprintf(stderr, "qel-download: the download engine did not start\n");
      return 1;
    }
    for (;;) {
      pollfd fds[2] = {{signalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      const int n = poll(fds, 2, terminal ? 200 : 250);
      last = receiver.Take();
      if (!opt.quiet) {
        for (size_t at = 0, end; (end = last.messages.find('\n', at)) != std::string::npos; at = end + 1)
          view.Message(last.messages.substr(at, end - at));
        if (last.total > 0 || last.downloaded > 0)
          view.Update(last.downloaded, last.total, std::chrono::steady_clock::now(), last.ended);
      }
      if (last.ended) {
        result = last.result;
        if (result == 0 && !opt.quiet && last.total > 0)
          view.Update(last.total, last.total, std::chrono::steady_clock::now(), true);
        break;
      }
      if (n > 0 && (fds[0].revents & POLLIN)) {
        signalfd_siginfo info{};
        (void)!read(signalFd, &info, sizeof info);
        interrupted = true;
        // A delete stops the download: it saves its segment table and
        // reports result 13; the partial file stays for the next run.
        engine.DeleteTask(kTaskId);
        engine.WaitUntilIdle(std::chrono::seconds(30));
        last = receiver.Take();
        result = last.ended ? last.result : 13;
        break;
      }
    }
    const std::string partial = engine.GetCurrentPartialPath();
    const std::string suffix = ".~P2S";
    if (partial.size() > suffix.size() && partial.compare(partial.size() - suffix.size(), suffix.size(), suffix) == 0)
      target = partial.substr(0, partial.size() - suffix.size());
  }
  if (!opt.quiet) view.Finish();

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (result == 0) {
    if (target.empty()) target = opt.folder + (opt.name.empty() ? last.fileName : opt.name);
    std::printf("%s: %s in %.2f s (%s/s)%s%s\n", target.c_str(),
                qeldl::FormatBytes(static_cast<double>(last.total > 0 ? last.total : 0)).c_str(), seconds,
                qeldl::FormatBytes(last.total > 0 ? static_cast<double>(last.total) / seconds : 0).c_str(),
                last.md5.empty() ? "" : ", MD5 ", last.md5.c_str());
  } else {
    std::fprintf(stderr, "qel-download: %s (result %d)\n", interrupted ? "interrupted" : ResultText(result), result);
  }
  close(signalFd);
  close(wakeFd);
  if (opt.log) qel::CSimpleLog::Close();
  return result < 0 ? 1 : result;
}
