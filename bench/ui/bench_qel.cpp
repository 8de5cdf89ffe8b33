// Start-up of qel itself: the time from process start (fork) to the first
// painted frame of the start page, through the whole start-up sequence
// (log, product description, language file, instance lock, skin, window;
// the configuration thread runs meanwhile against a closed loopback port,
// which answers at once), against the toolkit's skinned window alone
// (bench_ui skin) and a plain GTK window (bench_ui plain), alternating under
// a private Xvfb. Each qel start runs in a fresh sandbox (system root, HOME,
// TMPDIR, runtime folder), as root like the product.
//
//   bench_qel [runs]     (the driver; runs default 11)
//   bench_qel qel        (one start, used by the driver)
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/StartUp.h"
#include "ui/window/RunMainWindow.h"

namespace {

// qel's child writes its paint time here: its standard output is the
// check program's and the installers' too (they inherit it).
constexpr int kTimeFd = 3;

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int RunQel() {
  StartUpHooks hooks;
  hooks.initUi = InitMainWindowUi;
  hooks.showError = ShowStartUpMessage;
  hooks.runWindow = [](CLangManager& lang) {
    return RunMainWindow(lang, [](GtkWindow* window) {
      GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window));
      g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer) {
                         gdk_display_sync(gdk_display_get_default());
                         dprintf(kTimeFd, "%lld\n", static_cast<long long>(NowNs()));
                         _exit(0);
                       }),
                       nullptr);
    });
  };
  return RunStartUp({}, hooks);
}

bool Sandbox(std::string* root) {
  char tmpl[] = "/tmp/qel-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  *root = tmpl;
  for (const char* sub : {"/home", "/tmp", "/run"}) mkdir((*root + sub).c_str(), 0700);
  return true;
}

bool Start(const std::vector<std::string>& argv, bool sandboxed, double* ms) {
  std::string root;
  if (sandboxed && !Sandbox(&root)) return false;
  int fds[2];
  if (pipe(fds) != 0) return false;
  const int64_t start = NowNs();
  const pid_t pid = fork();
  if (pid == 0) {
    if (sandboxed) {
      setenv("QEL_SYSROOT", root.c_str(), 1);
      setenv("HOME", (root + "/home").c_str(), 1);
      setenv("TMPDIR", (root + "/tmp").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (root + "/home/.config").c_str(), 1);
      setenv("XDG_DATA_HOME", (root + "/home/.local/share").c_str(), 1);
    }
    close(fds[0]);
    if (argv.size() > 1 && argv[1] == "qel") {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      if (null != kTimeFd) close(null);
      dup2(fds[1], kTimeFd);
    } else {
      dup2(fds[1], 1);
    }
    if (fds[1] != kTimeFd) close(fds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  char buf[64] = {};
  size_t got = 0;
  pollfd p{fds[0], POLLIN, 0};
  while (got < sizeof buf - 1 && poll(&p, 1, 30000) > 0) {
    const ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (sandboxed && std::system(("rm -rf '" + root + "'").c_str()) != 0) std::fprintf(stderr, "bench_qel: %s stays\n", root.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got == 0) return false;
  *ms = (std::atoll(buf) - start) / 1e6;
  return true;
}

pid_t StartXvfb() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    close(fds[0]);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char buf[16] = {};
  pollfd p{fds[0], POLLIN, 0};
  if (poll(&p, 1, 20000) <= 0 || read(fds[0], buf, sizeof buf - 1) <= 0) return -1;
  close(fds[0]);
  setenv("DISPLAY", (":" + std::string(buf, strcspn(buf, "\n"))).c_str(), 1);
  return pid;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "qel") == 0) return RunQel();
  const int runs = argc == 2 ? std::max(1, std::atoi(argv[1])) : 11;
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  const pid_t xvfb = StartXvfb();
  if (xvfb <= 0) {
    std::fprintf(stderr, "bench_qel: Xvfb did not start\n");
    return 1;
  }
  // No analytics host and the licence page on a closed port: nothing leaves
  // the machine.
  char settings[] = "/tmp/qel-bench-settings-XXXXXX";
  const int sfd = mkstemp(settings);
  const char json[] = R"({"analytics_urls": [], "license_url": "http://127.0.0.1:9/license", "product_web_host": "https://127.0.0.1:9"})";
  if (sfd < 0 || write(sfd, json, sizeof json - 1) < 0) return 1;
  close(sfd);
  setenv("QEL_SETTINGS", settings, 1);
  std::string self = "/proc/self/exe";
  char path[4096] = {};
  if (readlink("/proc/self/exe", path, sizeof path - 1) > 0) self = path;
  const std::string dir = self.substr(0, self.rfind('/'));
  std::vector<double> qel, skin, plain;
  for (int i = 0; i < runs; ++i) {
    double ms = 0;
    if (Start({self, "qel"}, true, &ms)) qel.push_back(ms);
    if (Start({dir + "/bench_ui", "skin"}, false, &ms)) skin.push_back(ms);
    if (Start({dir + "/bench_ui", "plain"}, false, &ms)) plain.push_back(ms);
  }
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  unlink(settings);
  if (qel.empty() || skin.empty() || plain.empty()) {
    std::fprintf(stderr, "bench_qel: a start did not paint (qel %zu, skin %zu, plain %zu)\n", qel.size(), skin.size(),
                 plain.size());
    return 1;
  }
  const double q = Median(qel), s = Median(skin), p = Median(plain);
  std::printf("first painted start page after process start (median of %zu runs)\n", qel.size());
  std::printf("  qel (whole start-up, real skin)       %8.1f ms\n", q);
  std::printf("  toolkit skinned window alone (floor)  %8.1f ms\n", s);
  std::printf("  plain GTK empty window                %8.1f ms\n", p);
  std::printf("  qel / toolkit floor                   %8.2f  (goal: within 1.30)\n", q / s);
  return 0;
}
