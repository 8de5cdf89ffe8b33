// The skin as built into this test executable (ZIPRES 133, PNG 136 and
// ICON 101, packed at build time like qel's): its control table, window
// attributes, fonts and images, and the picture of the start layout
// against a reference picture.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "platform/Resources.h"
#include "tests/toolkit/ToolkitFixture.h"
#include "ui/toolkit/CCheckBoxUI.h"
#include "ui/toolkit/CDialogBuilder.h"
#include "ui/toolkit/CEditUI.h"
#include "ui/toolkit/CImageStore.h"
#include "ui/toolkit/CPaintManagerUI.h"
#include "ui/toolkit/CProgressUI.h"
#include "ui/toolkit/CSkinArchive.h"
#include "ui/toolkit/FontAlias.h"

namespace qel::ui {
namespace {

using test::UiLoop;

// The browser control is the window's; here a plain control of that kind.
class BrowserStandIn : public CControlUI {
 public:
  // The control table compares this string with its kind column, so it must match the tag's
  // spelling there exactly.
  std::string_view GetClass() const override { return "WebBrowserEx"; }
};

// Supplies the one tag the builder cannot make by itself. A null result means the tag is not known
// here either.
class Callback : public IDialogBuilderCallback {
 public:
  std::unique_ptr<CControlUI> CreateControl(std::string_view tag) override {
    // A string_view need not end in a null byte, which strcasecmp requires, hence the temporary
    // string. It lives until the comparison is done. Case is ignored, so any spelling of the tag
    // is accepted.
    if (strcasecmp(std::string(tag).c_str(), "WebBrowserEx") == 0) return std::make_unique<BrowserStandIn>();
    return nullptr;
  }
};

// Loads the built-in skin afresh for every test, so a test may change the tree freely. Members are
// destroyed in reverse order: the manager goes first, while the archive, the callback and the loop
// it was used with still exist.
class SkinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The result is not checked: tests that read only names, positions and attributes do not
    // depend on which face draws the text.
    InstallFontAlias("思源黑体");
    std::string zip;
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the archive
    // and the root without checking them again.
    ASSERT_TRUE(qel::FindResource("ZIPRES", kResSkinZip, &zip));
    archive = CSkinArchive::Open(zip);
    ASSERT_NE(archive, nullptr);
    // The image store and the fixture share the archive. Picture names in the skin are looked up
    // in it.
    manager.Images().SetArchive(archive);
    manager.AttachRoot(CDialogBuilder::Create(*archive, "skin.xml", &manager, &callback));
    ASSERT_NE(manager.GetRoot(), nullptr);
  }

  UiLoop loop;
  Callback callback;
  std::shared_ptr<CSkinArchive> archive;
  CPaintManagerUI manager;
};

// Serves for the expected table and for what Collect finds. The two pointers own nothing, which is
// fine for the literals in the table; Collect leaves them null and returns the names separately.
struct Row {
  const char* name;
  const char* kind;
  int left, top, width, height;
  bool shown;
};

