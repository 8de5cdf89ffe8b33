// The window on a private X server: the pages and views as the screen shows
// them (screenshots compared with reference pictures); the web banner on
// the progress page in the real embedded browser, loaded from the simulator
// or failing; and the real qel: its start page filled from the simulated
// platform service, and a second start of the same product bringing the
// first one's window forward (shown and focused under a window manager)
// and ending with 255 without a message box.
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "platform/Resources.h"
#include "platform/WindowHandles.h"
#include "sysenv/PlatformProbes.h"
#include "tests/support/NginxProcess.h"
#include "tests/support/RequireRoot.h"
#include "tests/support/VendorSim.h"
#include "tests/toolkit/XvfbDisplay.h"
#include "tests/window/WindowFixture.h"
#include "ui/toolkit/FontAlias.h"
#include "ui/browser/BridgeProtocol.h"
#include "ui/browser/CBrowserSession.h"
#include "ui/browser/CWebBrowserExUI.h"
#include "ui/toolkit/UiDisplay.h"
#include "ui/window/QelGtkWindow.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

int Shell(const std::string& command, std::string* out = nullptr) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Share of pixels whose colour differs by more than 48 in any channel.
double DifferentShare(const std::string& a, const std::string& b) {
  cairo_surface_t* x = cairo_image_surface_create_from_png(a.c_str());
  cairo_surface_t* y = cairo_image_surface_create_from_png(b.c_str());
  double share = 1.0;
  if (cairo_surface_status(x) == CAIRO_STATUS_SUCCESS && cairo_surface_status(y) == CAIRO_STATUS_SUCCESS &&
      cairo_image_surface_get_width(x) == cairo_image_surface_get_width(y) &&
      cairo_image_surface_get_height(x) == cairo_image_surface_get_height(y)) {
    cairo_surface_flush(x);
    cairo_surface_flush(y);
    const int w = cairo_image_surface_get_width(x), h = cairo_image_surface_get_height(x);
    long differ = 0;
    for (int r = 0; r < h; ++r) {
      const auto* px = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(x) + r * cairo_image_surface_get_stride(x));
      const auto* py = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(y) + r * cairo_image_surface_get_stride(y));
      for (int c = 0; c < w; ++c) {
        for (int s = 0; s < 24; s += 8) {
          if (std::abs(static_cast<int>((px[c] >> s) & 0xFF) - static_cast<int>((py[c] >> s) & 0xFF)) > 48) {
            ++differ;
            break;
          }
        }
      }
    }
    share = static_cast<double>(differ) / (static_cast<double>(w) * h);
  }
  cairo_surface_destroy(x);
  cairo_surface_destroy(y);
  return share;
}

class WindowOnDisplay : public WindowTest {
 protected:
  WindowOnDisplay() : WindowTest(false) {}

  void SetUp() override {
    WindowTest::SetUp();
    ASSERT_TRUE(xvfb.ok());
    ASSERT_TRUE(ui::OpenUiDisplay());
  }

