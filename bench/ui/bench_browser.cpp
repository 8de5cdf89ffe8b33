// The embedded browser: the time from Navigate to the banner's document
// complete for the simulator's banner page, in the skinned window's
// CWebBrowserExUI (bridge extension loaded, WebKit's sandbox) against a
// plain WebKitWebView in a plain GTK window (the floor) and the same plain
// view with the sandbox, alternating; and the resident memory of the web and
// network processes each of them started.
//
//   bench_browser URL [runs]     (run.sh starts Xvfb and the simulator)
//   bench_browser --one skin|sandboxed|plain URL runs   (one process, used by the driver)
#include <dirent.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Resources.h"
#include "ui/browser/CWebBrowserExUI.h"
#include "ui/toolkit/UiDisplay.h"
#include "ui/toolkit/WindowImplBase.h"

namespace {

using Clock = std::chrono::steady_clock;

// DocumentComplete looks at neither the view nor the URL it is handed, so One has to clear the
// flag before each Navigate or an earlier page would count for the next.
struct Done : qel::ui::CWebBrowserEventHandler {
  bool complete = false;
  void DocumentComplete(qel::ui::CWebBrowserExUI*, const std::string&) override { complete = true; }
};

class BenchWindow : public qel::ui::WindowImplBase {
 protected:
  std::string GetWindowClassName() const override { return "QEL"; }
  std::string GetSkinFile() override { return "skin.xml"; }
  std::string GetSkinFolder() override { return ""; }
  std::unique_ptr<qel::ui::CControlUI> CreateControl(std::string_view tag) override {
    return qel::ui::CreateWebBrowserControl(tag);
  }
  void InitWindow() override { qel::ui::AttachWebBrowsers(*this); }
};

// Runs the default main context, where the browser's events arrive, until the condition holds or
// the time is up. Each iteration blocks until some source is ready, and the deadline is looked at
// between iterations.
bool Pump(const std::function<bool()>& done, int timeoutMs = 30000) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done() && Clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  // Asked once more, so a condition met by the last iteration counts even when the deadline has
  // passed by then.
  return done();
}

// Resident KiB of every descendant of this process, by command name.
std::map<std::string, long> DescendantRss() {
  // Parents and names are collected for the whole system first: a process's ancestors may be
  // listed after it, so the walk upwards needs the finished table.
  std::map<int, int> parent;
  std::map<int, std::string> name;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    int pid = atoi(e->d_name);
    // atoi gives 0 for entries such as "self" or "meminfo", which leaves the numbered process
    // folders.
    if (pid <= 0) continue;
    std::ifstream st("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    // A process may end between the listing and this read; it is then left out.
    if (!std::getline(st, line)) continue;
    // The command name stands in parentheses and may hold spaces and parentheses itself, hence the
    // first '(' and the last ')'. From "12 (a) b) S 7" come the name "a) b", the state S and the
    // parent 7.
    size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    name[pid] = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  if (d) closedir(d);
  std::map<std::string, long> out;
  for (auto& [pid, pp] : parent) {
    int p = pp;
    bool mine = false;
    // Climbs from parent to parent until it meets this process, pid 1 or a gap. With 30 started by
    // 20 and 20 by this process, 30 is found at the second hop. The bound of 16 also ends a loop
    // that reused pids could form in a table read while processes come and go.
    for (int hops = 0; p > 1 && hops < 16; ++hops) {
      if (p == getpid()) {
        mine = true;
        break;
      }
      // A parent missing from the table gives 0, which ends the climb.
      p = parent.count(p) ? parent[p] : 0;
    }
    if (!mine) continue;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(status, l);) {
      // Processes of one name are added together. One that has ended, or has no VmRSS line, adds
      // nothing.
      if (l.rfind("VmRSS:", 0) == 0) out[name[pid]] += atol(l.c_str() + 6);
    }
  }
  return out;
}