// The window's controls: positions and sizes in window pixels, as shown at
// start (before any page is set up). "Whole window" is 0,0 640 x 440.
const Row kTable[] = {
    {"MainLayOut", "VerticalLayout", 0, 0, 640, 440, true},
    {"BannerLayOut", "HorizontalLayout", 0, 0, 640, 440, true},
    {"Product_Logo", "Label", 0, 0, 640, 296, true},
    {"Caption_Close", "Button", 608, 4, 24, 24, true},
    {"Caption_Minimal", "Button", 576, 4, 24, 24, true},
    {"Btn_Install", "Button", 160, 320, 320, 40, true},
    {"Btn_Run", "Button", 160, 328, 320, 40, true},
    {"AdvertisingIE", "WebBrowserEx", 0, 0, 640, 360, false},
    {"Lbl_IEDefault", "Label", 0, 0, 640, 360, false},
    {"MidLayOut", "HorizontalLayout", 0, 430, 640, 0, true},
    {"Lbl_Line1", "Label", 0, 315, 640, 1, true},
    {"Lbl_offlineInstaller", "Edit", 40, 389, 560, 24, false},
    {"CheckBox_License", "CheckBox", 99, 376, 21, 21, true},
    {"Lbl_Check", "Label", 159, 376, 250, 20, true},
    {"Btn_Privacy", "Button", 337, 376, 150, 20, true},
    {"Btn_License", "Button", 392, 376, 100, 20, true},
    {"Lbl_CheckWarn", "Label", 250, 295, 400, 30, true},
    {"Btn_Modify", "Button", 515, 408, 120, 20, true},
    {"Btn_DownIcon", "Button", 609, 412, 8, 8, true},
    {"Btn_RightIcon", "Button", 609, 412, 8, 8, true},
    {"ExtLayout", "HorizontalLayout", 0, 440, 640, 140, true},
    {"Lbl_selectlang", "Label", 109, 448, 131, 16, true},
    {"CB_selectlang", "Combo", 184, 440, 320, 32, true},
    {"Lbl_LicenseIELine", "Label", 15, 440, 610, 134, true},
    {"LicenseIE", "WebBrowserEx", 16, 441, 608, 132, false},
    {"Lbl_InstallFolder", "Label", 85, 496, 140, 20, true},
    {"Btn_SelectFolder", "Button", 184, 488, 320, 32, true},
    {"Edit_InstallFolder", "Edit", 185, 489, 295, 30, true},
    {"Divide_Horizontal", "Label", 24, 416, 520, 1, true},
    {"Progress_Install", "Progress", 24, 384, 592, 8, true},
    {"Lbl_ProgressTip", "Label", 24, 404, 450, 20, true},
    {"Btn_Minimal", "Button", 512, 400, 104, 24, true},
    {"Lbl_Line2", "Label", 0, 365, 640, 1, true},
    {"Lbl_Bottom", "Label", 0, 440, 640, 0, true},
    {"Cbx_ExtInstall", "CheckBox", 250, 536, 150, 16, false},
    {"lay_install_failed", "Container", 0, 0, 640, 440, false},
    // The failure page's children, from their edges.
    {"Lbl_bk", "Label", 0, 0, 640, 380, true},
    {"Lbl_install_wizard", "Label", 5, 2, 200, 28, true},
    {"Lbl_install_failed", "Label", 35, 40, 100, 50, true},
    {"Lbl_tip1", "Label", 35, 80, 450, 20, true},
    {"Lbl_tip2", "Label", 35, 110, 450, 20, true},
    {"Lbl_tip3", "Label", 35, 130, 450, 20, true},
    {"Lbl_tip4", "Label", 35, 150, 38, 20, true},
    {"Btn_download_pkg", "Button", 73, 150, 72, 20, true},
    {"Lbl_contact", "Label", 35, 180, 450, 20, true},
    {"Edit_contact", "Edit", 35, 205, 350, 30, true},
    {"Edit_remark", "RichEdit", 35, 240, 350, 120, true},
    {"Btn_help", "Button", 30, 400, 50, 30, true},
    {"Btn_close", "Button", 470, 400, 40, 30, true},
    {"Btn_send_report", "Button", 520, 400, 100, 28, true},
};

// Walks the tree depth first, each parent before its children. Both vectors grow together, so the
// same index means the same control in either.
void Collect(CControlUI* c, std::vector<Row>* rows, std::vector<std::string>* names) {
  UiRect r = c->GetPos();
  names->push_back(c->GetName());
  rows->push_back(Row{nullptr, nullptr, r.left, r.top, r.Width(), r.Height(), c->IsVisible()});
  for (auto& child : c->Children()) Collect(child.get(), rows, names);
}

