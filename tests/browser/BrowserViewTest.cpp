// The embedded views in the skinned window under a private Xvfb, loading the
// simulator's pages: the page bridge (replies seen by the page, only the
// valid URL reaching the shell's xdg-open), document complete and main
// resource failures, ZXAppInvoke, and what a page may not do. Screenshots go
// to QEL_PICTURE_DIR when it is set.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "platform/Resources.h"
#include "tests/support/Sandbox.h"
#include "tests/support/VendorSim.h"
#include "tests/toolkit/XvfbDisplay.h"
#include "ui/browser/BridgeProtocol.h"
#include "ui/browser/CBrowserSession.h"
#include "ui/browser/CWebBrowserExUI.h"
#include "ui/toolkit/UiDisplay.h"
#include "ui/toolkit/WindowImplBase.h"

namespace qel::ui {
namespace {

using test::Pump;
using test::PumpFor;

// Page loads and web processes starting take longer than widget changes.
constexpr int kLoadWaitMs = 30000;

struct Events : CWebBrowserEventHandler {
  std::vector<std::pair<std::string, bool>> complete;  // url, failed
  std::vector<std::string> errors;
  bool suppressMenu = true;
  int menus = 0;
  void DocumentComplete(CWebBrowserExUI* b, const std::string& url) override {
    complete.emplace_back(url, b->NavigationFailed());
  }
  void NavigateError(CWebBrowserExUI*, const std::string& url) override { errors.push_back(url); }
  bool ShowContextMenu(CWebBrowserExUI*) override {
    ++menus;
    return suppressMenu;
  }
};

class BrowserWindow : public WindowImplBase {
 protected:
  std::string GetWindowClassName() const override { return "QEL"; }
  std::string GetSkinFile() override { return "skin.xml"; }
  std::string GetSkinFolder() override { return ""; }
  std::unique_ptr<CControlUI> CreateControl(std::string_view tag) override { return CreateWebBrowserControl(tag); }
  void InitWindow() override { AttachWebBrowsers(*this); }
};

std::string Decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> Query(const std::string& q) {
  std::map<std::string, std::string> m;
  std::stringstream ss(q);
  std::string part;
  while (std::getline(ss, part, '&')) {
    size_t eq = part.find('=');
    if (eq != std::string::npos) m[part.substr(0, eq)] = Decode(part.substr(eq + 1));
  }
  return m;
}

// A port nothing listens on.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The WebKitWebProcess processes below this one.
std::vector<pid_t> OurWebProcesses() {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  DIR* proc = opendir("/proc");
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    const size_t open = line.find('('), close = line.rfind(')');
    name[pid] = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  if (proc) closedir(proc);
  std::vector<pid_t> out;
  for (const auto& [pid, n] : name) {
    if (n.rfind("WebKitWebProces", 0) != 0) continue;  // the kernel keeps 15 characters
    for (pid_t p = parent[pid]; p > 1; p = parent[p]) {
      if (p == getpid()) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

std::string Namespace(const std::string& pid, const char* kind) {
  char target[128] = {};
  const std::string link = "/proc/" + pid + "/ns/" + kind;
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

void Screenshot(const std::string& name) {
  const char* dir = std::getenv("QEL_PICTURE_DIR");
  if (!dir) return;
  std::string cmd = "import -window root " + std::string(dir) + "/" + name + " 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

class BrowserViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok()) << "no Xvfb";
    ASSERT_TRUE(sim.ok()) << sim.error();
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    // The shell's xdg-open: a stand-in on PATH that records its arguments.
    mkdir(box.Path("bin").c_str(), 0755);
    record = box.Path("xdg-open.log");
    qel::test::Sandbox::WriteFile(box.Path("bin/xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + record + "\n");
    chmod(box.Path("bin/xdg-open").c_str(), 0755);
    setenv("PATH", (box.Path("bin") + ":" + std::getenv("PATH")).c_str(), 1);
    ASSERT_TRUE(OpenUiDisplay());
    std::string zip;
    ASSERT_TRUE(qel::FindResource("ZIPRES", 133, &zip));
    WindowImplBase::SetResourceZip(zip);
    window = std::make_unique<BrowserWindow>();
    ASSERT_TRUE(window->Create(nullptr, "QEL browser test"));
    CPaintManagerUI& m = window->PaintManager();
    banner = m.Find<CWebBrowserExUI>("AdvertisingIE");
    license = m.Find<CWebBrowserExUI>("LicenseIE");
    ASSERT_NE(banner, nullptr);
    ASSERT_NE(license, nullptr);
    ASSERT_NE(banner->View(), nullptr);
    banner->SetEventHandler(&events);
    banner->SetVisible(true);
    window->ResizeClient(640, 440);
    window->ShowWindow(true);
    gtk_window_move(window->GetHWND(), 0, 0);
    ASSERT_TRUE(Pump([&] { return gtk_widget_get_mapped(GTK_WIDGET(window->GetHWND())); }, kLoadWaitMs));
    ASSERT_TRUE(Pump([&] { return gtk_widget_get_mapped(GTK_WIDGET(banner->View())); }, kLoadWaitMs));
  }
  void TearDown() override {
    window.reset();
    PumpFor(50);
  }

  std::string Url(const std::string& path) const { return sim.Url(path, false, "127.0.0.1", "prodweb"); }

  // The /web/record requests of the pages so far: "what" -> "text".
  std::map<std::string, std::string> Records() const {
    std::map<std::string, std::string> out;
    for (const auto& r : sim.Requests(0, "prodweb", 1000)) {
      if (r.path != "/web/record") continue;
      auto q = Query(r.target.substr(r.target.find('?') + 1));
      out[q["what"]] = q["text"];
      if (q.count("length")) out[q["what"] + ".length"] = q["length"];
    }
    return out;
  }
  bool WaitRecord(const std::string& what, int timeoutMs = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      if (Records().count(what)) return true;
      PumpFor(100);
    }
    return false;
  }
  size_t Served(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : sim.Requests(0, "prodweb", 1000)) n += r.path == path;
    return n;
  }

  ui::test::XvfbDisplay x;
  qel::test::Sandbox box;
  qel::test::VendorSim sim{R"({"prodweb": {}})"};
  std::string record;
  Events events;
  std::unique_ptr<BrowserWindow> window;
  CWebBrowserExUI* banner = nullptr;
  CWebBrowserExUI* license = nullptr;
};

TEST_F(BrowserViewTest, BridgeRepliesAndOnlyTheValidUrlReachesTheShell) {
  const std::string landing = "http://www.qel.test/landing?from=banner";
  char* escaped = g_uri_escape_string(landing.c_str(), nullptr, TRUE);
  banner->Navigate(Url("/web/bridge.html?open=" + std::string(escaped)));
  g_free(escaped);
  ASSERT_TRUE(WaitRecord("done")) << "the page did not finish";
  auto rec = Records();
  EXPECT_EQ(rec["valid"], kBridgeReplyOk);
  EXPECT_EQ(rec["app_no_resp"], kBridgeReplyUnsupported);
  for (const char* c : {"no_url", "file_url", "program", "javascript", "big"}) {
    EXPECT_EQ(rec[c], kBridgeReplyOpenFailed) << c;
  }
  EXPECT_EQ(rec["no_argument"], "undefined");
  EXPECT_EQ(rec["label"], "undefined");
  // The shell got the valid URL with the time parameter, and nothing else.
  ASSERT_TRUE(Pump([&] { return !Lines(record).empty(); }, 10000));
  PumpFor(500);
  auto opened = Lines(record);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].rfind(landing + "&", 0), 0u) << opened[0];
}

TEST_F(BrowserViewTest, DocumentCompleteForTheBannerAndFailuresOfTheMainResourceOnly) {
  // Navigate from another thread: it is marshalled onto the UI thread.
  const std::string url = Url("/web/banner.html");
  std::thread([&] { banner->Navigate(url); }).join();
  ASSERT_TRUE(Pump([&] { return !events.complete.empty(); }, kLoadWaitMs));
  EXPECT_EQ(events.complete.back(), std::make_pair(url, false));
  EXPECT_TRUE(events.errors.empty());
  ASSERT_TRUE(WaitRecord("external"));
  EXPECT_EQ(Records()["external"], "object/function/function");

  // ZXAppInvoke gets the notice text exactly.
  banner->InvokeAppFunction(std::string(kShowContentNotice));
  ASSERT_TRUE(WaitRecord("invoke"));
  EXPECT_EQ(Records()["invoke"], kShowContentNotice);
  PumpFor(300);
  Screenshot("browser_banner.png");

  // A failing image inside a loading page is no failure.
  events.complete.clear();
  const std::string withImage = Url("/web/banner-image.html");
  banner->Navigate(withImage);
  ASSERT_TRUE(Pump([&] { return !events.complete.empty(); }, kLoadWaitMs));
  EXPECT_EQ(events.complete.back(), std::make_pair(withImage, false));
  EXPECT_TRUE(events.errors.empty());
  EXPECT_GE(Served("/web/missing.png"), 1u);

  // The main resource failing (no server; an HTTP error): one error, and a
  // complete that carries the failure and names the navigation that failed,
  // not the page before it.
  const std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/web/banner.html";
  for (const std::string& failing : {dead, Url("/web/no-such-banner.html")}) {
    events.complete.clear();
    events.errors.clear();
    banner->Navigate(failing);
    ASSERT_TRUE(Pump([&] { return !events.complete.empty(); }, kLoadWaitMs)) << failing;
    PumpFor(200);
    EXPECT_EQ(events.errors, std::vector<std::string>{failing});
    EXPECT_EQ(events.complete.back(), std::make_pair(failing, true));
  }
  // The next navigation starts without the failure.
  events.complete.clear();
  banner->Navigate(url);
  ASSERT_TRUE(Pump([&] { return !events.complete.empty(); }, kLoadWaitMs));
  EXPECT_EQ(events.complete.back(), std::make_pair(url, false));
}

TEST_F(BrowserViewTest, NoNewWindowNoDownloadNoOtherScheme) {
  const std::string url = Url("/web/escape.html");
  banner->Navigate(url);
  ASSERT_TRUE(WaitRecord("done"));
  auto rec = Records();
  EXPECT_EQ(rec["window_open"], "null");
  EXPECT_EQ(rec["done"], url);  // neither file: nor data: was reached
  EXPECT_EQ(Served("/web/opened.html"), 0u);
  EXPECT_STREQ(webkit_web_view_get_uri(banner->View()), url.c_str());
  // The download was asked for, and nothing was saved anywhere under HOME.
  EXPECT_TRUE(Pump([&] { return Served("/web/file.bin") > 0; }, kLoadWaitMs));
  std::string found = "find " + std::string(std::getenv("HOME")) + " -name 'file.bin*' | grep -q .";
  EXPECT_NE(std::system(found.c_str()), 0);
  // The program itself cannot load another scheme either.
  banner->Navigate("file:///etc/hostname");
  PumpFor(500);
  EXPECT_STREQ(webkit_web_view_get_uri(banner->View()), url.c_str());
}

TEST_F(BrowserViewTest, LicenceViewWithAnchorsAndTheSharedSession) {
  banner->SetVisible(false);
  license->SetVisible(true);
  window->ResizeClient(640, 590);
  const std::string url = Url("/web/license.html#privacy");
  license->Navigate(url);
  ASSERT_TRUE(WaitRecord("external"));
  EXPECT_EQ(Records()["external"], "function");
  ASSERT_TRUE(Pump([&] { return gtk_widget_get_mapped(GTK_WIDGET(license->View())); }, kLoadWaitMs));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(banner->View())));
  EXPECT_EQ(webkit_web_view_get_context(banner->View()), webkit_web_view_get_context(license->View()));
  EXPECT_TRUE(webkit_web_context_is_ephemeral(webkit_web_view_get_context(license->View())));
  // The bridge's folders are private to root.
  auto session = CBrowserSession::Acquire();
  for (const std::string& dir : {session->SocketFolder(), session->ExtensionFolder()}) {
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
    EXPECT_EQ(st.st_uid, geteuid());
  }
  // Its page runs in WebKit's sandbox: every web process has a mount and a
  // process namespace of its own.
  const std::vector<pid_t> web = OurWebProcesses();
  ASSERT_FALSE(web.empty());
  for (pid_t pid : web) {
    for (const char* kind : {"mnt", "pid"}) {
      EXPECT_NE(Namespace(std::to_string(pid), kind), Namespace("self", kind)) << pid << " " << kind;
    }
  }
  PumpFor(500);
  Screenshot("browser_license.png");
  // Nothing of the pages went to disk under HOME, and the bridge's folders
  // go with the last view.
  const std::string stored = "find " + std::string(std::getenv("HOME")) + " -ipath '*webkit*' | grep -q .";
  EXPECT_NE(std::system(stored.c_str()), 0);
  const std::vector<std::string> folders{session->SocketFolder(), session->ExtensionFolder()};
  session.reset();
  window.reset();
  PumpFor(50);
  for (const std::string& dir : folders) EXPECT_FALSE(qel::test::Sandbox::Exists(dir)) << dir;
}

