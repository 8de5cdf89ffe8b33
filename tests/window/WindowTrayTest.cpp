// The window's side of the notification-area icon: hiding to the tray with
// and without a tray host, the icon's callback, the menu's exit item on each
// page, and the limits of the tray texts.
#include <ostream>

#include "platform/base/Utf8.h"
#include "tests/window/WindowFixture.h"

namespace qel::test {
namespace {

// Builds the expected tray text. Without a percentage the name is the only argument; with one, the
// number and the "%" sign follow as separate arguments. It relies on FormatWindowText, which has
// its own test below.
std::string Tip(CLangManager& langs, const char* key, const std::string& name, int percent = -1) {
  std::vector<std::string> args{name};
  if (percent >= 0) args = {name, std::to_string(percent), "%"};
  return FormatWindowText(langs.GetText(key), args);
}

}  // namespace

TEST(WindowText, PlaceholdersAreReplacedInOrderAndNothingElse) {
  // Each placeholder takes the next argument whether it is %s or %d, so the percent sign itself
  // arrives as the third argument.
  EXPECT_EQ(FormatWindowText("%s at %d%s", {"Vistela", "42", "%"}), "Vistela at 42%");
  // A placeholder inside an argument stays as it is.
  EXPECT_EQ(FormatWindowText("%s then %d", {"%d%s", "7"}), "%d%s then 7");
  // Missing arguments give nothing; other % sequences stay.
  EXPECT_EQ(FormatWindowText("%s %x %d%%", {"a"}), "a %x %%");
}

TEST_F(WindowTest, HideToTrayWithAndWithoutATrayHost) {
  Build();
  Start();
  // No tray host: the icon is not present and the window stays.
  Click("Caption_Minimal");
  // Only the attempt to add the icon is recorded. As it fails, no balloon may follow and the
  // window must not be hidden, or the user would have no way back to it.
  ASSERT_EQ(shell.trayCalls.size(), 1u);
  EXPECT_EQ(shell.trayCalls[0], "add " + Tip(langs, "TrayIconTip1", "Vistela"));
  EXPECT_FALSE(window->TrayIconPresent());
  // The value is 0 after a hide and 1 after a restore, so -1 shows that neither has happened.
  EXPECT_EQ(shell.visible, -1);

  // With a host: the icon, the balloon (product name, text, 1000 ms), hidden.
  shell.trayHost = true;
  shell.trayCalls.clear();
  window->ShowProgressPage();
  Click("Btn_Minimal");
  // The progress page uses a different text from the start page, with the percentage still at 0.
  const std::string text = Tip(langs, "TrayIconTip2", "Vistela", 0);
  ASSERT_EQ(shell.trayCalls.size(), 2u);
  EXPECT_EQ(shell.trayCalls[0], "add " + text);
  EXPECT_EQ(shell.trayCalls[1], "balloon Vistela|" + text + "|1000");
  EXPECT_TRUE(window->TrayIconPresent());
  EXPECT_EQ(shell.visible, 0);
  // Present already: not added twice.
  window->HideToTray();
  EXPECT_EQ(shell.trayCalls.size(), 2u);

  // The callback: only the icon's id and the activating events count.
  bool handled = false;
  // Neither message may act: the first has a foreign icon id with a valid event, the second the
  // right id with the right button's release.
  window->HandleCustomMessage(kMsgTrayCallback, 7, kTrayEventLeftUp, handled);
  window->HandleCustomMessage(kMsgTrayCallback, kTrayIconId, kTrayEventRightUp, handled);
  EXPECT_EQ(shell.activations, 0);
  EXPECT_TRUE(window->TrayIconPresent());
  // Each activating event removes the icon, so every round hides the window again before sending
  // the next one.
  for (intptr_t event : {kTrayEventLeftUp, kTrayEventLeftDouble, kTrayEventRightDouble, kTrayEventBalloonClick}) {
    shell.centred = false;
    window->HideToTray();
    EXPECT_TRUE(window->TrayIconPresent());
    window->HandleCustomMessage(kMsgTrayCallback, kTrayIconId, event, handled);
    EXPECT_TRUE(handled);
    EXPECT_FALSE(window->TrayIconPresent()) << event;
    EXPECT_TRUE(shell.centred) << event;
    EXPECT_EQ(shell.visible, 1);
  }
  // Four events give four activations; the two ignored messages above added none.
  EXPECT_EQ(shell.activations, 4);
  EXPECT_EQ(shell.trayCalls.back(), "remove");
}

TEST_F(WindowTest, TrayTextsAreCutToTheirLimits) {
  // The 3-byte character makes characters and bytes differ, so a cut that counted bytes would
  // show.
  const std::string name = std::string(100, 'N') + "\xE5\xAE\x89" + std::string(300, 'M');  // a 3-byte character
  Build("http://127.0.0.1:9/", "", [&] { QelMgr::Get().productConfig.ProductName = name; });
  Start();
  shell.trayHost = true;
  window->HideToTray();
  ASSERT_EQ(shell.trayCalls.size(), 2u);
  const std::string text = Tip(langs, "TrayIconTip1", name);
  // The limits count characters: 127 for the tip, 62 for the balloon's title and 254 for its text.
  EXPECT_EQ(shell.trayCalls[0], "add " + Utf8Prefix(text, 127));
  EXPECT_EQ(shell.trayCalls[1], "balloon " + Utf8Prefix(name, 62) + "|" + Utf8Prefix(text, 254) + "|1000");
  EXPECT_EQ(Utf8Length(Utf8Prefix(text, 127)), 127u);
  // A later update of the tip has to keep the same limit as adding the icon.
  window->UpdateTrayTip(text);
  EXPECT_EQ(shell.trayTip, Utf8Prefix(text, 127));
  window->RemoveTrayIcon();
  shell.trayCalls.clear();
  window->UpdateTrayTip("gone");  // no icon: nothing
  window->RemoveTrayIcon();
  EXPECT_TRUE(shell.trayCalls.empty());
}

struct MenuCase {
  const char* name;
  int page;
  std::vector<int> answers;
  bool boxShown;
  bool exits;
  // False only after a cancelled question. On the progress page it is true although the program
  // does not quit.
  bool trayExitAfter;
};

void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter to the plain fixture, as TEST_P requires.
class TrayMenu : public WindowTest, public ::testing::WithParamInterface<MenuCase> {};

// Sends the menu's exit command on each page. Only the start page asks first; the finished and
// failed pages quit at once.
TEST_P(TrayMenu, ExitItemByPage) {
  const MenuCase& c = GetParam();
  Build();
  Start();
  shell.trayHost = true;
  if (c.page == kPageProgress) window->ShowProgressPage();
  if (c.page == kPageFinished) window->ShowFinishPage();
  if (c.page == kPageFailed) window->ShowFailedPage();
  window->HideToTray();
  shell.answers.assign(c.answers.begin(), c.answers.end());
  bool handled = false;
  // The command goes straight to the handler, so no real menu has to be opened.
  window->HandleCustomMessage(kMsgCommand, kTrayMenuExit, 0, handled);
  EXPECT_TRUE(handled);
  loop.RunFor(20);
  EXPECT_TRUE(LogHas("HandleCustomMessage exit, page=[" + std::to_string(c.page) + "]."));
  EXPECT_EQ(shell.boxes.size(), c.boxShown ? 1u : 0u);
  EXPECT_EQ(shell.quit, c.exits);
  // Type "1" is recorded only when the program really quits, so a cancelled or postponed exit
  // leaves it empty.
  EXPECT_EQ(CloseType(), c.exits ? "1" : "");
  EXPECT_EQ(window->TrayExitChosen(), c.trayExitAfter);
  // During progress, the exit item removes the icon and leaves the window hidden while the program
  // runs on.
  if (c.page == kPageProgress) {
    EXPECT_FALSE(window->TrayIconPresent());
    EXPECT_EQ(shell.visible, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, TrayMenu,
                         ::testing::Values(MenuCase{"Progress", kPageProgress, {}, false, false, true},
                                           MenuCase{"StartCancel", kPageStart, {wnd::kIdCancel}, true, false, false},
                                           MenuCase{"StartOk", kPageStart, {wnd::kIdOk}, true, true, true},
                                           MenuCase{"Finished", kPageFinished, {}, false, true, true},
                                           MenuCase{"Failed", kPageFailed, {}, false, true, true}),
                         [](const ::testing::TestParamInfo<MenuCase>& info) { return std::string(info.param.name); });

}  // namespace qel::test