TEST_F(SkinTest, ControlTableMatchesTheWindowDesign) {
  std::vector<Row> rows;
  std::vector<std::string> names;
  Collect(manager.GetRoot(), &rows, &names);
  std::vector<std::string> expectedNames;
  for (const Row& e : kTable) expectedNames.push_back(e.name);
  // Sorted copies make the comparison independent of tree order but keep repeated names, so a
  // doubled or nameless control is reported as well as a missing one.
  std::vector<std::string> sortedNames = names, sortedExpected = expectedNames;
  std::sort(sortedNames.begin(), sortedNames.end());
  std::sort(sortedExpected.begin(), sortedExpected.end());
  EXPECT_EQ(sortedNames, sortedExpected);  // every control, and no other

  for (const Row& e : kTable) {
    SCOPED_TRACE(e.name);
    CControlUI* c = manager.FindControl(e.name);
    // Stops the whole test at the first missing control, since the lines after it use the pointer.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetClass(), e.kind);
    UiRect r = c->GetPos();
    // Comparing the four numbers as one vector prints the whole rectangle when one of them is off.
    EXPECT_EQ((std::vector<int>{r.left, r.top, r.Width(), r.Height()}),
              (std::vector<int>{e.left, e.top, e.width, e.height}));
    // This is the control's own flag, not whether it can be seen: the children of
    // lay_install_failed are expected to be visible although that page is hidden.
    EXPECT_EQ(c->IsVisible(), e.shown);
  }
  // The rest of what the table says of single controls.
  EXPECT_FALSE(manager.FindControl("Btn_send_report")->IsEnabled());
  // Find with a type gives null for a control of another kind. The kinds were compared in the loop
  // above, so the results are used directly from here on.
  EXPECT_TRUE(manager.Find<CCheckBoxUI>("Cbx_ExtInstall")->GetCheck());
  EXPECT_TRUE(manager.Find<CEditUI>("Lbl_offlineInstaller")->IsReadOnly());
  EXPECT_EQ(manager.FindControl("Lbl_offlineInstaller")->GetAlign(), TextAlign::kCenter);
  // The skin starts the bar at 3 in a range of 0 to 100, not at its minimum.
  auto* progress = manager.Find<CProgressUI>("Progress_Install");
  EXPECT_EQ((std::vector<int>{progress->GetMinValue(), progress->GetMaxValue(), progress->GetValue()}),
            (std::vector<int>{0, 100, 3}));
  for (const char* n : {"Btn_Install", "Btn_Run", "Lbl_Check", "Lbl_offlineInstaller"})
    EXPECT_EQ(manager.FindControl(n)->GetFont(), 4) << n;
  // These are font ids, not sizes: id 2 is a 12 font and id 4 a 14 one, as the fonts test below
  // spells out.
  for (const char* n : {"Lbl_selectlang", "Lbl_InstallFolder"}) EXPECT_EQ(manager.FindControl(n)->GetFont(), 2) << n;
  EXPECT_EQ(manager.FindControl("Btn_Modify")->GetFont(), 1);
  EXPECT_EQ(manager.FindControl("Lbl_ProgressTip")->GetFont(), 1);
  EXPECT_EQ(manager.FindControl("Btn_Minimal")->GetFont(), 3);
  EXPECT_EQ(manager.FindControl("Lbl_install_failed")->GetFont(), 5);
  for (const char* n : {"Lbl_Check", "Btn_Privacy", "Btn_License", "Cbx_ExtInstall"})
    EXPECT_TRUE(manager.FindControl(n)->IsShowHtml()) << n;
  // Colours carry alpha in the top byte, so 0xFFEEEEEE is an opaque light grey.
  for (const char* n : {"Lbl_Line1", "Lbl_Line2"}) EXPECT_EQ(manager.FindControl(n)->GetBorderColor(), 0xFFEEEEEEu);
  EXPECT_EQ(manager.FindControl("Lbl_CheckWarn")->GetTextColor(), 0xFFFF0000u);
  EXPECT_EQ(manager.FindControl("BannerLayOut")->GetBkColor(), 0xFFFFFFFFu);
  EXPECT_EQ(manager.FindControl("MidLayOut")->GetBkColor(), 0xFFFFFFFFu);
  EXPECT_EQ(manager.FindControl("ExtLayout")->GetBkColor(), 0xFFF6F6F6u);
  // Only the reference written in the skin is compared here. Whether the picture can be loaded is
  // left to the archive test.
  EXPECT_EQ(manager.FindControl("Lbl_IEDefault")->GetBkImage(), "ie_default.png");
  EXPECT_EQ(manager.FindControl("Divide_Horizontal")->GetBkImage(), "divide_horizontal.png");
  EXPECT_EQ(manager.FindControl("Lbl_bk")->GetBkImage(), "bk.png");
  EXPECT_EQ(manager.FindControl("Product_Logo")->GetBkImage(), "res:PNG:136");
  for (const char* n : {"MainLayOut", "BannerLayOut", "MidLayOut", "ExtLayout", "Lbl_IEDefault", "Lbl_bk",
                        "Lbl_install_wizard", "Lbl_install_failed", "Lbl_tip1", "Lbl_tip2", "Lbl_tip3", "Lbl_tip4",
                        "Lbl_contact"})
    EXPECT_FALSE(manager.FindControl(n)->IsMouseEnabled()) << n;
  EXPECT_EQ(manager.Find<CEditUI>("Edit_contact")->GetPromptText(), "请输入邮箱或手机号码");
  // The table lists this control as RichEdit, yet it has to be found as a CEditUI, so it must stay
  // derived from that type.
  EXPECT_EQ(manager.Find<CEditUI>("Edit_remark")->GetPromptText(), "请描述你遇到的问题");
}

