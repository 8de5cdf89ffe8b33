// qel-download: downloads one file with QEL's download engine, driving the
// task manager as the installer does (one task, a digest list, a save
// folder), with a progress display. The exit status is the download's
// result code (0 success, 11 digest mismatch, 13 interrupted, ...), 2 for
// a usage error found before the engine starts (tools/qel-download/
// CommandLine.cpp; --help lists every status). A failure line names the
// cause: the engine's failure text, else what it logged for the attempt.
//
//   qel-download URL [-d FOLDER] [-o NAME] [-m MD5[,MD5...]] [-t THREADS]
//                [-V MIN_VERSION] [-r] [-q] [--ca-bundle FILE] [--log]
//
// SIGINT or SIGTERM stops the download: its partial file keeps what was
// written, and the next run with the same arguments resumes it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/log/CSimpleLog.h"
#include "download/PartialFile.h"
#include "download/taskmgr/DownloaderManager.h"
#include "platform/Settings.h"
#include "tools/qel-download/CommandLine.h"
#include "tools/qel-download/FailureCause.h"
#include "tools/qel-download/ProgressView.h"
#include "platform/base/Mutex.h"

namespace {

constexpr int kTaskId = 1;

// The bytes a partial file's segment table says are already there (what a
// resume starts from); 0 without a readable table.
int64_t PresentBytes(const std::string& partial) {
  const int fd = open(partial.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  int64_t present = 0;
  struct stat st {};
  unsigned char count[4];
  if (fstat(fd, &st) == 0 && st.st_size >= 4 && pread(fd, count, 4, st.st_size - 4) == 4) {
    const uint32_t n = count[0] | (count[1] << 8) | (count[2] << 16) | (static_cast<uint32_t>(count[3]) << 24);
    const int64_t tailSize = kSegmentRecordBytes * n + 4;
    if (n >= 1 && n <= static_cast<uint32_t>(kMaxSegments) && st.st_size >= tailSize) {
      std::string tail(static_cast<size_t>(tailSize), '\0');
      std::vector<SegmentRecord> table;
      if (pread(fd, tail.data(), tail.size(), st.st_size - tailSize) == tailSize &&
          DecodeSegmentTable(tail, static_cast<int>(n), st.st_size - tailSize, &table)) {
        for (const SegmentRecord& r : table) present += r.downloaded;
      }
    }
  }
  close(fd);
  return present;
}

// Receives the engine's callbacks and the engine's log lines on its
// threads; the main thread reads the state under mu and is woken through an
// eventfd when something changed.
class Receiver : public ns_ZOR::IDownloaderManagerCallBack {
 public:
  Receiver(int wakeFd, int64_t present, bool partialPresent)
      : wakeFd_(wakeFd), partialPresent_(partialPresent) {
    state_.downloaded = present;
  }

  struct State {
    int64_t downloaded = 0;   // bytes of the file that are there
    int64_t total = -1;
    bool allReceived = false; // every running connection has its segment
    bool restarted = false;   // the download started again from byte 0 (once)
    bool ended = false;
    int result = -1;
    std::string fileName;
    std::string md5;
    std::string cause;        // what the engine logged as the last failure's cause
    std::string messages;     // lines for the display, each ending in "\n"
  };
  State Take() {
    qel::MutexLock lock(mu_);
    State s = state_;
    s.allReceived = !connections_.empty();
    int64_t missing = 0;
    for (const auto& [index, c] : connections_) {
      if (c.length > 0 && c.downloaded < c.length) s.allReceived = false;
      missing += std::max<int64_t>(0, c.length - c.downloaded);
    }
    if (!connections_.empty() && state_.total > 0) s.downloaded = std::max(s.downloaded, state_.total - missing);
    state_.messages.clear();
    state_.restarted = false;
    return s;
  }

  // A line of the engine's log (CSimpleLog listener).
  void OnLogLine(int level, const std::string& line) {
    qel::MutexLock lock(mu_);
    cause_.Add(level, line);
    // The engine starts a file again when its server serves no ranges.
    if (partialPresent_ && !restartTold_ &&
        (line.find("support resume=[0]") != std::string::npos ||
         line.find("whole file answered, restart at byte 0") != std::string::npos)) {
      restartTold_ = true;
      state_.downloaded = 0;
      state_.restarted = true;
      state_.messages += "the server does not resume downloads (no byte ranges): starting again from the beginning\n";
    }
  }

  void OnFileName(int, const std::string& fileName) override {
    qel::MutexLock lock(mu_);
    state_.fileName = fileName;
  }
  void OnFileSize(int, int64_t size) override {
    qel::MutexLock lock(mu_);
    state_.total = size;
  }
  void OnTaskProgress(int, int64_t downloaded, int64_t total, int64_t) override {
    qel::MutexLock lock(mu_);
    state_.downloaded = downloaded;
    state_.total = total;
  }
  void OnTaskSucceeded(int) override { End(0); }
  void OnTaskFailed(int, int result) override { End(result); }
  void OnConnectionEvent(int, int index, int kind, int64_t value) override {
    qel::MutexLock lock(mu_);
    Connection& c = connections_[index];
    if (kind == 0) {
      // A connection that had finished and gets a new length took over part
      // of another segment: it counts from 0 again.
      if (c.length > 0 && c.downloaded >= c.length) c.downloaded = 0;
      c.length = value;
    } else if (kind == 1) {
      c.downloaded = value;
    }
  }
  void OnTaskStarted(int) override {}
  void OnServerAddress(int, const std::string&) override {}
  void OnRetry(int, int) override {
    qel::MutexLock lock(mu_);
    // The attempt before this one was retried: tell how it ended.
    state_.messages += retried_;
    retried_.clear();
    cause_.NewAttempt();
    connections_.clear();
  }
  void OnAttemptEnd(int, int attempt, int result) override {
    qel::MutexLock lock(mu_);
    state_.cause = cause_.Text();
    if (result == 0 || result == 13) return;
    char line[160];
    std::snprintf(line, sizeof line, "attempt %d ended with result %d (%s)", attempt + 1, result,
                  qeldl::ResultText(result));
    retried_ = line + (state_.cause.empty() ? "" : ": " + state_.cause) + "\n";
  }
  void OnFileMd5(int, const std::string& md5) override {
    qel::MutexLock lock(mu_);
    state_.md5 = md5;
  }
  void OnMd5Matched(int) override {}
  void OnPackageOptionFailed(int, int kind, int error) override {
    static const char* const what[] = {"file error", "the partial file could not be created",
                                       "the partial file could not be renamed", "not enough disk space",
                                       "the partial file could not be cut"};
    char line[200];
    std::snprintf(line, sizeof line, "%s: %s\n", what[kind >= 1 && kind <= 4 ? kind : 0], std::strerror(error));
    qel::MutexLock lock(mu_);
    state_.messages += line;
  }
  void OnGetPackageInfoFailed(int, int code) override {
    qel::MutexLock lock(mu_);
    if (code == 1) cause_.AddReason("the host could not be resolved or vetted");
  }
  void OnClearDnsCache(int, int) override {}
  void OnQueryDns(int, const std::string&, const std::string&) override {}

 private:
  struct Connection {
    int64_t length = 0;
    int64_t downloaded = 0;
  };

  void End(int result) {
    {
      qel::MutexLock lock(mu_);
      state_.ended = true;
      state_.result = result;
      if (state_.cause.empty()) state_.cause = cause_.Text();
    }
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }

  const int wakeFd_;
  const bool partialPresent_;
  qel::Mutex mu_;
  State state_ GUARDED_BY(mu_);
  std::map<int, Connection> connections_ GUARDED_BY(mu_);  // by index, this attempt
  qeldl::FailureCause cause_ GUARDED_BY(mu_);
  bool restartTold_ GUARDED_BY(mu_) = false;
  std::string retried_ GUARDED_BY(mu_);  // the line of the attempt that just ended
};

int TerminalWidth(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

int main(int argc, char** argv) {
  qeldl::Options opt;
  std::string usageError;
  switch (qeldl::ParseCommandLine(argc, argv, &opt, &usageError)) {
    case qeldl::ParseResult::kHelp:
      qeldl::PrintUsage(stdout);
      return 0;
    case qeldl::ParseResult::kUsageError:
      std::fprintf(stderr, "qel-download: %s\n(qel-download --help shows the usage)\n", usageError.c_str());
      return qeldl::kUsageError;
    case qeldl::ParseResult::kRun:
      break;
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
    return qeldl::kStartError;
  }

  // What a resume starts from: the partial file of an earlier run.
  const std::string partialPath = PartialFilePath(qeldl::TargetPath(opt));
  struct stat partialStat {};
  const bool partialPresent = !opt.redownload && stat(partialPath.c_str(), &partialStat) == 0 && partialStat.st_size > 0;
  const int64_t present = partialPresent ? PresentBytes(partialPath) : 0;

  Receiver receiver(wakeFd, present, partialPresent);
  qel::CSimpleLog::SetListener([&receiver](int level, const std::string& text) { receiver.OnLogLine(level, text); });
  const bool terminal = !opt.quiet && isatty(STDERR_FILENO);
  qeldl::ProgressView view(stderr, terminal, TerminalWidth(STDERR_FILENO));
  const bool checksDigest = !opt.md5.empty();
  int result = -1;
  bool interrupted = false;
  const auto started = std::chrono::steady_clock::now();
  view.Start(present, started);
  Receiver::State last;
  std::string target;  // the file the download produced
  {
    ns_ZOR::DownloaderManager engine;
    if (opt.threads > 0) engine.SetConnectionCount(opt.threads);
    engine.SetCallback(&receiver);
    if (engine.AddTask(opt.url.c_str(), opt.folder.c_str(), opt.name.c_str(), kTaskId, opt.minVersion.c_str(),
                       opt.md5.c_str(), opt.redownload ? 1 : 0) < 0) {
      std::fprintf(stderr, "qel-download: the download engine did not start\n");
      qel::CSimpleLog::SetListener({});
      return qeldl::kStartError;
    }
    for (;;) {
      pollfd fds[2] = {{signalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      const int n = poll(fds, 2, terminal ? 200 : 250);
      if (n > 0 && (fds[1].revents & POLLIN)) {
        uint64_t count = 0;
        (void)!read(wakeFd, &count, sizeof count);
      }
      last = receiver.Take();
      const auto now = std::chrono::steady_clock::now();
      if (!opt.quiet) {
        for (size_t at = 0, end; (end = last.messages.find('\n', at)) != std::string::npos; at = end + 1)
          view.Message(last.messages.substr(at, end - at));
        if (last.restarted) view.Restart(now);
        if (last.total > 0 && !last.ended) {
          // Every byte is in and the digest is being computed.
          if (checksDigest && (last.allReceived || last.downloaded >= last.total)) {
            view.Verifying(last.total, now);
          } else {
            view.Update(last.downloaded, last.total, now);
          }
        }
      }
      if (last.ended) {
        result = last.result;
        // The engine's own words for the failure, when it knows them.
        if (result != 0) {
          const std::string failure = engine.TaskFailure(kTaskId);
          if (!failure.empty()) last.cause = failure;
        }
        if (result == 0 && !opt.quiet && last.total > 0) view.Update(last.total, last.total, now, true);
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
        // Stopped by the user, whatever the step it was in (the final
        // digest check included): the run is interrupted.
        result = 13;
        break;
      }
    }
    const std::string partial = engine.GetCurrentPartialPath();
    const std::string suffix = ".~P2S";
    if (partial.size() > suffix.size() && partial.compare(partial.size() - suffix.size(), suffix.size(), suffix) == 0)
      target = partial.substr(0, partial.size() - suffix.size());
  }
  qel::CSimpleLog::SetListener({});
  if (!opt.quiet) view.Finish();

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (result == 0) {
    if (target.empty()) target = opt.folder + (opt.name.empty() ? last.fileName : opt.name);
    // What this run fetched, not what an earlier run left.
    const double fetched = static_cast<double>(view.Fetched());
    std::printf("%s: %s in %.2f s (%s/s)%s%s\n", target.c_str(),
                qeldl::FormatBytes(static_cast<double>(last.total > 0 ? last.total : 0)).c_str(), seconds,
                qeldl::FormatBytes(seconds > 0 ? fetched / seconds : 0).c_str(),
                last.md5.empty() ? "" : ", MD5 ", last.md5.c_str());
  } else if (interrupted) {
    struct stat st {};
    const bool resumable = stat(partialPath.c_str(), &st) == 0;
    std::fprintf(stderr, "qel-download: interrupted (result 13)%s\n",
                 resumable ? "; the next run with the same arguments resumes it" : "");
  } else {
    std::fprintf(stderr, "qel-download: %s: %s (result %d)%s%s\n", opt.url.c_str(), qeldl::ResultText(result), result,
                 last.cause.empty() ? "" : ": ", last.cause.c_str());
  }
  close(signalFd);
  close(wakeFd);
  if (opt.log) qel::CSimpleLog::Close();
  return result < 0 ? qeldl::kStartError : result;
}
