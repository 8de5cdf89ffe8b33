// The window's tray icon as a desktop user meets it: the real window on a
// private X server, its minimise button clicked through the X server's
// input path, the icon served by the built qel as the tray helper on a
// private session bus where the test is the desktop's tray (it owns the
// watcher and the notification service) and clicks the icon and its menu
// item through D-Bus.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "platform/base/Paths.h"
#include "tests/toolkit/XvfbDisplay.h"
#include "tests/tray/DesktopPeer.h"
#include "tests/tray/PrivateBus.h"
#include "tests/window/WindowFixture.h"
#include "ui/toolkit/FontAlias.h"
#include "ui/toolkit/UiDisplay.h"
#include "ui/window/QelGtkWindow.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

class TrayOnDisplay : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    ASSERT_TRUE(xvfb.ok());
    ASSERT_TRUE(ui::OpenUiDisplay());
    MakeFolders(box.Path("bus"), 0755);
    bus = std::make_unique<tray_test::PrivateBus>(box.Path("bus"));
    ASSERT_TRUE(bus->Running());
    setenv("DBUS_SESSION_BUS_ADDRESS", bus->Address().c_str(), 1);
    desktop = std::make_unique<tray_test::DesktopPeer>(bus->Address(), tray_test::DesktopPeer::Behaviour{});
    ASSERT_TRUE(desktop->Ready());
  }
  void TearDown() override {
    if (host) host->Close();
    Pump(50);
    window.reset();
    host.reset();
    desktop.reset();
    bus.reset();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    WindowTest::TearDown();
  }

  static void Pump(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      std::this_thread::sleep_for(5ms);
    }
  }
  static bool PumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 300 && !done(); ++i) Pump(50);
    return done();
  }

  // xdotool with `args`, GTK running meanwhile; its exit status.
  static int XdoTool(const std::vector<std::string>& args) {
    std::vector<gchar*> argv{const_cast<gchar*>("xdotool")};
    for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
    argv.push_back(nullptr);
    GPid pid;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                       nullptr, nullptr, &pid, nullptr)) {
      return -1;
    }
    int status = -1;
    for (int i = 0; i < 600; ++i) {
      Pump(10);
      if (waitpid(pid, &status, WNOHANG) == pid) break;
    }
    g_spawn_close_pid(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void OpenWindow() {
    QelMgr& mgr = QelMgr::Get();
    ASSERT_TRUE(mgr.LoadProductXml(ProductXml("http://127.0.0.1:9/", "")));
    mgr.ReadRunConfig();
    std::string lang;
    ASSERT_TRUE(FindResource("XML", kResLangXml, &lang));
    ASSERT_TRUE(langs.LoadLangText(lang, "Tessaravine"));
    std::string zip;
    ASSERT_TRUE(FindResource("ZIPRES", kResSkinZip, &zip));
    ui::WindowImplBase::SetResourceZip(zip);
    ui::InstallFontAlias("思源黑体");
    window = std::make_unique<QelWnd>(mgr, langs);
    host = std::make_unique<QelGtkWindow>(*window);
    host->SetTrayHelper(BuildPath("app/qel"));
    ASSERT_TRUE(host->CreateAndRegister("Vistela"));
    host->CenterWindow();
    host->ShowWindow(true);
    for (int i = 0; i < 200 && !(window->ConfigThreadStarted() && window->WaitConfigThread(0)); ++i) Pump(50);
    ASSERT_TRUE(window->WaitConfigThread(0));
    Pump(200);
  }

  // A left click at the centre of the control, through the X server.
  void ClickOnScreen(const std::string& name) {
    ui::CControlUI* c = host->PaintManager().FindControl(name);
    ASSERT_NE(c, nullptr) << name;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(host->GetHWND()));
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    const ui::UiRect r = c->GetPos();
    ASSERT_EQ(XdoTool({"mousemove", std::to_string(x + (r.left + r.right) / 2), std::to_string(y + (r.top + r.bottom) / 2),
                       "click", "1"}),
              0);
  }

  // Whether the X server shows a window titled "Vistela".
  static bool OnScreen() { return XdoTool({"search", "--onlyvisible", "--name", "^Vistela$"}) == 0; }

  std::string Item() const {
    auto names = desktop->Registered();
    return names.empty() ? "" : names.back();
  }
  bool Vanished(const std::string& name) const {
    for (const std::string& v : desktop->VanishedNames()) {
      if (v == name) return true;
    }
    return false;
  }
  // A call into the icon as the desktop's tray makes it.
  void CallItem(const char* path, const char* interface, const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(desktop->Bus(), Item().c_str(), path, interface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error) ADD_FAILURE() << method << ": " << error->message;
    g_clear_error(&error);
    if (r) g_variant_unref(r);
  }

  ui::test::XvfbDisplay xvfb{"1024x768x24"};
  std::unique_ptr<tray_test::PrivateBus> bus;
  std::unique_ptr<tray_test::DesktopPeer> desktop;
  std::unique_ptr<QelGtkWindow> host;
};

