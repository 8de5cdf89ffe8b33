// The GTK window under a private Xvfb, driven through the real input path
// (XTEST events from xdotool): typing into a field, Tab and Enter, the
// combo's popup list, Alt+F4, the dialogs and centring, and the scale
// factor. Screenshots go to QEL_PICTURE_DIR when it is set.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/Resources.h"
#include "tests/toolkit/XvfbDisplay.h"
#include "ui/toolkit/CComboUI.h"
#include "ui/toolkit/CEditUI.h"
#include "ui/toolkit/ShellDialogs.h"
#include "ui/toolkit/UiDisplay.h"
#include "ui/toolkit/WindowImplBase.h"

namespace qel::ui {
namespace {

using test::Pump;
using test::PumpFor;

// Keeps only the class name of the skin's browser control. TestWindow hands it out for that tag,
// so these tests bring up no web engine of their own.
class BrowserStandIn : public CControlUI {
 public:
  std::string_view GetClass() const override { return "WebBrowserEx"; }
};

// Records what reaches the window's overrides so that a test can wait on it with Pump. The members
// have no lock: they are written in callbacks while the loop runs and read by the test on that
// same thread.
class TestWindow : public WindowImplBase {
 public:
  std::vector<std::string> events;  // "type:sender"
  std::vector<uint32_t> messages;
  int sysCommands = 0;
  int inits = 0;

 protected:
  std::string GetWindowClassName() const override { return "QEL"; }
  std::string GetSkinFile() override { return "skin.xml"; }
  std::string GetSkinFolder() override { return ""; }
  std::unique_ptr<CControlUI> CreateControl(std::string_view tag) override {
    // The tag is copied into a string because strcasecmp needs a terminating zero, which a
    // string_view does not promise.
    if (strcasecmp(std::string(tag).c_str(), "WebBrowserEx") == 0) return std::make_unique<BrowserStandIn>();
    return nullptr;
  }
  void InitWindow() override { ++inits; }
  void Notify(TNotifyUI& msg) override {
    // Focus changes are left out of the record but still go to the base class below. A
    // notification without a sender is recorded with nothing after the colon.
    if (msg.sType != kNotifySetFocus) events.push_back(msg.sType + ":" + (msg.pSender ? msg.pSender->GetName() : ""));
    WindowImplBase::Notify(msg);
  }
  void HandleCustomMessage(uint32_t msg, uintptr_t, intptr_t, bool& handled) override {
    messages.push_back(msg);
    handled = true;
  }
  void OnSysCommand(uint32_t command, bool& handled) override {
    if (command == SC_CLOSE) ++sysCommands;
    // Setting handled for every command, SC_CLOSE included, lets the Alt+F4 step count the request
    // and go on using the same window.
    handled = true;
  }
  bool ResponseDefaultKeyEvent(UiKey key) override { return key == UiKey::kEscape; }
};

// Runs xdotool with `args` while the loop keeps running; its exit status.
int XdoTool(const std::vector<std::string>& args) {
  // argv borrows the characters of `args`, which outlives the spawn call, and must end with a null
  // pointer.
  std::vector<gchar*> argv{const_cast<gchar*>("xdotool")};
  for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  GPid pid;
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD, GLib would reap the process itself and the child watch
  // below could not collect its exit status.
  if (!g_spawn_async(nullptr, argv.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                     nullptr, nullptr, &pid, &error)) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return -1;
  }
  int status = -1;
  bool done = false;
  // A lambda passed as a C callback cannot capture, so a heap-allocated pair carries the addresses
  // of `status` and `done`. The callback stores the result through them and then frees the pair.
  g_child_watch_add(pid, [](GPid p, gint s, gpointer data) {
    auto* st = static_cast<std::pair<int*, bool*>*>(data);
    *st->first = s;
    *st->second = true;
    g_spawn_close_pid(p);
    delete st;
  }, new std::pair<int*, bool*>(&status, &done));
  Pump([&] { return done; }, 30000);
  // `status` is a raw wait status: exit code 1 arrives as 256 and is unpacked to 1. A child killed
  // by a signal gives -1, and so does a timeout, because the initial -1 does not count as a normal
  // exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Captures the whole root window, not just the test's own. std::system blocks this thread and
// nothing is redrawn meanwhile, so callers pump the loop first to let pending drawing finish.
void Screenshot(const std::string& name) {
  const char* dir = std::getenv("QEL_PICTURE_DIR");
  if (!dir) return;
  std::string cmd = "import -window root " + std::string(dir) + "/" + name + " 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// Each test gets its own fixture, and so its own X display and window. A failed ASSERT in SetUp
// skips the test body but not TearDown, which therefore has to cope with a null `window`.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok()) << "no Xvfb";
    ASSERT_TRUE(OpenUiDisplay());
    std::string zip;
    ASSERT_TRUE(qel::FindResource("ZIPRES", kResSkinZip, &zip));
    WindowImplBase::SetResourceZip(zip);
    window = std::make_unique<TestWindow>();
    ASSERT_TRUE(window->Create(nullptr, "QEL test window"));
    // InitWindow has to run inside Create, exactly once; nothing has pumped the loop yet.
    EXPECT_EQ(window->inits, 1);
    CPaintManagerUI& m = window->PaintManager();
    // The start page with the extension area open.
    for (const char* n : {"Btn_Run", "CheckBox_License", "Lbl_CheckWarn", "Btn_RightIcon", "Lbl_Line1",
                          "Progress_Install", "Lbl_ProgressTip", "Btn_Minimal", "Lbl_LicenseIELine"})
      m.FindControl(n)->SetVisible(false);
    for (const char* item : {"English", "Deutsch"}) m.Find<CComboUI>("CB_selectlang")->AddItem(item);
    // Starting at index 0 makes the later pick of the second item a real change, to index 1.
    m.Find<CComboUI>("CB_selectlang")->SelectItem(0);
    m.Find<CEditUI>("Edit_InstallFolder")->SetText("/opt/");
    // The closed page is 440 high; the extra 96 pixels uncover the extension area with the install
    // folder and the language combo.
    window->ResizeClient(640, 536);
    window->ShowWindow(true);
    gtk_window_move(window->GetHWND(), 0, 0);
    // Clicks and screen positions mean nothing until the window is mapped, so the test bodies
    // start only after this.
    ASSERT_TRUE(Pump([&] { return gtk_widget_get_mapped(GTK_WIDGET(window->GetHWND())); }));
    PumpFor(300);
  }
  void TearDown() override {
    // The window must go while its display is still up. The pump then runs what the destruction
    // left queued, before the fixture's members are destroyed.
    window.reset();
    PumpFor(20);
  }