  // Pumps GTK until `ms` passed.
  static void Pump(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      std::this_thread::sleep_for(5ms);
    }
  }

  // The window's area of the screen into `name`.png in the build folder;
  // compared with tests/window/golden/`name`.png when that exists.
  void Shot(const std::string& name) {
    Pump(300);
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(host->GetHWND()));
    ASSERT_NE(gw, nullptr);
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    const int w = gdk_window_get_width(gw), h = gdk_window_get_height(gw);
    const std::string out = BuildPath("tests/window/" + name + ".png");
    const std::string cmd = "import -display " + xvfb.display() + " -window root -crop " + std::to_string(w) + "x" +
                            std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y) + " +repage " +
                            Quote(out);
    ASSERT_EQ(Shell(cmd), 0) << cmd;
    const std::string golden = SourcePath("tests/window/golden/" + name + ".png");
    if (Sandbox::Exists(golden)) {
      EXPECT_LT(DifferentShare(out, golden), 0.02) << name << ": " << out;
    } else {
      ADD_FAILURE() << "no reference picture " << golden;
    }
  }

  // The real window for the product description with `extra` elements,
  // shown, after its configuration thread.
  void OpenWindow(const std::string& extra) {
    QelMgr& mgr = QelMgr::Get();
    ASSERT_TRUE(mgr.LoadProductXml(ProductXml("http://127.0.0.1:9/", extra)));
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
    ASSERT_TRUE(host->CreateAndRegister("Vistela"));
    host->CenterWindow();
    host->ShowWindow(true);
    // The pointer rests in the screen's corner, outside the window, so no
    // hover state or tooltip appears in the pictures.
    GdkDisplay* display = gdk_display_get_default();
    gdk_device_warp(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), gdk_display_get_default_screen(display),
                    0, 0);
    for (int i = 0; i < 200 && !(window->ConfigThreadStarted() && window->WaitConfigThread(0)); ++i) Pump(50);
    ASSERT_TRUE(window->WaitConfigThread(0));
    Pump(200);
  }

  void CloseWindow() {
    host->Close();
    Pump(50);
    window.reset();
    host.reset();
  }

  // Pumps GTK until `done` or 30 s.
  static bool PumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 600 && !done(); ++i) Pump(50);
    return done();
  }

  ui::test::XvfbDisplay xvfb{"1024x768x24"};
  std::unique_ptr<QelGtkWindow> host;
};

// The banner of the progress page in the real browser: the download's
// banner steps (StartBanner, wait for the loaded flag, FinishBanner, and the
// page's ZXAppInvoke through message 0x8068) for each kind of banner URL.
enum class BannerSource { kPage, kPageWithMissingImage, kClosedPort, kNotFound, kUntrustedTls };

struct BannerCase {
  const char* name;
  BannerSource source;
  bool shown;          // the web banner replaces the default picture
  const char* golden;  // reference picture, "" for none
};

void PrintTo(const BannerCase& c, std::ostream* os) { *os << c.name; }

class BannerOnDisplay : public WindowOnDisplay, public ::testing::WithParamInterface<BannerCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.ok()) << sim.error();
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    WindowOnDisplay::SetUp();
  }
  void TearDown() override {
    if (host) CloseWindow();
    WindowOnDisplay::TearDown();
  }

  std::string UrlOf(BannerSource source) const {
    const std::string query = "?_t=1766580000";
    switch (source) {
      case BannerSource::kPage:
        return sim.Url("/web/banner.html" + query, false, "127.0.0.1", "prodweb");
      case BannerSource::kPageWithMissingImage:
        return sim.Url("/web/banner-image.html" + query, false, "127.0.0.1", "prodweb");
      case BannerSource::kClosedPort:
        return "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/web/banner.html" + query;
      case BannerSource::kNotFound:  // the simulator's 404 page
        return sim.Url("/web/no-banner.html" + query, false, "127.0.0.1", "prodweb");
      case BannerSource::kUntrustedTls:  // the simulator's certificate comes from a CA of the tests
        EXPECT_GT(sim.TlsPort("prodweb"), 0);
        return sim.Url("/web/banner.html" + query, true, "127.0.0.1", "prodweb");
    }
    return {};
  }

  // The requests for `path` the simulator answered so far.
  std::vector<VendorSim::Request> Served(const std::string& path) const {
    std::vector<VendorSim::Request> out;
    for (auto& r : sim.Requests(0, "prodweb", 1000)) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  // The text the banner page recorded as `what`, "" before it did.
  std::string Recorded(const std::string& what) const {
    std::string text;
    for (const auto& r : Served("/web/record")) {
      const std::string query = r.target.substr(r.target.find('?') + 1);
      if (query.rfind("what=" + what + "&", 0) != 0) continue;
      const size_t at = query.find("&text=");
      if (at == std::string::npos) continue;
      const std::string value = query.substr(at + 6, query.find('&', at + 6) - at - 6);
      char* plain = g_uri_unescape_string(value.c_str(), nullptr);
      text = plain ? plain : "";
      g_free(plain);
    }
    return text;
  }

  VendorSim sim{R"({"prodweb": {}})"};
};

