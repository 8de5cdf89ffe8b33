// Start-up of a skinned window: the time from process start (fork) to its
// first painted frame, for a window built by the toolkit from the real skin
// and for a plain GTK program that shows one empty window (the floor),
// alternating in one run under a private Xvfb; and the peak memory (max RSS)
// of each.
//
//   bench_ui [runs]          (the driver; runs default 15)
//   bench_ui skin | plain    (one start, used by the driver)
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Resources.h"
#include "ui/toolkit/WindowImplBase.h"

namespace {

// The monotonic clock is shared by all processes, so a time printed by the child can be set
// against the start time taken in the driver.
int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The first frame's paint ended: print the time and leave.
void AfterFirstPaint(GtkWidget* window) {
  // A widget has a frame clock only once it is realized, so both callers realize or show the
  // window first.
  GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
  g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer) {
                     // Waits until the X server has worked through the drawing requests, so that
                     // its share is in the time too.
                     gdk_display_sync(gdk_display_get_default());
                     std::printf("%lld\n", static_cast<long long>(NowNs()));
                     // _exit does not flush stdio, and the output is a pipe here, so the line
                     // would be lost without this.
                     std::fflush(stdout);
                     // Leaves in the middle of gtk_main, so tearing down the window costs nothing;
                     // Start needs the status 0.
                     _exit(0);
                   }),
                   nullptr);
}

class BenchWindow : public qel::ui::WindowImplBase {
 protected:
  std::string GetWindowClassName() const override { return "QEL"; }
  std::string GetSkinFile() override { return "skin.xml"; }
  std::string GetSkinFolder() override { return ""; }
  std::unique_ptr<qel::ui::CControlUI> CreateControl(std::string_view tag) override {
    // A plain control takes the browser's place, which keeps the start of a web engine out of the
    // measured time.
    if (tag == "WebBrowserEx") return std::make_unique<qel::ui::CControlUI>();
    return nullptr;
  }
};

int RunSkin() {
  gtk_init(nullptr, nullptr);
  std::string zip;
  if (!qel::FindResource("ZIPRES", qel::kResSkinZip, &zip)) return 3;
  qel::ui::WindowImplBase::SetResourceZip(std::move(zip));
  auto* window = new BenchWindow;
  if (!window->Create(nullptr, "QEL")) return 4;
  window->ShowWindow(true);
  // Makes sure the frame clock exists before AfterFirstPaint asks for it; a window already
  // realized is left as it is.
  gtk_widget_realize(GTK_WIDGET(window->GetHWND()));
  AfterFirstPaint(GTK_WIDGET(window->GetHWND()));
  gtk_main();
  return 0;
}

int RunPlain() {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 440);
  gtk_widget_show(window);
  AfterFirstPaint(window);
  gtk_main();
  return 0;
}

// Result of one start, filled in by Start only when it returns true.
struct Run {
  double ms;
  long maxRssKiB;
};

// Starts this program again in the given mode and measures it from outside. The clock is read
// before fork, so process creation, loading of the libraries and GTK's initialisation all count.
bool Start(const char* mode, Run* out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  int64_t start = NowNs();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl("/proc/self/exe", "bench_ui", mode, static_cast<char*>(nullptr));
    _exit(127);
  }
  // With this end left open the read below would never see the end of the pipe and would sit out
  // the whole poll timeout.
  close(fds[1]);
  char buf[64] = {};
  size_t got = 0;
  pollfd p{fds[0], POLLIN, 0};
  // Reads up to the end of the pipe, as the line may come in pieces; the last byte of buf stays
  // zero to end the text for atoll.
  while (got < sizeof buf - 1 && poll(&p, 1, 30000) > 0) {
    ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  rusage ru{};
  // wait4 gives the usage of this one child, where getrusage would give the largest of all
  // children so far.
  wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got == 0) return false;
  // Nanoseconds to milliseconds: a start at 1000000000 and a paint at 1085000000 make 85.0.
  out->ms = (std::atoll(buf) - start) / 1e6;
  out->maxRssKiB = ru.ru_maxrss;
  return true;
}

// Starts a private X server and points DISPLAY at it for the programs started later. Returns its
// pid, or -1 when it does not report a display within 20 seconds.
pid_t StartXvfb() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // The setting survives exec, so the server ends with the driver even when that is killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    close(fds[0]);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::string fd = std::to_string(fds[1]);
    // With -displayfd the server picks a free display number itself and writes it to the pipe once
    // it accepts clients, so the read below also serves as the wait for readiness.
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
           "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char buf[16] = {};
  pollfd p{fds[0], POLLIN, 0};
  if (poll(&p, 1, 20000) <= 0 || read(fds[0], buf, sizeof buf - 1) <= 0) return -1;
  close(fds[0]);
  // The line "99" with its newline becomes ":99".
  setenv("DISPLAY", (":" + std::string(buf, strcspn(buf, "\n"))).c_str(), 1);
  return pid;
}

// Works on a copy, so the caller's order stays. With an even count it takes the upper of the two
// middle values: 1, 2, 3, 4 give 3.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The modes are tested before the number is read, as atoi would turn "skin" into 0 and start the
  // driver again.
  if (argc > 1 && std::strcmp(argv[1], "skin") == 0) return RunSkin();
  if (argc > 1 && std::strcmp(argv[1], "plain") == 0) return RunPlain();
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  // Set before the first fork so that both programs inherit them: no settings daemon and no
  // accessibility bus add to either time.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  pid_t xvfb = StartXvfb();
  if (xvfb < 0) {
    std::fprintf(stderr, "bench_ui: Xvfb did not start\n");
    return 1;
  }
  std::vector<double> skin, plain;
  long skinRss = 0, plainRss = 0;
  Run r;
  Start("plain", &r);  // warms the caches (fonts, libraries) for both
  Start("skin", &r);
  for (int i = 0; i < runs; ++i) {
    if (Start("plain", &r)) {
      plain.push_back(r.ms);
      // Memory is the highest peak of all runs, whereas the times are reduced to their median.
      plainRss = std::max(plainRss, r.maxRssKiB);
    }
    if (Start("skin", &r)) {
      skin.push_back(r.ms);
      skinRss = std::max(skinRss, r.maxRssKiB);
    }
  }
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  if (skin.empty() || plain.empty()) {
    std::fprintf(stderr, "bench_ui: the windows did not paint\n");
    return 1;
  }
  double s = Median(skin), p = Median(plain);
  std::printf("first painted frame after process start (median of %zu / %zu runs)\n", skin.size(), plain.size());
  std::printf("  skinned window (toolkit, real skin)  %8.1f ms\n", s);
  std::printf("  plain GTK empty window (floor)       %8.1f ms\n", p);
  std::printf("  ratio                                %8.2f  (goal: within 1.50)\n", s / p);
  std::printf("peak memory (max RSS)\n");
  std::printf("  skinned window                       %8.1f MiB\n", skinRss / 1024.0);
  std::printf("  plain GTK empty window               %8.1f MiB\n", plainRss / 1024.0);
  return 0;
}