// Measures one kind of view in this process. Exactly one of banner and plain is set afterwards,
// and the loop below picks its call by that. Returns 2 without a display, 3 when the skinned
// window cannot be set up and 4 when a load does not end in time.
int One(const std::string& kind, const std::string& url, int runs) {
  if (!qel::ui::OpenUiDisplay()) return 2;
  std::vector<double> ms;
  std::unique_ptr<BenchWindow> window;
  Done done;
  WebKitWebView* plain = nullptr;
  qel::ui::CWebBrowserExUI* banner = nullptr;
  bool finished = false;
  if (kind == "skin") {
    std::string zip;
    if (!qel::FindResource("ZIPRES", 133, &zip)) return 3;
    qel::ui::WindowImplBase::SetResourceZip(zip);
    window = std::make_unique<BenchWindow>();
    if (!window->Create(nullptr, "bench")) return 3;
    banner = window->PaintManager().Find<qel::ui::CWebBrowserExUI>("AdvertisingIE");
    if (!banner) return 3;
    banner->SetEventHandler(&done);
    banner->SetVisible(true);
    window->ShowWindow(true);
  } else {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(w), 640, 440);
    if (kind == "sandboxed") {
      // The same plain view, in an ephemeral context with WebKit's sandbox
      // as CWebBrowserExUI's: what the sandbox alone costs.
      WebKitWebContext* context = webkit_web_context_new_ephemeral();
      webkit_web_context_set_sandbox_enabled(context, TRUE);
      plain = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
      // The view holds its own reference to the context, so the one from its creation is given up
      // here.
      g_object_unref(context);
    } else {
      plain = WEBKIT_WEB_VIEW(webkit_web_view_new());
    }
    gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(plain));
    // Started, redirected and committed loads come through this signal too; only the finished one
    // sets the flag.
    g_signal_connect(plain, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer f) {
                       if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(f) = true;
                     }),
                     &finished);
    gtk_widget_show_all(w);
  }
  // Runs one more time than asked: 15 runs make 16 navigations, of which the first is not
  // recorded.
  for (int i = 0; i <= runs; ++i) {
    // A query of its own makes each navigation a different URL, so the page kept from run=0 is not
    // the answer for run=1.
    std::string u = url + "?run=" + std::to_string(i);
    // Cleared before the navigation starts; a flag left from the previous page would end Pump at
    // once with a time near zero.
    done.complete = finished = false;
    auto t0 = Clock::now();
    if (banner) {
      banner->Navigate(u);
    } else {
      webkit_web_view_load_uri(plain, u.c_str());
    }
    if (!Pump([&] { return done.complete || finished; })) return 4;
    if (i > 0) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());  // 0: warm-up
  }
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  std::printf("%s median %.1f ms mean %.1f ms", kind.c_str(), ms[ms.size() / 2], sum / ms.size());
  // Read while the view still exists, since its web and network processes are what is being
  // measured.
  for (auto& [n, kib] : DescendantRss()) std::printf(" | %s %.1f MiB", n.c_str(), kib / 1024.0);
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The driver starts this same program again with --one, so GTK and WebKit are initialised in the
  // measured process and not in the driver.
  if (argc >= 5 && std::strcmp(argv[1], "--one") == 0) return One(argv[2], argv[3], atoi(argv[4]));
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_browser URL [runs]\n");
    return 2;
  }
  int runs = argc > 2 ? atoi(argv[2]) : 15;
  std::printf("navigation to document complete, %d navigations after one warm-up, each in a fresh process:\n", runs);
  // The kinds alternate and each comes twice, so a drift in the machine's load falls on all three.
  for (const char* kind : {"skin", "sandboxed", "plain", "skin", "sandboxed", "plain"}) {
    // Without the flush, text still buffered here would appear after the child's own line when the
    // output is a pipe or a file.
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      execl("/proc/self/exe", argv[0], "--one", kind, argv[1], std::to_string(runs).c_str(), nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The number is the raw wait status, not the exit code: a child that returned 4 shows as 1024.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("%s failed (%d)\n", kind, status);
  }
  return 0;
}