TEST_F(SkinTest, WindowAttributesAndFonts) {
  const WindowAttributes& w = manager.Window();
  EXPECT_EQ((std::vector<int>{w.size.x, w.size.y, w.roundCorner.x, w.roundCorner.y}),
            (std::vector<int>{640, 440, 4, 4}));
  EXPECT_TRUE(w.showShadow);
  EXPECT_EQ(w.shadowColor, 0xFF000000u);
  EXPECT_EQ(w.shadowDarkness, 50);
  // The offset 0,2 and the size 6 add up to the 8-pixel margin that the composited window test
  // measures around the client area.
  EXPECT_EQ((std::vector<int>{w.shadowPosition.x, w.shadowPosition.y, w.shadowSize}), (std::vector<int>{0, 2, 6}));
  EXPECT_EQ(w.shadowCorner, (UiRect{4, 4, 4, 4}));
  EXPECT_EQ(w.caption, (UiRect{0, 0, 0, 0}));
  // Nothing in the fixture sets a client size, so the 640 has to come from the size attribute of
  // the skin.
  EXPECT_EQ(manager.GetClientSize().x, 640);

  struct F {
    int id, size;
    bool bold;
  } fonts[] = {{1, 12, false}, {2, 12, false}, {3, 10, false}, {4, 14, false}, {5, 18, true}, {8, 18, false}};
  // Together with the list above this rules out additional fonts: six entries, with ids that jump
  // from 5 to 8.
  EXPECT_EQ(manager.Fonts().Count(), 6u);
  EXPECT_EQ(manager.Fonts().DefaultId(), 1);
  for (const F& f : fonts) {
    const FontSpec* spec = manager.Fonts().Get(f.id);
    ASSERT_NE(spec, nullptr) << f.id;
    EXPECT_EQ(spec->face, "思源黑体");
    EXPECT_EQ(spec->size, f.size);
    EXPECT_EQ(spec->bold, f.bold);
    EXPECT_FALSE(spec->italic);
  }
}

