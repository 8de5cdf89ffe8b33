// The real qel on a Wayland session, beside the same start on a private X
// server: natively on weston's headless backend (no XWayland), and through
// XWayland where weston offers it. The start page must look as it does on
// X11; the screenshots are kept in the build folder.
#include <gtest/gtest.h>

#include <cairo.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <thread>

#include "tests/support/Sandbox.h"
#include "tests/support/RequireRoot.h"
#include "tests/toolkit/XvfbDisplay.h"
#include "tests/window/WestonDisplay.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

// The rectangle of `png` holding the window on a dark, empty screen (the
// bright pixels: the skin is light blue and white, the screens' backgrounds
// and the compositors' shadows are dark), cropped into `out`.
Box CropToWindow(const std::string& png, const std::string& out) {
  Box b;
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return b;
  }
  cairo_surface_flush(s);
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  int left = w, top = h, right = -1, bottom = -1;
  for (int r = 0; r < h; ++r) {
    const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) + r * cairo_image_surface_get_stride(s));
    for (int c = 0; c < w; ++c) {
      const unsigned brightest = std::max({(row[c] >> 16) & 0xFF, (row[c] >> 8) & 0xFF, row[c] & 0xFF});
      if (brightest < 0x80) continue;
      left = std::min(left, c);
      right = std::max(right, c);
      top = std::min(top, r);
      bottom = std::max(bottom, r);
    }
  }
  if (right >= left && bottom >= top) {
    b = Box{left, top, right - left + 1, bottom - top + 1};
    cairo_surface_t* crop = cairo_image_surface_create(CAIRO_FORMAT_RGB24, b.w, b.h);
    cairo_t* cr = cairo_create(crop);
    cairo_set_source_surface(cr, s, -b.x, -b.y);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_write_to_png(crop, out.c_str());
    cairo_surface_destroy(crop);
  }
  cairo_surface_destroy(s);
  return b;
}

// Share of pixels whose colour differs by more than 48 in any channel.
double DifferentShare(const std::string& a, const std::string& b) {
  cairo_surface_t* x = cairo_image_surface_create_from_png(a.c_str());
  cairo_surface_t* y = cairo_image_surface_create_from_png(b.c_str());
  double share = 1.0;
  if (cairo_surface_status(x) == CAIRO_STATUS_SUCCESS && cairo_surface_status(y) == CAIRO_STATUS_SUCCESS &&
      cairo_image_surface_get_width(x) == cairo_image_surface_get_width(y) &&
      cairo_image_surface_get_height(x) == cairo_image_surface_get_height(y)) {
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

class QelOnWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_REQUIRE_ROOT("qel refuses to start without root");
    // Nothing leaves the machine: no analytics host, pages on a closed port.
    const std::string settings = box.Path("settings.json");
    Sandbox::WriteFile(settings, R"({"analytics_urls": [], "license_url": "http://127.0.0.1:9/license",
                                    "product_web_host": "https://127.0.0.1:9"})");
    setenv("QEL_SETTINGS", settings.c_str(), 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  }
  void TearDown() override { unsetenv("QEL_SETTINGS"); }

  // Starts qel, waits until its message loop runs and the page had time
  // to be drawn, takes the screen with `shoot`, ends qel. The log.
  template <typename Shoot>
  std::string RunQel(const Shoot& shoot) {
    // The log of the sandbox in effect (the X server's fixture has its own).
    const std::string logs = std::string(getenv("TMPDIR")) + "/Tessaravine/QEL/";
    RunShell("rm -f " + logs + "zxQEL.log*");
    const std::string exe = BuildPath("app/qel");
    const pid_t qel = fork();
    if (qel == 0) {
      if (!freopen("/dev/null", "w", stdout)) _exit(126);
      execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    bool running = false;
    for (int i = 0; i < 400 && !running; ++i) {
      running = Contains(Sandbox::ReadFile(logs + "zxQEL.log"), " - MessageLoop");
      if (!running) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(running);
    std::this_thread::sleep_for(1500ms);  // the first frames and the configuration thread
    const std::string log = Sandbox::ReadFile(logs + "zxQEL.log");
    shoot();
    kill(qel, SIGTERM);
    int status = 0;
    waitpid(qel, &status, 0);
    return log;
  }

  Sandbox box;
};

TEST_F(QelOnWayland, StartPageAsOnX11NativelyAndThroughXWayland) {
  // The reference: the same start on a private X server.
  const std::string xShot = BuildPath("tests/window/wayland_x11_screen.png");
  const std::string xWindow = BuildPath("tests/window/wayland_x11_start.png");
  Box reference;
  {
    ui::test::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.ok());
    unsetenv("WAYLAND_DISPLAY");
    // The page once it stopped changing (a loaded machine draws slowly).
    const std::string earlier = BuildPath("tests/window/wayland_x11_earlier.png");
    const std::string log = RunQel([&] {
      for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(RunShell("import -display " + xvfb.display() + " -window root '" + xShot + "'"), 0);
        reference = CropToWindow(xShot, xWindow);
        if (i > 0 && reference.w > 0 && DifferentShare(xWindow, earlier) < 0.001) break;
        RunShell("cp '" + xWindow + "' '" + earlier + "'");
        std::this_thread::sleep_for(500ms);
      }
    });
    EXPECT_TRUE(Contains(log, " - window: X11 display [" + xvfb.display() + "].")) << log;
    ASSERT_GT(reference.w, 0);
  }
  unsetenv("DISPLAY");
  Sandbox session;  // folders of its own again (the X server's are gone)

  struct Case {
    bool xwayland;
    const char* line;
    const char* name;
  };
  for (const Case& c : {Case{false, " - window: native Wayland display [wayland-qel-test]", "native"},
                        Case{true, " (XWayland).", "xwayland"}}) {
    SCOPED_TRACE(c.name);
    WestonDisplay weston(box.Path(std::string("wl-") + c.name), c.xwayland);
    ASSERT_TRUE(weston.ok()) << weston.Log();
    const std::string shot = BuildPath(std::string("tests/window/wayland_") + c.name + "_screen.png");
    const std::string window = BuildPath(std::string("tests/window/wayland_") + c.name + "_start.png");
    Box b;
    const std::string log = RunQel([&] {
      for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(weston.Screenshot(shot)) << weston.Log();
        b = CropToWindow(shot, window);
        if (b.w == reference.w && b.h == reference.h && DifferentShare(window, xWindow) < 0.02) break;
        std::this_thread::sleep_for(500ms);
      }
    });
    EXPECT_TRUE(Contains(log, c.line)) << log;
    EXPECT_EQ(b.w, reference.w);
    EXPECT_EQ(b.h, reference.h);
    EXPECT_LT(DifferentShare(window, xWindow), 0.02) << window;
  }
}

}  // namespace
}  // namespace qel::test