  // Screen position of a window point (the canvas may sit inside a shadow margin).
  std::pair<std::string, std::string> At(UiPoint p) {
    // The origin is that of the GdkWindow the canvas draws in, which may belong to a parent, so
    // the canvas's offset inside it is added. With origin 0,0 and a margin of 10, point 20,150
    // becomes "30","160". The results are strings because they go straight into xdotool's
    // arguments.
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(window->Canvas()), &ox, &oy);
    GtkAllocation a;
    gtk_widget_get_allocation(window->Canvas(), &a);
    return {std::to_string(ox + a.x + p.x), std::to_string(oy + a.y + p.y)};
  }
  UiPoint Centre(const char* name) {
    // The control must exist, as the lookup result is used unchecked. The result is in window
    // coordinates and needs At() before it can be clicked.
    UiRect r = window->PaintManager().FindControl(name)->GetPos();
    return UiPoint{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  }

  test::XvfbDisplay x;
  std::unique_ptr<TestWindow> window;
};

TEST_F(WindowTest, TypingIntoTheInstallFolderChangesItsTextAndRaisesTextChanged) {
  auto* field = window->PaintManager().Find<CEditUI>("Edit_InstallFolder");
  GtkWidget* entry = window->NativeField(field);
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "/opt/");
  auto [fx, fy] = At(Centre("Edit_InstallFolder"));
  // The click may put the caret anywhere in the text, so End comes first to make the letters
  // append to "/opt/".
  EXPECT_EQ(XdoTool({"mousemove", "--sync", fx, fy, "click", "1", "key", "End", "type", "--delay", "30", "Tessa"}), 0);
  EXPECT_TRUE(Pump([&] { return field->GetText() == "/opt/Tessa"; })) << field->GetText();
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "/opt/Tessa");
  // One notification per typed letter of "Tessa". The record goes back to the window's creation,
  // so 5 also shows that SetUp's own SetText raised none.
  EXPECT_EQ(std::count(window->events.begin(), window->events.end(), "textchanged:Edit_InstallFolder"), 5);
  EXPECT_EQ(window->PaintManager().GetFocus(), field);
  // A change from another thread reaches the widget without a "textchanged".
  std::thread([field] { field->SetText("/opt/Other/"); }).join();
  EXPECT_TRUE(Pump([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "/opt/Other/"; }));
  EXPECT_EQ(std::count(window->events.begin(), window->events.end(), "textchanged:Edit_InstallFolder"), 5);
  PumpFor(200);
  Screenshot("window_typed.png");
}