TEST_P(BannerOnDisplay, DefaultPictureUnlessTheBannerLoaded) {
  const BannerCase& c = GetParam();
  const std::string url = UrlOf(c.source);
  OpenWindow("");
  window->ShowProgressPage();
  Pump(100);
  window->StartBanner(url);
  ASSERT_TRUE(PumpUntil([&] { return window->BannerLoaded(); })) << Log();
  window->FinishBanner();
  if (!window->BannerFailed()) host->PostMessage(kMsgBannerInvoke);
  Pump(300);
  auto& pm = host->PaintManager();
  auto* banner = pm.Find<ui::CWebBrowserExUI>("AdvertisingIE");
  ui::CControlUI* defaultPicture = pm.FindControl("Lbl_IEDefault");
  ASSERT_NE(banner, nullptr);
  ASSERT_NE(banner->View(), nullptr);
  ASSERT_NE(defaultPicture, nullptr);

  EXPECT_EQ(window->BannerFailed(), !c.shown);
  EXPECT_EQ(banner->IsVisible(), c.shown);
  EXPECT_EQ(defaultPicture->IsVisible(), !c.shown);
  EXPECT_EQ(static_cast<bool>(gtk_widget_get_mapped(GTK_WIDGET(banner->View()))), c.shown);
  // Document complete names the banner URL, also when it failed; the
  // second line only once the banner URL itself completed.
  const std::string log = Log();
  const std::string pid = std::to_string(getpid());
  EXPECT_NE(log.find("[INFO] " + pid + " - DocumentComplete: " + url + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] " + pid + " - DocumentComplete\n"), std::string::npos) << log;
  if (c.shown) {
    EXPECT_STREQ(webkit_web_view_get_uri(banner->View()), url.c_str());
    // 0x8068: the page's ZXAppInvoke got exactly the notice text.
    ASSERT_TRUE(PumpUntil([&] { return !Recorded("invoke").empty(); }));
    EXPECT_EQ(Recorded("invoke"), ui::kShowContentNotice);
  }
  switch (c.source) {
    case BannerSource::kPageWithMissingImage:
      EXPECT_FALSE(Served("/web/missing.png").empty());  // the image was asked for, and failed
      break;
    case BannerSource::kUntrustedTls:
      EXPECT_TRUE(Served("/web/banner.html").empty());  // no request went over the untrusted connection
      break;
    default:
      break;
  }
  if (*c.golden) Shot(c.golden);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, BannerOnDisplay,
    ::testing::Values(BannerCase{"Page", BannerSource::kPage, true, "banner_loaded"},
                      BannerCase{"PageWithMissingImage", BannerSource::kPageWithMissingImage, true, ""},
                      BannerCase{"ClosedPort", BannerSource::kClosedPort, false, "banner_failed"},
                      BannerCase{"NotFound", BannerSource::kNotFound, false, ""},
                      BannerCase{"UntrustedTls", BannerSource::kUntrustedTls, false, ""}),
    [](const ::testing::TestParamInfo<BannerCase>& info) { return std::string(info.param.name); });

TEST_F(WindowOnDisplay, PagesAndViewsOnTheScreen) {
  OpenWindow("");
  // The window reported the running WebKit's version for the tracking
  // record's "iever".
  EXPECT_EQ(GetIeVersionText(), std::to_string(webkit_get_major_version()) + "." +
                                    std::to_string(webkit_get_minor_version()) + "." +
                                    std::to_string(webkit_get_micro_version()));
  Pump(200);
  Shot("start");
  window->ShowExtendAera(kViewExtension);
  Shot("extension");
  window->ShowExtendAera(kViewLicense);
  Shot("licence");
  window->ShowExtendAera(kViewClose);
  window->ShowProgressPage();
  Shot("progress");
  window->ShowFailedPage();
  Shot("failed");
  window->ShowFinishPage();
  Shot("finished");
  CloseWindow();
}

TEST_F(WindowOnDisplay, CompanionOfferOnTheScreen) {
  OpenWindow(
      "<Dependent><item><ProductID>10819</ProductID><ProductName>Deck</ProductName>"
      "<Url_Down>https://127.0.0.1:9/deck.exe</Url_Down><Url_Downx64>https://127.0.0.1:9/deck64.exe</Url_Downx64>"
      "<ForceInstall>false</ForceInstall><ForkInstall>1</ForkInstall></item></Dependent>");
  window->ShowExtendAera(kViewExtension);
  EXPECT_EQ(window->CurrentHeight(), kHeightExtensionOffer);
  Shot("extension_offer");
  CloseWindow();
}

// What a screen reader finds on the canvas: every shown control a user
// reads or operates, named, with its role, place and states; the controls
// of another page or below the window's height are not there.
TEST_F(WindowOnDisplay, ScreenReadersFindTheShownControls) {
  OpenWindow("");
  struct Seen {
    AtkRole role;
    AtkStateSet* states;
    int x, y, w, h;
  };
  auto Children = [&] {
    std::map<std::string, Seen> seen;
    AtkObject* canvas = gtk_widget_get_accessible(host->Canvas());
    for (int i = 0; i < atk_object_get_n_accessible_children(canvas); ++i) {
      AtkObject* child = atk_object_ref_accessible_child(canvas, i);
      Seen s{atk_object_get_role(child), atk_object_ref_state_set(child), 0, 0, 0, 0};
      atk_component_get_extents(ATK_COMPONENT(child), &s.x, &s.y, &s.w, &s.h, ATK_XY_WINDOW);
      seen[atk_object_get_name(child)] = s;
      g_object_unref(child);
    }
    return seen;
  };
  auto Release = [](std::map<std::string, Seen>& seen) {
    for (auto& [name, s] : seen) g_object_unref(s.states);
  };
  auto& pm = host->PaintManager();
  const std::string install = pm.FindControl("Btn_Install")->GetText();
  const std::string modify = pm.FindControl("Btn_Modify")->GetText();
  pm.SetFocus(pm.FindControl("Btn_Install"));

  auto start = Children();
  ASSERT_TRUE(start.count(install)) << install;
  const Seen& button = start[install];
  EXPECT_EQ(button.role, ATK_ROLE_PUSH_BUTTON);
  EXPECT_EQ(button.w, 320);
  EXPECT_EQ(button.h, 40);
  for (AtkStateType state : {ATK_STATE_SHOWING, ATK_STATE_ENABLED, ATK_STATE_FOCUSABLE, ATK_STATE_FOCUSED}) {
    EXPECT_TRUE(atk_state_set_contains_state(button.states, state)) << atk_state_type_get_name(state);
  }
  ASSERT_TRUE(start.count(modify));
  EXPECT_FALSE(atk_state_set_contains_state(start[modify].states, ATK_STATE_FOCUSED));
  // The close button has no text: its tooltip or name speaks for it.
  EXPECT_TRUE(start.count(pm.FindControl("Caption_Close")->GetToolTip().empty()
                              ? "Caption_Close" : pm.FindControl("Caption_Close")->GetToolTip()));
  // The language list lies in the closed extension area.
  for (auto& [name, s] : start) EXPECT_NE(s.role, ATK_ROLE_COMBO_BOX) << name;
  Release(start);

  window->ShowExtendAera(1);
  Pump(100);
  auto open = Children();
  bool combo = false;
  for (auto& [name, s] : open) combo = combo || s.role == ATK_ROLE_COMBO_BOX;
  EXPECT_TRUE(combo);
  Release(open);

  window->ShowExtendAera(0);
  window->ShowFinishPage();
  Pump(100);
  auto finished = Children();
  EXPECT_FALSE(finished.count(install));
  EXPECT_TRUE(finished.count(pm.FindControl("Btn_Run")->GetText())) << pm.FindControl("Btn_Run")->GetText();
  Release(finished);
  CloseWindow();
}

// The real qel on the display, a copy branded with the window tests'
// product description (its platform service at `platformHost`) started in
// `box` as the product runs. Nothing leaves the machine: no analytics host,
// the licence page and the product web host on a closed loopback port.
class RealQel {
 public:
  RealQel(Sandbox& box, const std::string& platformHost, const std::string& caBundle = "") : box_(box) {
    const std::string settings = box.Path("settings.json");
    Sandbox::WriteFile(settings, R"({"analytics_urls": [], "license_url": "http://127.0.0.1:9/license", )"
                                 R"("product_web_host": "https://127.0.0.1:9", "ca_bundle": ")" + caBundle + "\"}");
    setenv("QEL_SETTINGS", settings.c_str(), 1);
    const std::string product = box.Path("product.xml");
    std::string xml = kProductXml;
    xml.replace(xml.find("%SERVER%"), 8, platformHost);
    xml.replace(xml.find("%EXTRA%"), 7, "");
    Sandbox::WriteFile(product, xml);
    exe_ = box.Path("qel-vistela");
    const std::string brand = Quote(BuildPath("tools/qel-brand/qel-brand")) + " " + Quote(BuildPath("app/qel")) +
                              " --product " + Quote(product) + " -o " + Quote(exe_) + " 2>&1";
    std::string out;
    branded_ = Shell(brand, &out) == 0;
    EXPECT_TRUE(branded_) << out;
  }
  ~RealQel() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    unsetenv("QEL_SETTINGS");
  }

  // Starts it and waits until its window is registered and its message
  // loop runs; the X window's id then.
  std::string Start() {
    if (!branded_) return "";
    pid_ = fork();
    if (pid_ == 0) {
      if (!freopen("/dev/null", "w", stdout)) _exit(126);
      execl(exe_.c_str(), exe_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 300; ++i) {
      std::string id;
      if (Log().find(" - MessageLoop") != std::string::npos && FindWindow("QEL", "Vistela") != 0 &&
          Shell("xdotool search --name '^Vistela$' 2>/dev/null", &id) == 0 && !id.empty()) {
        return id.substr(0, id.find('\n'));
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no window: " << Log();
    return "";
  }
  // A second start of the same program: its exit status and what it wrote.
  int StartAgain(std::string* out) const { return Shell(Quote(exe_) + " 2>&1 1>/dev/null", out); }
  std::string Log() const { return Sandbox::ReadFile(box_.Path("tmp/Tessaravine/QEL/zxQEL.log")); }
  bool WaitForLog(const std::string& line) const {
    for (int i = 0; i < 200; ++i) {
      if (Log().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  Sandbox& box_;
  std::string exe_;
  bool branded_ = false;
  pid_t pid_ = -1;
};

// The X window's place and size ("X=..", "Y=..", "WIDTH=..", "HEIGHT=..").
int Geometry(const std::string& window, const std::string& field) {
  std::string out;
  if (Shell("xdotool getwindowgeometry --shell " + window, &out) != 0) return -1;
  const size_t at = out.find(field + "=");
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + field.size() + 1);
}

// A click at a point of the window, through the X server's input path.
bool ClickAt(const std::string& window, int x, int y) {
  const int left = Geometry(window, "X"), top = Geometry(window, "Y");
  return left >= 0 && top >= 0 &&
         Shell("xdotool mousemove " + std::to_string(left + x) + " " + std::to_string(top + y) + " click 1") == 0;
}

// The real qel's start page against the simulated platform service: the
// runtime description's install folder is in the folder field (read back as
// a user would: click, select all, copy, and the clipboard's text), and the
// page bridge extension is a file in a fresh root-owned 0700 folder while
// the window runs.
TEST(QelOnDisplay, StartPageFillsTheInstallFolderFromTheRuntimeDescription) {
  QEL_REQUIRE_ROOT("qel refuses to start without root");
  ui::test::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ok());
  Sandbox box;
  const std::string custom = box.Path("home/Custom Apps/");
  VendorSim sim(R"({"platform": {"runtime": "<zxrp><downloader><runtime><name>Vistela</name><version>5.2.0.1</version>)"
                R"(<download_url>https://cdn.qel.test/v.exe</download_url><md5>A1</md5><languages>Deutsch</languages>)"
                R"(<custom_install_path>)" + custom + R"(</custom_install_path></runtime></downloader></zxrp>"}})");
  ASSERT_TRUE(sim.ok()) << sim.error();
  setenv("QEL_HOSTS", sim.HostsFile().c_str(), 1);
  RealQel qel(box, "http://platform.qel.test:" + std::to_string(sim.Port("platform")) + "/", sim.CaFile());
  const std::string window = qel.Start();
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(qel.WaitForLog("FilterLanglist select")) << qel.Log();

  // The extension area holds the folder field.
  ASSERT_TRUE(ClickAt(window, 575, 418));  // Btn_Modify
  for (int i = 0; i < 100 && Geometry(window, "HEIGHT") != 536; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Geometry(window, "HEIGHT"), 536);
  // On a loaded machine the first click or key may come before the field
  // is ready, and the clipboard's owner may answer late: each try clicks,
  // selects and copies again.
  std::string copied;
  for (int i = 0; i < 50 && copied != custom; ++i) {
    ASSERT_TRUE(ClickAt(window, 332, 504));  // Edit_InstallFolder
    std::this_thread::sleep_for(100ms);
    Shell("xdotool key ctrl+a ctrl+c");
    std::this_thread::sleep_for(100ms);
    Shell("timeout 5 xclip -selection clipboard -o 2>/dev/null", &copied);
  }
  EXPECT_EQ(copied, custom) << qel.Log();
  const std::string shot = BuildPath("tests/window/qel_start_extension.png");
  EXPECT_EQ(Shell("import -display " + xvfb.display() + " -window " + window + " " + Quote(shot)), 0) << shot;

  // The extension was written at start, whole, into root's own 0700 folder.
  std::string found;
  ASSERT_EQ(Shell("ls -d " + Quote(box.Path("tmp/qel-0")) + "/run-* 2>/dev/null", &found), 0);
  const std::string folder = found.substr(0, found.find('\n'));
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::string so;
  ASSERT_TRUE(FindResource(ui::kBridgeExtensionResType, ui::kBridgeExtensionResId, &so));
  EXPECT_TRUE(Sandbox::ReadFile(folder + "/" + ui::kBridgeExtensionFile) == so);
  unsetenv("QEL_HOSTS");
}

// The real qel under a window manager that keeps _NET_ACTIVE_WINDOW
// (openbox): with its window minimised, a second start of the same product
// ends with 255 without a message box, and the first window is shown again
// and becomes the active (focused) window.
TEST(QelOnDisplay, SecondStartBringsTheFirstWindowForward) {
  QEL_REQUIRE_ROOT("qel refuses to start without root");
  ui::test::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ok());
  const pid_t wm = fork();
  ASSERT_GE(wm, 0);
  if (wm == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string active;
  for (int i = 0; i < 100 && Shell("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null", &active) != 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  Sandbox box;
  {
    RealQel qel(box, "http://127.0.0.1:9/");
    const std::string window = qel.Start();
    ASSERT_FALSE(window.empty());
    ASSERT_EQ(Shell("xdotool windowminimize --sync " + window), 0);
    std::string state;
    Shell("xwininfo -id " + window, &state);
    EXPECT_NE(state.find("IsUnMapped"), std::string::npos) << state;

    std::string err;
    EXPECT_EQ(qel.StartAgain(&err), 255);
    EXPECT_EQ(err, "");  // no message box text either
    EXPECT_TRUE(qel.WaitForLog("QelWnd brought forward by a second start.")) << qel.Log();
    bool viewable = false, focused = false;
    for (int i = 0; i < 100 && !(viewable && focused); ++i) {
      std::this_thread::sleep_for(50ms);
      Shell("xwininfo -id " + window, &state);
      viewable = state.find("IsViewable") != std::string::npos;
      Shell("xdotool getactivewindow", &active);
      focused = std::strtoul(active.c_str(), nullptr, 10) == std::strtoul(window.c_str(), nullptr, 10);
    }
    EXPECT_TRUE(viewable) << state;
    EXPECT_TRUE(focused) << "active window " << active << ", qel's " << window;
  }
  kill(wm, SIGTERM);
  waitpid(wm, nullptr, 0);
}

}  // namespace
}  // namespace qel::test