TEST_F(TrayOnDisplay, MinimiseToTheTrayAndBackAndTheExitItem) {
  ASSERT_NO_FATAL_FAILURE(OpenWindow());
  ASSERT_TRUE(OnScreen());

  // The minimise button: the icon with the start page's tip and balloon,
  // then the window leaves the screen.
  ClickOnScreen("Caption_Minimal");
  ASSERT_TRUE(PumpUntil([&] { return window->TrayIconPresent(); }));
  ASSERT_EQ(desktop->Registered().size(), 1u);
  EXPECT_TRUE(PumpUntil([&] { return !OnScreen(); }));
  ASSERT_TRUE(PumpUntil([&] { return !desktop->Notifications().empty(); }));
  EXPECT_EQ(desktop->Notifications()[0].summary, "Vistela");
  EXPECT_EQ(desktop->Notifications()[0].timeoutMs, 1000);

  // A click on the icon: the window is back and the icon gone.
  std::string item = Item();
  CallItem("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 1, 1));
  EXPECT_TRUE(PumpUntil([&] { return OnScreen(); }));
  EXPECT_FALSE(window->TrayIconPresent());
  EXPECT_TRUE(PumpUntil([&] { return Vanished(item); }));

  // During the installation the menu's exit item hides the window and
  // takes the icon away; the installation goes on.
  window->ShowProgressPage();
  ClickOnScreen("Btn_Minimal");
  ASSERT_TRUE(PumpUntil([&] { return window->TrayIconPresent(); }));
  EXPECT_TRUE(PumpUntil([&] { return !OnScreen(); }));
  item = Item();
  CallItem("/MenuBar", "com.canonical.dbusmenu", "Event",
           g_variant_new("(isvu)", 520, "clicked", g_variant_new_int32(0), 0u));
  EXPECT_TRUE(PumpUntil([&] { return window->TrayExitChosen(); }));
  EXPECT_TRUE(PumpUntil([&] { return Vanished(item); }));
  EXPECT_FALSE(window->TrayIconPresent());
  Pump(200);
  EXPECT_FALSE(OnScreen());
  EXPECT_TRUE(LogHas("HandleCustomMessage exit, page=[2]."));
}

// The helper dies while the window is in the tray: the window comes back.
TEST_F(TrayOnDisplay, AHelperThatDiesBringsTheWindowBack) {
  ASSERT_NO_FATAL_FAILURE(OpenWindow());
  ClickOnScreen("Caption_Minimal");
  ASSERT_TRUE(PumpUntil([&] { return window->TrayIconPresent(); }));
  ASSERT_TRUE(PumpUntil([&] { return !OnScreen(); }));
  std::string out;
  ASSERT_EQ(RunShell("pgrep -P " + std::to_string(getpid()) + " -f 'tray-helper .*qel-tray-'", &out), 0);
  ASSERT_EQ(kill(std::stoi(out), SIGKILL), 0);
  EXPECT_TRUE(PumpUntil([&] { return OnScreen(); }));
  EXPECT_FALSE(window->TrayIconPresent());
}

}  // namespace
}  // namespace qel::test