TEST_F(WindowTest, TabMovesTheFocusAndEnterPressesTheButton) {
  auto [bx, by] = At(UiPoint{20, 150});  // the banner: no control takes the click
  EXPECT_EQ(XdoTool({"mousemove", "--sync", bx, by, "click", "1"}), 0);
  PumpFor(100);
  // Caption_Close, Caption_Minimal, Btn_Install.
  EXPECT_EQ(XdoTool({"key", "--delay", "40", "Tab", "Tab", "Tab"}), 0);
  EXPECT_TRUE(Pump([&] { return window->PaintManager().GetFocus() == window->PaintManager().FindControl("Btn_Install"); }));
  PumpFor(200);
  Screenshot("window_focus.png");
  EXPECT_EQ(XdoTool({"key", "Return"}), 0);
  EXPECT_TRUE(Pump([&] {
    return std::find(window->events.begin(), window->events.end(), "click:Btn_Install") != window->events.end();
  }));
  // Shift+Tab goes back; Escape is swallowed by the window's key filter.
  EXPECT_EQ(XdoTool({"key", "shift+Tab", "Escape"}), 0);
  EXPECT_TRUE(Pump([&] {
    // One step back from Btn_Install in the order tabbed above. The focus being here also shows
    // that the window outlived the Escape.
    return window->PaintManager().GetFocus() == window->PaintManager().FindControl("Caption_Minimal");
  }));
  // Alt+F4 arrives as SC_CLOSE.
  EXPECT_EQ(XdoTool({"key", "alt+F4"}), 0);
  EXPECT_TRUE(Pump([&] { return window->sysCommands == 1; }));
  // Tabbing into the field gives it the GTK focus.
  for (int i = 0; i < 20 && window->PaintManager().GetFocus() !=
                                window->PaintManager().FindControl("Edit_InstallFolder"); ++i) {
    XdoTool({"key", "Tab"});
    // Lets each Tab take effect before the loop reads the focus again; otherwise it could tab past
    // the field. The limit of 20 ends the search if the field is never reached.
    PumpFor(30);
  }
  GtkWidget* entry = window->NativeField(window->PaintManager().FindControl("Edit_InstallFolder"));
  // The loop above looked only at the toolkit's own focus; this checks that the native entry
  // follows it.
  EXPECT_TRUE(Pump([&] { return gtk_widget_has_focus(entry); }));
}