// Runs xdotool with `args` while the loop keeps running; true when it exited 0.
bool XdoTool(const std::vector<std::string>& args) {
  std::vector<gchar*> argv{const_cast<gchar*>("xdotool")};
  for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  GPid pid;
  if (!g_spawn_async(nullptr, argv.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                     nullptr, nullptr, &pid, nullptr)) {
    return false;
  }
  int status = -1;
  bool done = false;
  auto* st = new std::pair<int*, bool*>(&status, &done);
  g_child_watch_add(pid, [](GPid p, gint s, gpointer data) {
    auto* st = static_cast<std::pair<int*, bool*>*>(data);
    *st->first = s;
    *st->second = true;
    g_spawn_close_pid(p);
    delete st;
  }, st);
  Pump([&] { return done; }, kLoadWaitMs);
  return done && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// xdotool's arguments for a right click at (x, y) inside `view`.
std::vector<std::string> RightClickAt(WebKitWebView* view, int x, int y) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  int wx = 0, wy = 0, ox = 0, oy = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(view), top, x, y, &wx, &wy);
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  return {"mousemove", "--sync", std::to_string(ox + wx), std::to_string(oy + wy), "click", "3"};
}

// A pop-up menu window of this process is on screen.
bool MenuShown() {
  bool shown = false;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(w) == GTK_WINDOW_POPUP && gtk_widget_get_mapped(GTK_WIDGET(w))) shown = true;
  }
  g_list_free(all);
  return shown;
}

