// The tray icon as a desktop user meets it: QEL's CTrayIcon starts the real
// qel as its helper, which serves the item, its menu and the balloons on a
// private session bus where the test owns the tray watcher and the
// notification service and acts as the desktop does (reads the item's
// properties, clicks it, chooses the menu item and the balloon).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "platform/base/Paths.h"
#include "platform/base/Utf8.h"
#include "tests/support/LocalUser.h"
#include "tests/support/Sandbox.h"
#include "tests/tray/DesktopPeer.h"
#include "tests/tray/PrivateBus.h"
#include "ui/toolkit/CUiQueue.h"
#include "ui/tray/CTrayIcon.h"

namespace tray_test {
namespace {

using qel::test::BuildPath;
using qel::test::Sandbox;
using qel::ui::CTrayIcon;

// A PNG of w x h pixels.
std::string Png(int w, int h) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  gdk_pixbuf_fill(p, 0x3366ccff);
  gchar* buf = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(p, &buf, &size, "png", nullptr, nullptr);
  std::string png(buf, size);
  g_free(buf);
  g_object_unref(p);
  return png;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class TrayTest : public testing::Test {
 protected:
  void SetUp() override {
    qel::MakeFolders(box_.Path("bus"), 0755);
    queue_ = qel::ui::CUiQueue::Create(nullptr);
  }
  void TearDown() override {
    tray_.reset();
    peer_.reset();
    bus_.reset();
    queue_->Close();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // A fresh bus with a desktop peer, and the tray icon of QEL on it.
  void StartDesktop(DesktopPeer::Behaviour behaviour, const std::string& program = BuildPath("app/qel")) {
    tray_.reset();
    peer_.reset();
    bus_.reset();
    bus_ = std::make_unique<PrivateBus>(box_.Path("bus"));
    ASSERT_TRUE(bus_->Running());
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->Address().c_str(), 1);
    peer_ = std::make_unique<DesktopPeer>(bus_->Address(), behaviour);
    ASSERT_TRUE(peer_->Ready());
    MakeTray(program);
  }
  void MakeTray(const std::string& program = BuildPath("app/qel")) {
    CTrayIcon::Callbacks callbacks;
    callbacks.activate = [this] { ++activations_; };
    callbacks.menuCommand = [this](int id) { menus_.push_back(id); };
    callbacks.lost = [this] { ++losses_; };
    CTrayIcon::Options options;
    options.program = program;
    tray_ = std::make_unique<CTrayIcon>(queue_, std::move(callbacks), options);
    ASSERT_TRUE(tray_->SetIconPng(Png(32, 32)));
    tray_->SetMenuText("Exit");
    tray_->SetTitle("Product");
  }

  // Runs the UI thread's main context until `done` holds or 15 s passed.
  bool Pump(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void PumpFor(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string Item() const {
    auto names = peer_->Registered();
    return names.empty() ? "" : names.back();
  }
  // A call into the tray helper as the desktop makes it; the reply or null.
  GVariant* Call(const char* path, const char* interface, const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(peer_->Bus(), Item().c_str(), path, interface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error) ADD_FAILURE() << method << ": " << error->message;
    g_clear_error(&error);
    return r;
  }
  // A property of the item (the value, owned by the caller).
  GVariant* ItemProperty(const char* name) {
    GVariant* r = Call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
  std::string ToolTipTitle() {
    GVariant* v = ItemProperty("ToolTip");
    if (!v) return "";
    const char* title = nullptr;
    g_variant_get(v, "(&sa(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    std::string out = title;
    g_variant_unref(v);
    return out;
  }
  void Click(const char* method) {
    if (GVariant* r = Call("/StatusNotifierItem", "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 5, 5))) {
      g_variant_unref(r);
    }
  }

  Sandbox box_;
  std::shared_ptr<qel::ui::CUiQueue> queue_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<DesktopPeer> peer_;
  std::unique_ptr<CTrayIcon> tray_;
  int activations_ = 0;
  int losses_ = 0;
  std::vector<int> menus_;
};

TEST_F(TrayTest, TheItemShowsTheTipActivatesAndOffersTheExitItem) {
  ASSERT_NO_FATAL_FAILURE(StartDesktop({}));
  // 300 x 200 is scaled to fit 256 pixels a side.
  ASSERT_TRUE(tray_->SetIconPng(Png(300, 200)));
  const std::string longTip = Repeat("\xC3\xA9", 200);  // 200 code points of two bytes
  ASSERT_TRUE(tray_->Add(longTip));
  EXPECT_TRUE(tray_->Present());
  ASSERT_EQ(peer_->Registered().size(), 1u);
  EXPECT_EQ(Item().rfind("org.kde.StatusNotifierItem-", 0), 0u) << Item();

  EXPECT_EQ(ToolTipTitle(), Repeat("\xC3\xA9", 127));
  if (GVariant* icon = ItemProperty("IconPixmap")) {
    ASSERT_EQ(g_variant_n_children(icon), 1u);
    int32_t w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(icon, 0, "(ii@ay)", &w, &h, &bytes);
    EXPECT_EQ(w, 256);
    EXPECT_EQ(h, 170);
    gsize n = 0;
    const auto* px = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
    ASSERT_EQ(n, static_cast<gsize>(w) * h * 4);
    // ARGB in network byte order: opaque, then 0x33 0x66 0xcc.
    EXPECT_EQ(px[0], 0xff);
    EXPECT_EQ(px[1], 0x33);
    EXPECT_EQ(px[3], 0xcc);
    g_variant_unref(bytes);
    g_variant_unref(icon);
  }

  // Left and middle click.
  Click("Activate");
  ASSERT_TRUE(Pump([&] { return activations_ == 1; }));
  Click("SecondaryActivate");
  ASSERT_TRUE(Pump([&] { return activations_ == 2; }));

  // The menu: one item, 520, with the text given; choosing it.
  GVariant* menuPath = ItemProperty("Menu");
  ASSERT_NE(menuPath, nullptr);
  const std::string menu = g_variant_get_string(menuPath, nullptr);
  g_variant_unref(menuPath);
  GVariant* layout = Call(menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  ASSERT_EQ(g_variant_n_children(children), 1u);
  GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, 0));
  int32_t id = 0;
  GVariant* props = nullptr;
  g_variant_get(child, "(i@a{sv}@av)", &id, &props, nullptr);
  EXPECT_EQ(id, 520);
  const char* label = nullptr;
  EXPECT_TRUE(g_variant_lookup(props, "label", "&s", &label));
  EXPECT_STREQ(label, "Exit");
  g_variant_unref(props);
  g_variant_unref(child);
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  // An event for an item that does not exist is refused by the helper and
  // reaches nobody; "clicked" on 520 reaches the window.
  GVariant* none = g_dbus_connection_call_sync(
      peer_->Bus(), Item().c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", 521, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  EXPECT_EQ(none, nullptr);
  if (GVariant* r = Call(menu.c_str(), "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", 520, "clicked", g_variant_new_int32(0), 0u))) {
    g_variant_unref(r);
  }
  ASSERT_TRUE(Pump([&] { return !menus_.empty(); }));
  EXPECT_EQ(menus_, std::vector<int>{520});

  // A new tip; then the balloon, cut to its limits, with its default action.
  tray_->SetTip("Product 42%");
  EXPECT_TRUE(Pump([&] { return ToolTipTitle() == "Product 42%"; }));
  tray_->ShowBalloon(Repeat("T", 100), Repeat("\xE4\xB8\xAD", 300), 1000);
  ASSERT_TRUE(Pump([&] { return !peer_->Notifications().empty(); }));
  Notification n = peer_->Notifications().front();
  EXPECT_EQ(n.summary, Repeat("T", 62));
  EXPECT_EQ(qel::Utf8Length(n.body), 254u);
  EXPECT_EQ(n.timeoutMs, 1000);
  EXPECT_EQ(n.appName, "Product");
  ASSERT_GE(n.actions.size(), 2u);
  EXPECT_EQ(n.actions[0], "default");
  peer_->InvokeAction(n.id + 1, "default");  // someone else's balloon
  peer_->InvokeAction(n.id, "default");
  ASSERT_TRUE(Pump([&] { return activations_ >= 3; }));
  EXPECT_EQ(activations_, 3);

  // Taken away: the watcher sees the item's name go.
  const std::string item = Item();
  tray_->Remove();
  EXPECT_FALSE(tray_->Present());
  EXPECT_TRUE(Pump([&] {
    for (const std::string& v : peer_->VanishedNames()) {
      if (v == item) return true;
    }
    return false;
  }));
  // Shown again: a new registration under a new name.
  ASSERT_TRUE(tray_->Add("again"));
  EXPECT_EQ(peer_->Registered().size(), 2u);
  EXPECT_NE(Item(), item);
  EXPECT_EQ(losses_, 0);
}

TEST_F(TrayTest, WithoutATrayHostTheIconIsNotPresent) {
  struct Case {
    const char* what;
    DesktopPeer::Behaviour behaviour;
    bool busAddress;
  } cases[] = {
      {"no session bus", {}, false},
      {"no watcher and no notification service", {.watcher = false, .notifications = false}, true},
      {"the watcher refuses", {.refuse = true}, true},
      {"a watcher without a host", {.host = false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(StartDesktop(c.behaviour));
    if (!c.busAddress) unsetenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_FALSE(tray_->Add("tip"));
    EXPECT_FALSE(tray_->Present());
    // Tips and balloons then go nowhere, and nothing is ever activated.
    tray_->SetTip("x");
    tray_->ShowBalloon("title", "text", 1000);
    PumpFor(200);
  }
  EXPECT_EQ(activations_ + losses_, 0);
}

// A helper that dies, a tray host that leaves and a session bus that goes
// away while the icon is shown: QEL carries on, learns the icon is gone (so
// the window can be shown again) and can try again later.
TEST_F(TrayTest, AnIconThatGoesAwayIsReportedLost) {
  struct Case {
    const char* what;
    std::function<void()> disrupt;
    bool addsAgain;
  } cases[] = {
      {"helper killed", [&] { kill(tray_->HelperPid(), SIGKILL); }, true},
      {"watcher leaves", [&] { peer_->ReleaseWatcher(); }, false},
      {"session bus ends", [&] { bus_->Kill(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    losses_ = 0;
    ASSERT_NO_FATAL_FAILURE(StartDesktop({}));
    ASSERT_TRUE(tray_->Add("tip"));
    const pid_t first = tray_->HelperPid();
    ASSERT_GT(first, 0);
    c.disrupt();
    ASSERT_TRUE(Pump([&] { return losses_ == 1; }));
    EXPECT_FALSE(tray_->Present());
    // What the tray is asked next does not fail QEL.
    tray_->SetTip("x");
    tray_->ShowBalloon("t", "x", 1000);
    EXPECT_EQ(tray_->Add("tip"), c.addsAgain);
    if (c.addsAgain) {
      EXPECT_NE(tray_->HelperPid(), first);
    }
    PumpFor(100);
    EXPECT_EQ(losses_, 1);
    EXPECT_EQ(activations_, 0);
  }
}

// A helper that floods QEL with activations and then sends what QEL does
// not know: the window sees a few activations, never one per message, and
// the helper is ended, its icon lost.
TEST_F(TrayTest, AHelperThatFloodsAndBreaksTheProtocolIsEnded) {
  ASSERT_NO_FATAL_FAILURE(StartDesktop({}, BuildPath("tests/tray/tray-junk-helper")));
  ASSERT_TRUE(tray_->Add("tip"));
  ASSERT_TRUE(Pump([&] { return losses_ == 1; }));
  EXPECT_GE(activations_, 1);
  EXPECT_LE(activations_, 100);  // 10,000 were sent
  EXPECT_EQ(tray_->HelperPid(), -1);
  EXPECT_FALSE(tray_->Present());
}

// Root acting for a desktop user: the helper runs with the user's ids, from
// a sealed copy when the user may not execute the program file (here one
// only root can run), and its socket folder is gone once it connected.
TEST_F(TrayTest, TheHelperRunsAsTheDesktopUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  chmod(box_.root().c_str(), 0755);
  chmod(box_.Path("tmp").c_str(), 01777);
  qel::MakeFolders(box_.Path("users"), 0755);
  qel::test::LocalUser user(box_.Path("users/u"));
  ASSERT_TRUE(user.Valid());
  const std::string rootOnly = box_.Path("qel-root-only");
  {
    std::ifstream in(BuildPath("app/qel"), std::ios::binary);
    std::ofstream out(rootOnly, std::ios::binary);
    out << in.rdbuf();
  }
  chmod(rootOnly.c_str(), 0700);
  user.ActFor();
  ASSERT_NO_FATAL_FAILURE(StartDesktop({}, rootOnly));
  bool added = tray_->Add("tip");
  unsetenv("PKEXEC_UID");
  ASSERT_TRUE(added);
  const pid_t helper = tray_->HelperPid();
  struct stat st {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(helper)).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid());
  char exe[256] = {};
  EXPECT_GT(readlink(("/proc/" + std::to_string(helper) + "/exe").c_str(), exe, sizeof exe - 1), 0);
  EXPECT_EQ(std::string(exe).rfind("/memfd:", 0), 0u) << exe;
  EXPECT_EQ(Sandbox::ReadFile("/proc/" + std::to_string(helper) + "/environ").find("HOME=" + user.home() + '\0') !=
                std::string::npos,
            true);
  std::string leftovers;
  qel::test::RunShell("ls " + box_.Path("tmp") + " | grep qel-tray", &leftovers);
  EXPECT_EQ(leftovers, "");
  Click("Activate");
  EXPECT_TRUE(Pump([&] { return activations_ == 1; }));
  tray_.reset();
}

}  // namespace
}  // namespace tray_test