TEST_F(WindowTest, TheComboOpensARealListAndReportsTheChoice) {
  auto [cx, cy] = At(Centre("CB_selectlang"));
  EXPECT_EQ(XdoTool({"mousemove", "--sync", cx, cy, "click", "1"}), 0);
  PumpFor(300);
  Screenshot("window_combo.png");
  // The second item sits one 32-pixel row under the first, below the combo.
  UiRect r = window->PaintManager().FindControl("CB_selectlang")->GetPos();
  // Adding 32 skips the first row and 16 aims at the middle of the second: with the combo's bottom
  // at 100, y is 148, inside the row from 132 to 164.
  auto [ix, iy] = At(UiPoint{r.left + 40, r.bottom + 32 + 16});
  EXPECT_EQ(XdoTool({"mousemove", "--sync", ix, iy, "click", "1"}), 0);
  EXPECT_TRUE(Pump([&] {
    return std::find(window->events.begin(), window->events.end(), "itemselect:CB_selectlang") != window->events.end();
  }));
  EXPECT_EQ(window->PaintManager().Find<CComboUI>("CB_selectlang")->GetCurSel(), 1);
}

TEST_F(WindowTest, MessagesFromAThreadArriveOnTheUiThread) {
  std::thread([w = window.get()] {
    for (uint32_t m : {0x8064u, 0x8065u, 0x81BCu}) EXPECT_TRUE(w->PostMessage(m));
  }).join();
  // The thread was joined before the loop ran, so all three messages were already queued and must
  // come out in posting order.
  EXPECT_TRUE(Pump([&] { return window->messages.size() == 3; }));
  EXPECT_EQ(window->messages, (std::vector<uint32_t>{0x8064, 0x8065, 0x81BC}));
  // Holding a shared pointer keeps the queue alive past the window, so the post after Close can be
  // seen to be refused.
  std::shared_ptr<CUiQueue> queue = window->PaintManager().Queue();
  window->Close();
  PumpFor(20);
  EXPECT_FALSE(queue->PostMessage(0x8066, 0, 0));
}

TEST_F(WindowTest, DialogsAnswerAndTheWindowIsCentred) {
  // Answers the next dialog that appears.
  auto answer = [](int response, std::string folder = "") {
    struct Reply {
      int response;
      std::string folder;
      bool asked = false;
    };
    // The dialog calls below return only once answered, so the reply is armed beforehand and fires
    // from the loop that runs while the dialog is open. The timer looks every 50 ms, and its
    // destroy callback frees the Reply when the source goes.
    g_timeout_add_full(G_PRIORITY_DEFAULT, 50, [](gpointer p) -> gboolean {
      auto* r = static_cast<Reply*>(p);
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l; l = l->next) {
        if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
          if (!r->folder.empty()) {
            // Choosing loads the folder list first; answer once it is chosen.
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(l->data);
            char* now = gtk_file_chooser_get_filename(chooser);
            bool chosen = now && r->folder == now;
            g_free(now);
            if (!chosen) {
              // Asked only once: the selection completes later, and repeating the request on every
              // tick could restart it.
              if (!r->asked) gtk_file_chooser_select_filename(chooser, r->folder.c_str());
              r->asked = true;
              g_list_free(tops);
              return G_SOURCE_CONTINUE;
            }
          }
          gtk_dialog_response(GTK_DIALOG(l->data), r->response);
          g_list_free(tops);
          // Removing the source makes each armed answer serve exactly one dialog.
          return G_SOURCE_REMOVE;
        }
      }
      g_list_free(tops);
      return G_SOURCE_CONTINUE;
    }, new Reply{response, folder}, [](gpointer p) { delete static_cast<Reply*>(p); });
  };
  answer(GTK_RESPONSE_OK);
  EXPECT_EQ(UiMessageBox(window->GetHWND(), "你确定要取消该进程？", "提示", MB_OKCANCEL | MB_ICONINFORMATION), IDOK);
  answer(GTK_RESPONSE_CANCEL);
  EXPECT_EQ(UiMessageBox(window->GetHWND(), "你确定要取消该进程？", "提示", MB_OKCANCEL | MB_ICONINFORMATION), IDCANCEL);
  answer(GTK_RESPONSE_DELETE_EVENT);
  // Closing a box whose only button is OK still reports IDOK, unlike the two-button box, where a
  // cancel gives IDCANCEL.
  EXPECT_EQ(UiMessageBox(window->GetHWND(), "无效的路径，请重新选择", "错误", MB_OK | MB_ICONERROR), IDOK);

  std::string folder = std::string(std::getenv("HOME")) + "/Apps";
  mkdir(folder.c_str(), 0700);
  answer(GTK_RESPONSE_ACCEPT, folder);
  EXPECT_EQ(BrowseForFolder(window->GetHWND(), "请选择保存路径。"), folder);
  answer(GTK_RESPONSE_CANCEL);
  EXPECT_EQ(BrowseForFolder(window->GetHWND(), "请选择保存路径。"), "");

  EXPECT_TRUE(window->CenterWindow());
  PumpFor(100);
  int w = 0, h = 0, px = -1, py = -1;
  gtk_window_get_size(window->GetHWND(), &w, &h);
  gtk_window_get_position(window->GetHWND(), &px, &py);
  // The screen is 1024 by 768, so a window of 640 by 536 would sit at 192,116. The starting -1
  // cannot pass for a real result.
  EXPECT_EQ(px, (1024 - w) / 2);
  EXPECT_EQ(py, (768 - h) / 2);
  PumpFor(200);
  Screenshot("window_centred.png");
}

