// The window where a compositor runs (xcompmgr on the private Xvfb): the
// RGBA visual, the shadow drawn around the client area and the round
// corners, read back from the screen over a white backdrop.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <thread>

#include "platform/Resources.h"
#include "tests/toolkit/XvfbDisplay.h"
#include "ui/toolkit/WindowImplBase.h"

namespace qel::ui {
namespace {

using test::Pump;

class PlainWindow : public WindowImplBase {
 protected:
  std::string GetWindowClassName() const override { return "QEL"; }
  std::string GetSkinFile() override { return "skin.xml"; }
  std::string GetSkinFolder() override { return ""; }
  std::unique_ptr<CControlUI> CreateControl(std::string_view tag) override {
    if (tag == "WebBrowserEx") return std::make_unique<CControlUI>();
    return nullptr;
  }
};

struct Pixel {
  int r, g, b;
};

Pixel ScreenPixel(int x, int y) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, x, y, 1, 1);
  if (!pb) return {-1, -1, -1};
  const guchar* p = gdk_pixbuf_get_pixels(pb);
  Pixel px{p[0], p[1], p[2]};
  g_object_unref(pb);
  return px;
}

TEST(CompositedWindowTest, ShadowAndRoundCornersWhereACompositorRuns) {
  gchar* found = g_find_program_in_path("xcompmgr");
  if (!found) GTEST_SKIP() << "xcompmgr is not installed";
  g_free(found);
  test::XvfbDisplay x;
  ASSERT_TRUE(x.ok());
  // The compositor, ended by its PID.
  GPid compositor = 0;
  gchar* argv[] = {const_cast<gchar*>("xcompmgr"), nullptr};
  ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                            nullptr, nullptr, &compositor, nullptr));
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  EXPECT_TRUE(Pump([] { return gdk_screen_is_composited(gdk_screen_get_default()); }));

  // A white backdrop, so the shadow and the corners can be seen.
  GtkWidget* backdrop = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(backdrop), FALSE);
  gtk_window_move(GTK_WINDOW(backdrop), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(backdrop), 1024, 768);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #FFFFFF; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(backdrop), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_widget_show(backdrop);

  std::string zip;
  ASSERT_TRUE(qel::FindResource("ZIPRES", kResSkinZip, &zip));
  WindowImplBase::SetResourceZip(zip);
  PlainWindow window;
  ASSERT_TRUE(window.Create(nullptr, "QEL composited"));
  EXPECT_TRUE(window.IsComposited());
  window.ShowWindow(true);
  gtk_window_move(window.GetHWND(), 100, 100);
  ASSERT_TRUE(Pump([&] { return gtk_widget_get_mapped(window.Canvas()); }));
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  Pump([&] { return std::chrono::steady_clock::now() > end; });

  int w = 0, h = 0;
  gtk_window_get_size(window.GetHWND(), &w, &h);
  GtkAllocation canvas;
  gtk_widget_get_allocation(window.Canvas(), &canvas);
  // Shadow size 6 and offset 2: an 8-pixel margin around the 640 x 440 client.
  EXPECT_EQ(canvas.x, 8);
  EXPECT_EQ(w, 640 + 16);
  EXPECT_EQ(h, 440 + 16);
  int cx = 100 + canvas.x, cy = 100 + canvas.y;
  if (const char* dir = std::getenv("QEL_PICTURE_DIR")) {
    std::string cmd = "import -window root " + std::string(dir) + "/window_composited.png 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  Pixel inside = ScreenPixel(cx + 10, cy + 10);    // the banner: blue
  Pixel corner = ScreenPixel(cx, cy);              // outside the rounding
  Pixel shadow = ScreenPixel(cx + 320, cy + 441);  // just under the client
  Pixel far = ScreenPixel(cx + 320, cy + 470);     // beyond the shadow: the backdrop
  EXPECT_GT(inside.b - inside.r, 100) << inside.r << "," << inside.g << "," << inside.b;
  EXPECT_LT(corner.b - corner.r, 60) << corner.r << "," << corner.g << "," << corner.b;
  EXPECT_LT(shadow.r, 250);
  EXPECT_GT(shadow.r, 120);
  EXPECT_GT(far.r, 250);

  window.Close();
  gtk_widget_destroy(backdrop);
  g_object_unref(css);
  kill(compositor, SIGTERM);
  int status;
  waitpid(compositor, &status, 0);
  g_spawn_close_pid(compositor);
}

}  // namespace
}  // namespace qel::ui