TEST_F(SkinTest, ArchiveHoldsEveryImageOfTheSkin) {
  const char* names[] = {
      "close_normal.png", "close_hot.png", "close_pushed.png", "close_disabled.png", "minimal_normal.png",
      "minimal_hot.png", "minimal_pushed.png", "minimal_disabled.png", "btn_normal.png", "btn_hot.png",
      "btn_pushed.png", "btn_disabled.png", "box_normal.png", "box_hot.png", "box_checked.png",
      "checkboxoff-normal.png", "checkboxoff-hover.png", "checkboxon-normal.png", "checkboxon-hover.png",
      "dn_cb_normal.png", "dn_cb_hover.png", "dn_cb_pressed.png", "select_normal.png", "select_hot.png",
      "select_pushed.png", "select_disabled.png", "up.png", "Down.png", "hide_btn_normal.png",
      "hide_btn_hover.png", "hide_btn_pressed.png", "hide_btn_disabled.png", "progress_background.png",
      "progress_fore.png", "divide_horizontal.png", "bk.png", "ie_default.png"};
  // A non-null surface means that the entry exists and could also be decoded. The check does not
  // stop the loop, so one run names every picture that fails.
  for (const char* n : names) EXPECT_NE(manager.Images().Get(n), nullptr) << n;
  // A missing image gives an empty vector, which fails the comparison instead of passing a null
  // surface to cairo. The surface is borrowed from the store and must not be destroyed here.
  auto size = [&](const char* n) {
    cairo_surface_t* s = manager.Images().Get(n);
    return s ? std::vector<int>{cairo_image_surface_get_width(s), cairo_image_surface_get_height(s)}
             : std::vector<int>{};
  };
  // Both sizes equal those of the controls that show the pictures, Lbl_IEDefault and Product_Logo,
  // in the table above.
  EXPECT_EQ(size("ie_default.png"), (std::vector<int>{640, 360}));
  EXPECT_EQ(size("res:PNG:136"), (std::vector<int>{640, 296}));
  std::string icon;
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(qel::FindResource("ICON", kResIcon, &icon));
  EXPECT_TRUE(CImageStore::PngSize(icon, &w, &h));
  // The icon has to be square and at least 48 pixels wide; its exact size is left open.
  EXPECT_EQ(w, h);
  EXPECT_GE(w, 48u);
}

// The start page as the window shows it first.
void ShowStartPage(CPaintManagerUI& m) {
  // The skin leaves controls of several stages visible at once. Btn_Install covers rows 320 to 360
  // and Btn_Run rows 328 to 368, for instance, so without this step they would be painted over
  // each other.
  for (const char* n : {"Btn_Run", "CheckBox_License", "Lbl_CheckWarn", "Btn_DownIcon", "Lbl_Line1", "Lbl_Line2",
                        "Cbx_ExtInstall", "Progress_Install", "Lbl_ProgressTip", "Btn_Minimal"})
    m.FindControl(n)->SetVisible(false);
  // A fixed folder keeps the picture the same on every machine.
  m.Find<CEditUI>("Edit_InstallFolder")->SetText("/opt/Tessaravine/");
}

// The counts stay at zero when the pictures cannot be compared, which looks like a perfect match,
// so sameSize has to be checked before the other two.
struct Diff {
  int differing = 0;  // pixels with a channel off by more than 64
  double mean = 0;    // mean absolute channel difference
  bool sameSize = false;
};

Diff Compare(const std::string& a, const std::string& b) {
  Diff d;
  // On failure cairo returns a surface in an error state, never null, so the size calls and the
  // destroy calls below are valid for a missing file too. The status check then leaves sameSize
  // false.
  cairo_surface_t* sa = cairo_image_surface_create_from_png(a.c_str());
  cairo_surface_t* sb = cairo_image_surface_create_from_png(b.c_str());
  int w = cairo_image_surface_get_width(sa), h = cairo_image_surface_get_height(sa);
  d.sameSize = cairo_surface_status(sa) == CAIRO_STATUS_SUCCESS && cairo_surface_status(sb) == CAIRO_STATUS_SUCCESS &&
               w == cairo_image_surface_get_width(sb) && h == cairo_image_surface_get_height(sb) && w > 0;
  if (d.sameSize) {
    // Cairo requires a flush before the pixel memory is read directly.
    cairo_surface_flush(sa);
    cairo_surface_flush(sb);
    long total = 0;
    for (int y = 0; y < h; ++y) {
      // Rows are found by the stride, which may be larger than width times four, and each surface
      // uses its own.
      const uint8_t* ra = cairo_image_surface_get_data(sa) + y * cairo_image_surface_get_stride(sa);
      const uint8_t* rb = cairo_image_surface_get_data(sb) + y * cairo_image_surface_get_stride(sb);
      // x counts bytes, four to a pixel, so it runs to 2560 for a row of 640 pixels.
      for (int x = 0; x < w * 4; x += 4) {
        int worst = 0;
        for (int c = 0; c < 4; ++c) {
          int delta = std::abs(ra[x + c] - rb[x + c]);
          total += delta;
          worst = std::max(worst, delta);
        }
        // A pixel counts by its worst channel, not by the sum: four channels off by 20 each add 80
        // to the total but do not make it a differing pixel.
        if (worst > 64) ++d.differing;
      }
    }
    // Averages over all channels, so a 640 x 440 picture divides by 1126400.
    d.mean = static_cast<double>(total) / (w * h * 4.0);
  }
  cairo_surface_destroy(sa);
  cairo_surface_destroy(sb);
  return d;
}