TEST_F(BrowserViewTest, TheBannerHandlerSuppressesTheContextMenu) {
  banner->Navigate(Url("/web/banner.html"));
  ASSERT_TRUE(Pump([&] { return !events.complete.empty(); }, kLoadWaitMs));
  PumpFor(300);
  ASSERT_TRUE(XdoTool(RightClickAt(banner->View(), 100, 100)));
  ASSERT_TRUE(Pump([&] { return events.menus == 1; }, kLoadWaitMs));
  PumpFor(500);
  EXPECT_FALSE(MenuShown());

  EXPECT_EQ(events.menus, 1);
}

TEST_F(BrowserViewTest, TheLicenceViewShowsWebKitsContextMenu) {
  // The licence view has no handler: a right click opens WebKit's own menu.
  banner->SetVisible(false);
  license->SetVisible(true);
  window->ResizeClient(640, 590);
  license->Navigate(Url("/web/license.html"));
  ASSERT_TRUE(WaitRecord("external"));
  ASSERT_TRUE(Pump([&] { return gtk_widget_get_mapped(GTK_WIDGET(license->View())); }, kLoadWaitMs));
  PumpFor(300);
  ASSERT_TRUE(XdoTool(RightClickAt(license->View(), 100, 60)));
  EXPECT_TRUE(Pump(MenuShown, kLoadWaitMs));
  Screenshot("browser_license_menu.png");
  ASSERT_TRUE(XdoTool({"key", "Escape"}));
  EXPECT_TRUE(Pump([] { return !MenuShown(); }, kLoadWaitMs));
}

// Without WebKit's sandbox tools no view is made (WebKit would end the
// process when it cannot start them) and nothing is loaded. Run in a child
// process with its own mount namespace, in which bwrap cannot be run.
TEST(BrowserWithoutSandbox, MakesNoView) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("/dev/null", "/usr/bin/bwrap", nullptr, MS_BIND, nullptr) != 0) {
          std::fprintf(stderr, "no private mount namespace\n");
          _exit(3);
        }
        ui::test::XvfbDisplay x;
        qel::test::Sandbox box;
        if (!x.ok() || !OpenUiDisplay()) _exit(4);
        std::string zip;
        if (!qel::FindResource("ZIPRES", 133, &zip)) _exit(5);
        WindowImplBase::SetResourceZip(zip);
        auto window = std::make_unique<BrowserWindow>();
        if (!window->Create(nullptr, "QEL browser test")) _exit(6);
        auto* banner = window->PaintManager().Find<CWebBrowserExUI>("AdvertisingIE");
        if (!banner || banner->View()) _exit(7);
        banner->SetVisible(true);
        window->ShowWindow(true);
        banner->Navigate("about:blank");
        banner->InvokeAppFunction("x");
        PumpFor(1000);
        _exit(banner->View() ? 8 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qel::ui