TEST(WindowScaleTest, ScaleTwoDrawsAtTwiceThePixelSize) {
  // GDK reads this when the display is opened, so it has to be set before OpenUiDisplay.
  setenv("GDK_SCALE", "2", 1);
  // Twice 1024 by 768, which leaves the same logical room at scale 2.
  test::XvfbDisplay x("2048x1536x24");
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(OpenUiDisplay());
  std::string zip;
  ASSERT_TRUE(qel::FindResource("ZIPRES", kResSkinZip, &zip));
  WindowImplBase::SetResourceZip(zip);
  TestWindow window;
  ASSERT_TRUE(window.Create(nullptr, "QEL scaled"));
  window.PaintManager().FindControl("Btn_Run")->SetVisible(false);
  window.ShowWindow(true);
  gtk_window_move(window.GetHWND(), 0, 0);
  ASSERT_TRUE(Pump([&] { return gtk_widget_get_mapped(window.Canvas()); }));
  PumpFor(300);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window.GetHWND()));
  EXPECT_EQ(gdk_window_get_scale_factor(gw), 2);
  GtkAllocation a;
  gtk_widget_get_allocation(window.Canvas(), &a);
  EXPECT_EQ(a.width * gdk_window_get_scale_factor(gw), 1280);  // device pixels of the 640-pixel client
  // The fields of the closed extension area below 440 do not make the window grow.
  int w = 0, h = 0;
  gtk_window_get_size(window.GetHWND(), &w, &h);
  // The canvas has the same margin `a.y` above and below, so the window is 440 plus twice that
  // margin.
  EXPECT_EQ(h, a.height + 2 * a.y);
  EXPECT_EQ(a.height, 440);
  Screenshot("window_scale2.png");
  unsetenv("GDK_SCALE");
}

TEST(CenteredPositionTest, CentresOnlyWhereTheWindowFits) {
  struct Case {
    int sw, sh, w, h;
    bool ok;
    int x, y;
  } cases[] = {
      {1920, 1080, 640, 440, true, 640, 320}, {1025, 769, 640, 440, true, 192, 164},
      {640, 440, 640, 440, true, 0, 0},       {600, 1080, 640, 440, false, 0, 0},
      {1920, 400, 640, 440, false, 0, 0},     {0, 1080, 640, 440, false, 0, 0},
      {1920, 0, 640, 440, false, 0, 0},
  };
  // The odd sizes show halves rounding down: (1025 - 640) / 2 is 192 and (769 - 440) / 2 is 164.
  // An exact fit succeeds at 0,0, while a screen too small in either direction, or zero, is
  // refused.
  for (const Case& c : cases) {
    int x = 0, y = 0;
    EXPECT_EQ(CenteredPosition(c.sw, c.sh, c.w, c.h, &x, &y), c.ok) << c.sw << "x" << c.sh;
    // After a refusal the coordinates are not checked, so callers should not rely on them.
    if (c.ok) {
      EXPECT_EQ(x, c.x);
      EXPECT_EQ(y, c.y);
    }
  }
}

}  // namespace
}  // namespace qel::ui