TEST_F(SkinTest, StartLayoutLooksLikeTheReferencePicture) {
  ShowStartPage(manager);
  // Lets the visibility and text changes reach the UI thread before the picture is taken.
  loop.RunFor(0);
  qel::test::Sandbox box;
  std::string out = box.Path("start_layout.png");
  ASSERT_TRUE(manager.RenderToPng(out));
  std::string reference = qel::test::SourcePath("tests/toolkit/golden/start_layout.png");
  // Rewrites the reference from the current picture before the comparison below, so a run with
  // this variable set matches itself and says nothing about the layout. The result needs a look
  // before it is kept.
  if (std::getenv("QEL_UPDATE_GOLDEN")) {
    qel::test::Sandbox::WriteFile(reference, qel::test::Sandbox::ReadFile(out));
  }
  if (const char* dir = std::getenv("QEL_PICTURE_DIR")) {
    // For a person to look at: the start page, the extension area open at
    // twice the scale, and the failure page.
    qel::test::Sandbox::WriteFile(std::string(dir) + "/start_layout.png", qel::test::Sandbox::ReadFile(out));
    // The window grows by 96 rows, which uncovers the part of ExtLayout that starts at 440. The
    // picture under test is already on disk, so nothing changed in this block affects the
    // comparison.
    manager.SetClientSize({640, 536});
    manager.FindControl("Btn_DownIcon")->SetVisible(true);
    manager.FindControl("Btn_RightIcon")->SetVisible(false);
    manager.FindControl("Lbl_Line2")->SetVisible(true);
    manager.FindControl("Lbl_LicenseIELine")->SetVisible(false);
    // The skin gives this label no height. Here it becomes a line one pixel high on the last row,
    // inset by one pixel on either side.
    manager.FindControl("Lbl_Bottom")->SetPos(UiRect{1, 535, 639, 536});
    loop.RunFor(0);
    manager.RenderToPng(std::string(dir) + "/extension_open_x2.png", 2.0);
    manager.FindControl("lay_install_failed")->SetVisible(true);
    // The failure page is laid out for 640 x 440, so the window goes back to that size first.
    manager.SetClientSize({640, 440});
    loop.RunFor(0);
    manager.RenderToPng(std::string(dir) + "/failed_page.png");
  }
  Diff d = Compare(out, reference);
  // Has to be fatal: with an unreadable reference both numbers are zero and the checks below would
  // pass.
  ASSERT_TRUE(d.sameSize) << "no reference picture at " << reference;
  // Tolerant to antialiasing and small font differences, not to a moved,
  // missing or recoloured control.
  EXPECT_LT(d.differing, 640 * 440 / 200) << d.differing << " pixels differ";
  // The two limits complement each other. The first allows fewer than 281600 / 200 = 1408 strongly
  // differing pixels. A faint change over the whole window, say every channel off by 3, has none
  // of those but gives a mean of 3 and fails here.
  EXPECT_LT(d.mean, 2.0);
}

}  // namespace
}  // namespace qel::ui
